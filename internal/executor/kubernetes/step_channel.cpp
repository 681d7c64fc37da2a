/*
 * Drives one step at a time through files that the supervisor in the build container polls for.
 * Run picks a number, handOver writes the step's files and then its ready file, and waitStep reads
 * the exit code back once a sentinel, a timer or the pod's failure prompts it. The number, the
 * state of its ready file and the armed hints are shared under mu_, which is released before each
 * command sent to the pod. What is known of the ready file decides whether the next Run reuses the
 * number or moves on, which keeps both sides counting alike.
 */
#include "internal/executor/kubernetes/step_channel.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>

#include "internal/executor/errors.h"
#include "internal/executor/kubernetes/scripts.h"
#include "internal/executor/kubernetes/variables.h"
#include "internal/util/strings.h"

namespace brelmoth::executor::kubernetes {
namespace {

using namespace std::chrono_literals;

constexpr auto kStepGrace = std::chrono::seconds(kStepGraceSeconds);
constexpr auto kStatusPoll = 10s;
constexpr auto kReadLimit = 30s;
constexpr int kReadsAfterSentinel = 3;
// 10 s of grace plus 30 s, so 40 s. It bounds a single request made outside the step's scope:
// making the term file, or asking about a ready file.
constexpr auto kTermLimit = kStepGrace + 30s;
// 10 s of grace plus 20 s, so 30 s. It starts only after the term file was made, and has to
// outlast the grace period because a step that ignores the terminate signal leaves its code only
// after the kill.
constexpr auto kTermWait = kStepGrace + 20s;

std::string inDir(std::string_view dir, std::string_view name) {
  return quoteSh(fmt::format("{}/{}", dir, name));
}

}  // namespace

rt::Result<int> StepChannel::Run(const rt::Scope& scope, const Command& command) {
  if (ctx_.failure.Gone().IsSet()) return rt::Fail(ctx_.failure.Error());
  auto number = stepNumber(scope);
  if (!number) {
    return rt::Fail(
        notStarted(scope, number.error(),
                   fmt::format("preparing the {} step in the job pod failed", command.Name)));
  }
  const int64_t n = *number;
  // An error returned here ends Run without a wait; handOver itself decides whether it is marked
  // NotStarted.
  if (rt::Error err = handOver(scope, n, command)) return rt::Fail(err);
  auto code = waitStep(scope, n);
  if (code) return *code;
  // With the scope still live the error comes from the pod, and there is no cancelled step to end.
  if (!scope.Done()) return rt::Fail(code.error());
  // A failed pod has no supervisor left to answer, so asking would only use up the time limits.
  // Whatever code the ended step leaves, the caller gets the scope's error.
  if (!ctx_.failure.Gone().IsSet()) terminateStep(n);
  return rt::Fail(scope.Err());
}

rt::Error StepChannel::handOver(const rt::Scope& scope, int64_t n, const Command& command) {
  const std::string base = std::to_string(n);
  // The order matters: the supervisor starts the step as soon as it sees n.ready, so the script
  // and variables must be in place and old status files gone before that file is made.
  std::map<std::string, std::string> files{{base + ".script", command.Script}};
  EnvFile env = envFile(command.Env);
  if (ctx_.unexportable) {
    for (const std::string& key : env.Unexportable) ctx_.unexportable(key);
  }
  if (!env.Bytes.empty()) files[base + ".env"] = std::move(env.Bytes);
  if (rt::Error err = writeControl(scope, files)) {
    return notStarted(scope, err,
                      fmt::format("sending the {} script to the job pod failed", command.Name));
  }
  if (rt::Error err = clearStatus(scope, base)) {
    return notStarted(scope, err,
                      fmt::format("preparing the {} step in the job pod failed", command.Name));
  }
  rt::Error touched = touchControlFile(scope, base + ".ready");
  if (!touched) {
    // Recording kMade is what lets the next stepNumber move on to a new number.
    std::lock_guard lock(mu_);
    ready_file_ = ReadyFile::kMade;
    return {};
  }
  // The request can fail after the pod made the file (a connection cut once the command ran):
  // the step then runs, and may only be called not started when its file is surely missing.
  const ReadyFile ready = askReadyFile(n);
  {
    std::lock_guard lock(mu_);
    ready_file_ = ready;
  }
  if (ready == ReadyFile::kMade) return {};
  if (ready == ReadyFile::kAbsent) {
    return notStarted(scope, touched,
                      fmt::format("starting the {} step in the job pod failed", command.Name));
  }
  // It may run: a retry would queue behind it. The next step's number waits until the pod
  // answers, and ends this step first (stepNumber).
  if (scope.Done()) return scope.Err();
  return stepError(
      scope,
      rt::Wrap(touched, fmt::format("starting the {} step in the job pod failed", command.Name)));
}

rt::Error StepChannel::notStarted(const rt::Scope& scope, const rt::Error& err,
                                  std::string_view what) {
  return stepError(scope, NotStarted(rt::Wrap(err, what)));
}

// A step whose ready file surely does not exist keeps its number for the next attempt: the
// supervisor waits for the ready files strictly in order, so a number skipped over would leave
// it waiting for good. A ready file that the pod could not be asked about is asked for before
// its number is given up; when it was made after all, that step may still run, and is asked to
// end, so that the next one does not queue behind it.
rt::Result<int64_t> StepChannel::stepNumber(const rt::Scope& scope) {
  int64_t n;
  ReadyFile ready;
  {
    std::lock_guard lock(mu_);
    n = step_;
    ready = ready_file_;
  }
  // Asked without holding mu_. If the pod does not answer, the state stays kUnknown and the next
  // call asks again.
  if (ready == ReadyFile::kUnknown) {
    auto exists = controlFileExists(scope, fmt::format("{}.ready", n));
    if (!exists) return rt::Fail(exists.error());
    ready = *exists ? ReadyFile::kMade : ReadyFile::kAbsent;
    if (ready == ReadyFile::kMade) terminateStep(n);
  }
  std::lock_guard lock(mu_);
  // step_ starts at 0 with kMade, so the first call gives 1. If that step fails before its ready
  // file is made, the next call gives 1 again; once the file was made, it gives 2.
  if (ready == ReadyFile::kMade) ++step_;
  // No ready file has been made yet for the number returned, so a failure before touchControlFile
  // leaves it free for reuse.
  ready_file_ = ReadyFile::kAbsent;
  return step_;
}

StepChannel::ReadyFile StepChannel::askReadyFile(int64_t n) {
  // Uses a scope of its own, because the caller's may have ended and be the very reason the
  // request failed.
  auto exists = controlFileExists(rt::Scope::Background().WithTimeout(kTermLimit),
                                  fmt::format("{}.ready", n));
  if (!exists) return ReadyFile::kUnknown;
  return *exists ? ReadyFile::kMade : ReadyFile::kAbsent;
}

rt::Error StepChannel::stepError(const rt::Scope& scope, rt::Error err) {
  // A pod that failed under the step names the job's failure better than the command that
  // could not reach it.
  if (!scope.Done() && ctx_.failure.Gone().IsSet()) return ctx_.failure.Error();
  return err;
}

rt::Error StepChannel::writeControl(const rt::Scope& scope,
                                    const std::map<std::string, std::string>& files) {
  return ctx_.helper.CopyTarTo(scope, kControlDir, [&](archive::TarWriter& tar) -> rt::Error {
    const auto now = std::chrono::system_clock::now();
    for (const auto& [name, content] : files) {
      if (rt::Error err =
              tar.WriteHeader(archive::Entry{.Name = name,
                                             .Mode = 0666,
                                             .ModTime = now,
                                             .Size = static_cast<int64_t>(content.size())})) {
        return err;
      }
      if (rt::Error err = tar.WriteData(content)) return err;
    }
    return {};
  });
}

rt::Error StepChannel::clearStatus(const rt::Scope& scope, std::string_view n) {
  Discard discard;
  // A reused number could otherwise meet old files: a leftover n.code would be taken for the new
  // result, and a leftover n.done would make the supervisor's watcher quit at once and miss a
  // later n.term.
  return ctx_.helper.Run(scope,
                         fmt::format("mkdir -p {} && rm -f {} {} {}", quoteSh(kStatusDir),
                                     inDir(kStatusDir, fmt::format("{}.code", n)),
                                     inDir(kStatusDir, fmt::format("{}.code.part", n)),
                                     inDir(kStatusDir, fmt::format("{}.done", n))),
                         nullptr, &discard);
}

rt::Error StepChannel::touchControlFile(const rt::Scope& scope, std::string_view name) {
  Discard discard;
  return ctx_.helper.Run(
      scope, fmt::format("mkdir -p {} && : > {}", quoteSh(kControlDir), inDir(kControlDir, name)),
      nullptr, &discard);
}

rt::Result<bool> StepChannel::controlFileExists(const rt::Scope& scope, std::string_view name) {
  rt::StringWriter out;
  if (rt::Error err = ctx_.helper.Run(
          scope,
          fmt::format("if [ -e {} ]; then echo yes; else echo no; fi", inDir(kControlDir, name)),
          nullptr, &out)) {
    return rt::Fail(err);
  }
  const std::string said = std::string(util::TrimSpace(out.data()));
  if (said != "yes" && said != "no") return rt::Fail(rt::Errorf("unexpected answer {}", said));
  return said == "yes";
}

rt::Result<std::optional<std::string>> StepChannel::readStatusFile(const rt::Scope& scope,
                                                                   std::string_view name) {
  rt::StringWriter out;
  if (rt::Error err =
          ctx_.helper.Run(scope, fmt::format("cat {} 2>/dev/null || true", inDir(kStatusDir, name)),
                          nullptr, &out)) {
    return rt::Fail(err);
  }
  std::string text = std::string(util::TrimSpace(out.data()));
  if (text.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(text));
}

std::optional<int> StepChannel::StepCode(int64_t n) {
  {
    std::lock_guard lock(mu_);
    const auto now = rt::Clock::now();
    if (now - last_code_read_ < read_spacing_) return std::nullopt;
    // Set before the read, so a failed read counts too. The spacing is shared by all steps: with 1
    // s, a call 0.4 s after the last read returns nullopt without asking the pod.
    last_code_read_ = now;
  }
  // Independent of the step's scope, so terminateStep can still read a code after that scope has
  // ended.
  auto text =
      readStatusFile(rt::Scope::Background().WithTimeout(kReadLimit), fmt::format("{}.code", n));
  if (!text || !*text) return std::nullopt;
  const std::string& s = **text;
  int code = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), code);
  // The whole text must be a number: "137" gives 137, while "13x" counts as no code yet.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return code;
}

