// The step protocol: each step is handed to the build container's supervisor through files in
// the control directory, and its exit code is read back from the status directory. The log
// follower's sentinel line is only a hint that a code is waiting; the code itself always comes
// from the status file.
#include <fmt/format.h>

#include <charconv>
#include <chrono>

#include "internal/executor/errors.h"
#include "internal/executor/kubernetes/kubernetes_executor.h"
#include "internal/executor/kubernetes/scripts.h"
#include "internal/executor/kubernetes/transfer.h"
#include "internal/executor/kubernetes/variables.h"

namespace brelmoth::executor::kubernetes {
namespace {

using namespace std::chrono_literals;

constexpr auto kStepGrace = std::chrono::seconds(kStepGraceSeconds);
constexpr auto kStatusPoll = 10s;
constexpr auto kReadSpacing = 1s;
constexpr auto kReadLimit = 30s;
constexpr int kReadsAfterSentinel = 3;
constexpr auto kTermLimit = kStepGrace + 30s;
constexpr auto kTermWait = kStepGrace + 20s;

std::string trimBlanks(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string inDir(std::string_view dir, std::string_view name) {
  return quoteSh(fmt::format("{}/{}", dir, name));
}

}  // namespace

rt::Result<int> Executor::Run(const rt::Scope& scope, const Command& command) {
  if (pod_failure_.Gone().IsSet()) return rt::Fail(pod_failure_.Error());
  auto number = stepNumber(scope);
  if (!number) {
    return rt::Fail(stepError(
        scope, NotStarted(rt::Wrap(number.error(), fmt::format("preparing the {} step in the job "
                                                               "pod failed",
                                                               command.Name)))));
  }
  const int64_t n = *number;
  const std::string base = std::to_string(n);

  std::map<std::string, std::string> files{{base + ".script", command.Script}};
  if (std::string env = envFile(command.Env); !env.empty()) files[base + ".env"] = std::move(env);
  if (rt::Error err = writeControl(scope, files)) {
    return rt::Fail(stepError(
        scope, NotStarted(rt::Wrap(err, fmt::format("sending the {} script to the job pod failed",
                                                    command.Name)))));
  }
  if (rt::Error err = clearStatus(scope, base)) {
    return rt::Fail(stepError(
        scope, NotStarted(rt::Wrap(err, fmt::format("preparing the {} step in the job pod failed",
                                                    command.Name)))));
  }
  if (rt::Error touched = touchControlFile(scope, base + ".ready")) {
    // The request can fail after the pod made the file (a connection cut once the command
    // ran): the step then runs, and may only be called not started when its file is surely
    // missing.
    const ReadyFile ready = askReadyFile(n);
    {
      std::lock_guard lock(mu_);
      ready_file_ = ready;
    }
    if (ready == ReadyFile::kAbsent) {
      return rt::Fail(stepError(
          scope,
          NotStarted(rt::Wrap(
              touched, fmt::format("starting the {} step in the job pod failed", command.Name)))));
    }
    if (ready == ReadyFile::kUnknown) {
      // It may run: a retry would queue behind it. The next step's number waits until the pod
      // answers, and ends this step first (stepNumber).
      if (scope.Done()) return rt::Fail(scope.Err());
      return rt::Fail(stepError(
          scope, rt::Wrap(touched, fmt::format("starting the {} step in the job pod failed",
                                               command.Name))));
    }
  } else {
    std::lock_guard lock(mu_);
    ready_file_ = ReadyFile::kMade;
  }

  auto code = waitStep(scope, n);
  if (code) return *code;
  if (!scope.Done()) return rt::Fail(code.error());
  if (!pod_failure_.Gone().IsSet()) terminateStep(n);
  return rt::Fail(scope.Err());
}

// A step whose ready file surely does not exist keeps its number for the next attempt: the
// supervisor waits for the ready files strictly in order, so a number skipped over would leave
// it waiting for good. A ready file that the pod could not be asked about is asked for before
// its number is given up; when it was made after all, that step may still run, and is asked to
// end, so that the next one does not queue behind it.
rt::Result<int64_t> Executor::stepNumber(const rt::Scope& scope) {
  int64_t n;
  ReadyFile ready;
  {
    std::lock_guard lock(mu_);
    n = step_;
    ready = ready_file_;
  }
  if (ready == ReadyFile::kUnknown) {
    auto exists = controlFileExists(scope, fmt::format("{}.ready", n));
    if (!exists) return rt::Fail(exists.error());
    ready = *exists ? ReadyFile::kMade : ReadyFile::kAbsent;
    if (ready == ReadyFile::kMade) terminateStep(n);
  }
  std::lock_guard lock(mu_);
  if (ready == ReadyFile::kMade) ++step_;
  ready_file_ = ReadyFile::kAbsent;
  return step_;
}

Executor::ReadyFile Executor::askReadyFile(int64_t n) {
  auto exists = controlFileExists(rt::Scope::Background().WithTimeout(kTermLimit),
                                  fmt::format("{}.ready", n));
  if (!exists) return ReadyFile::kUnknown;
  return *exists ? ReadyFile::kMade : ReadyFile::kAbsent;
}

rt::Error Executor::stepError(const rt::Scope& scope, rt::Error err) {
  // A pod that failed under the step names the job's failure better than the command that
  // could not reach it.
  if (!scope.Done() && pod_failure_.Gone().IsSet()) return pod_failure_.Error();
  return err;
}

rt::Error Executor::writeControl(const rt::Scope& scope,
                                 const std::map<std::string, std::string>& files) {
  return copyTarTo(scope, kControlDir, [&](archive::TarWriter& tar) -> rt::Error {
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

rt::Error Executor::clearStatus(const rt::Scope& scope, std::string_view n) {
  Discard discard;
  return helperRun(scope,
                   fmt::format("mkdir -p {} && rm -f {} {} {}", quoteSh(kStatusDir),
                               inDir(kStatusDir, fmt::format("{}.code", n)),
                               inDir(kStatusDir, fmt::format("{}.code.part", n)),
                               inDir(kStatusDir, fmt::format("{}.done", n))),
                   nullptr, &discard);
}

rt::Error Executor::touchControlFile(const rt::Scope& scope, std::string_view name) {
  Discard discard;
  return helperRun(
      scope, fmt::format("mkdir -p {} && : > {}", quoteSh(kControlDir), inDir(kControlDir, name)),
      nullptr, &discard);
}

rt::Result<bool> Executor::controlFileExists(const rt::Scope& scope, std::string_view name) {
  rt::StringWriter out;
  if (rt::Error err = helperRun(
          scope,
          fmt::format("if [ -e {} ]; then echo yes; else echo no; fi", inDir(kControlDir, name)),
          nullptr, &out)) {
    return rt::Fail(err);
  }
  const std::string said = trimBlanks(out.data());
  if (said != "yes" && said != "no") return rt::Fail(rt::Errorf("unexpected answer {}", said));
  return said == "yes";
}

rt::Result<std::optional<std::string>> Executor::readStatusFile(const rt::Scope& scope,
                                                                std::string_view name) {
  rt::StringWriter out;
  if (rt::Error err =
          helperRun(scope, fmt::format("cat {} 2>/dev/null || true", inDir(kStatusDir, name)),
                    nullptr, &out)) {
    return rt::Fail(err);
  }
  std::string text = trimBlanks(out.data());
  if (text.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(text));
}

std::optional<int> Executor::stepCode(int64_t n) {
  {
    std::lock_guard lock(mu_);
    const auto now = rt::Clock::now();
    if (now - last_code_read_ < kReadSpacing) return std::nullopt;
    last_code_read_ = now;
  }
  auto text =
      readStatusFile(rt::Scope::Background().WithTimeout(kReadLimit), fmt::format("{}.code", n));
  if (!text || !*text) return std::nullopt;
  const std::string& s = **text;
  int code = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), code);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return code;
}

rt::Result<int> Executor::waitStep(const rt::Scope& scope, int64_t n) {
  rt::Scope hint = armHint(n);
  struct Disarm {
    Executor* e;
    int64_t n;
    ~Disarm() { e->disarmHint(n); }
  } disarm{this, n};
  rt::Scope tick = rt::Scope::Background().WithTimeout(kStatusPoll);
  for (;;) {
    rt::WaitAny({scope, pod_failure_.Gone().AsScope(), hint, tick});
    if (scope.Done()) return rt::Fail(scope.Err());
    if (pod_failure_.Gone().IsSet()) {
      if (auto code = stepCode(n)) return *code;
      return rt::Fail(pod_failure_.Error());
    }
    if (hint.Done()) {
      hint = armHint(n, /*rearm=*/true);
      for (int i = 0; i < kReadsAfterSentinel; ++i) {
        if (auto code = stepCode(n)) return *code;
        if (rt::Error err = rt::Sleep(scope, kReadSpacing)) return rt::Fail(err);
      }
      continue;
    }
    if (tick.Done()) {
      if (auto code = stepCode(n)) return *code;
      tick = rt::Scope::Background().WithTimeout(kStatusPoll);
    }
  }
}

rt::Scope Executor::armHint(int64_t n, bool rearm) {
  std::lock_guard lock(mu_);
  auto it = hints_.find(n);
  if (it == hints_.end()) {
    it = hints_.emplace(n, rt::Scope::Background().Child()).first;
  } else if (rearm) {
    it->second = rt::Scope::Background().Child();
  }
  return it->second;
}

void Executor::disarmHint(int64_t n) {
  std::lock_guard lock(mu_);
  hints_.erase(n);
}

void Executor::noteSentinel(int64_t step, int64_t) {
  std::lock_guard lock(mu_);
  // A hint already given stays given: a second cancel changes nothing and never blocks.
  if (auto it = hints_.find(step); it != hints_.end()) it->second.Cancel();
}

void Executor::terminateStep(int64_t n) {
  const rt::Scope asking = rt::Scope::Background().WithTimeout(kTermLimit);
  if (rt::Error err = touchControlFile(asking, fmt::format("{}.term", n))) {
    job_.Logger.Debug("could not ask the job pod to stop the step", {{"error", err}});
    return;
  }
  const rt::Scope waiting = rt::Scope::Background().WithTimeout(kTermWait);
  while (!waiting.Done()) {
    if (stepCode(n)) return;
    (void)rt::Sleep(waiting, kReadSpacing);
  }
}

rt::Error Executor::writeSecretEnvironment(const rt::Scope& scope, std::string_view bytes) {
  const uint32_t mode = kc_.RunAsUser ? 0600 : 0644;
  return copyTarTo(scope, kSecretsDir, [&](archive::TarWriter& tar) -> rt::Error {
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