rt::Result<int> StepChannel::waitStep(const rt::Scope& scope, int64_t n) {
  rt::Scope hint = armHint(n);
  // Removes the hint on every way out, so hints_ holds only waits in progress.
  struct Disarm {
    StepChannel* steps;
    int64_t n;
    ~Disarm() { steps->disarmHint(n); }
  } disarm{this, n};
  // The fallback when no hint comes. A sentinel noted before armHint ran finds no entry and is
  // dropped; this poll then finds the code.
  rt::Scope tick = rt::Scope::Background().WithTimeout(kStatusPoll);
  for (;;) {
    rt::WaitAny({scope, ctx_.failure.Gone().AsScope(), hint, tick});
    if (scope.Done()) return rt::Fail(scope.Err());
    if (ctx_.failure.Gone().IsSet()) {
      // The step may have finished just before the pod failed, so its code is looked for once more
      // and wins over the failure.
      if (auto code = StepCode(n)) return *code;
      return rt::Fail(ctx_.failure.Error());
    }
    if (hint.Done()) {
      // An ended hint stays ended, and waiting on it again would return at once and spin. It is
      // replaced before the reads, so a sentinel arriving during them still wakes the next wait.
      hint = armHint(n, /*rearm=*/true);
      // The first read may fall within the spacing and find nothing; the sleeps let the later ones
      // through. After three misses the wait goes back to the hint and the poll.
      for (int i = 0; i < kReadsAfterSentinel; ++i) {
        if (auto code = StepCode(n)) return *code;
        if (rt::Error err = rt::Sleep(scope, read_spacing_)) return rt::Fail(err);
      }
      continue;
    }
    if (tick.Done()) {
      if (auto code = StepCode(n)) return *code;
      tick = rt::Scope::Background().WithTimeout(kStatusPoll);
    }
  }
}

rt::Scope StepChannel::armHint(int64_t n, bool rearm) {
  std::lock_guard lock(mu_);
  auto it = hints_.find(n);
  if (it == hints_.end()) {
    it = hints_.emplace(n, rt::Scope::Background().Child()).first;
  } else if (rearm) {
    it->second = rt::Scope::Background().Child();
  }
  return it->second;
}

size_t StepChannel::ArmedWaits() const {
  std::lock_guard lock(mu_);
  return hints_.size();
}

void StepChannel::disarmHint(int64_t n) {
  std::lock_guard lock(mu_);
  hints_.erase(n);
}

// The code argument is ignored, since the result is read from the status file. A step that nobody
// waits for has no entry, and its sentinel has no effect.
void StepChannel::NoteSentinel(int64_t step, int64_t) {
  std::lock_guard lock(mu_);
  // A hint already given stays given: a second cancel changes nothing and never blocks.
  if (auto it = hints_.find(step); it != hints_.end()) it->second.Cancel();
}

// Works on scopes of its own, as Run calls it when the step's scope has already ended. It is best
// effort: a failed request is only logged, and running out of time is not reported.
void StepChannel::terminateStep(int64_t n) {
  const rt::Scope asking = rt::Scope::Background().WithTimeout(kTermLimit);
  if (rt::Error err = touchControlFile(asking, fmt::format("{}.term", n))) {
    ctx_.logger.Debug("could not ask the job pod to stop the step", {{"error", err}});
    return;
  }
  const rt::Scope waiting = rt::Scope::Background().WithTimeout(kTermWait);
  while (!waiting.Done()) {
    // Tests whether a code is present, not its value, so an exit code of 0 ends the wait too.
    if (StepCode(n)) return;
    (void)rt::Sleep(waiting, read_spacing_);
  }
}

// The supervisor sources this file before n.env, so a variable set in both takes the step's value.
// It is read afresh for each step, and a rewrite reaches the steps started after it.
rt::Error StepChannel::WriteSecretEnvironment(const rt::Scope& scope, std::string_view bytes,
                                              uint32_t mode) {
  return ctx_.helper.CopyTarTo(scope, kSecretsDir, [&](archive::TarWriter& tar) -> rt::Error {
    if (rt::Error err =
            tar.WriteHeader(archive::Entry{.Name = "environment",
                                           .Mode = mode,
                                           .ModTime = std::chrono::system_clock::now(),
                                           .Size = static_cast<int64_t>(bytes.size())})) {
      return err;
    }
    return tar.WriteData(bytes);
  });
}

}  // namespace brelmoth::executor::kubernetes
