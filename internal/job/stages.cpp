// The stage sequence of a job and the running of one script step.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "internal/api/identifiers.h"
#include "internal/executor/errors.h"
#include "internal/gitsrc/gitsrc.h"
#include "internal/job/build.h"
#include "internal/job/run.h"
#include "internal/mask/mask.h"
#include "internal/rt/quote.h"
#include "internal/shellscript/shellscript.h"

namespace brelmoth::job {
namespace {

// A step that sets no usable limit, meaning TimeoutSeconds below 1, gets this one from
// stepTimeout.
constexpr rt::Duration kDefaultStepTimeout = std::chrono::hours(1);
// runScript sleeps this long between attempts inside the step's own scope, so the pauses use up
// the step's time limit too.
constexpr rt::Duration kRetryPause = std::chrono::seconds(1);

// Writes a section's start line now and its end line on every way out.
class Section {
 public:
  Section(JobLog& log, std::string name, std::string_view title)
      : log_(log), name_(std::move(name)) {
    log_.SectionStart(name_, title);
  }
  ~Section() { log_.SectionEnd(name_); }
  // A copy would write a second end line for the same section when it is destroyed.
  Section(const Section&) = delete;
  Section& operator=(const Section&) = delete;

 private:
  // Held by reference, so the log has to outlive the section.
  JobLog& log_;
  std::string name_;
};

// The parameters put the message before the exit code, while Outcome is initialised with the exit
// code first. Leave exit_code out when no script or command gave one; it then stays empty rather
// than 0.
Outcome failed(std::string reason, std::string message, std::optional<int> exit_code = {}) {
  return Outcome{"failed", std::move(reason), exit_code, std::move(message)};
}

// Zero and negative limits fall back to the default: TimeoutSeconds 0 gives one hour, 1 gives the
// step's own Timeout().
rt::Duration stepTimeout(const api::Step& step) {
  return step.TimeoutSeconds < 1 ? kDefaultStepTimeout : step.Timeout();
}

// The error in err's chain that carries `T`, for its own text.
template <typename T>
rt::Error errorWith(const rt::Error& err) {
  // Goes from the outermost error inwards and stops at the first match, so text added by the
  // errors wrapped around it stays out of the result.
  for (rt::Error e = err; e; e = e.Cause()) {
    if (e.DetailOf<T>() != nullptr) return e;
  }
  return {};
}

}  // namespace

// Anything other than "always" and "on_failure" is treated as "on success", the empty string
// included: whenMatches("", false) is false.
bool whenMatches(std::string_view when, bool success) {
  if (when == "always") return true;
  if (when == "on_failure") return !success;
  return success;
}

std::string reasonOr(const rt::Error& err, std::string_view fallback) {
  std::string reason = executor::ReasonOf(err);
  return reason.empty() ? std::string(fallback) : reason;
}

void removeFile(const std::string& path) {
  std::error_code ec;
  // The error_code overload reports a failure in ec instead of throwing, and ec is dropped: a file
  // that is already gone or cannot be removed does not disturb the caller.
  std::filesystem::remove(path, ec);
}

void JobRun::writeHeader() {
  if (s_.Runner.Executor == "shell") {
    log_->Println(kYellow,
                  "Running with the shell executor: the job runs directly on the runner host "
                  "without isolation.");
  }
  log_->Println("", fmt::format("Running with brelmoth-runner {} ({})", s_.Version, s_.Revision));
  log_->Println("", fmt::format("  on {} {}, system ID: {}", s_.Runner.Name,
                                api::ShortToken(s_.Runner.ResolvedToken), s_.SystemID));
}

// The job asks for tracing through its variable and the runner's setting can veto it. The answer
// depends on resolved_, which makeExecutor fills.
bool JobRun::debugTrace() const {
  return resolved_.Bool("CI_DEBUG_TRACE") && !s_.Runner.DebugTraceDisabled;
}

// Accepts whole numbers from 1 to 10 and falls back to 1. An unset variable does so silently, a
// bad value with a warning: "+3" gives 3, while "", "3x", "-2" and "11" warn and give 1.
int JobRun::intVariable(std::string_view name) {
  constexpr int kLeast = 1, kMost = 10, kDefault = 1;
  const auto value = resolved_.Get(name);
  if (!value) return kDefault;
  std::string_view text = *value;
  // std::from_chars does not take a leading plus sign, so one is removed first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The emptiness test has to come first, because front() on an empty view is undefined. A minus
  // sign passes here and is then refused by the range check.
  const bool digits_only =
      !text.empty() && std::all_of(text.begin() + (text.front() == '-' ? 1 : 0), text.end(),
                                   [](char c) { return c >= '0' && c <= '9'; });
  // Comparing end with the end of the text refuses trailing characters, and ec catches numbers too
  // large for an int.
  if (ec == std::errc() && end == text.data() + text.size() && digits_only && n >= kLeast &&
      n <= kMost) {
    return n;
  }
  log_->Warn(
      fmt::format("{} must be a number from {} to {}; using {}", name, kLeast, kMost, kDefault));
  return kDefault;
}

// Does not go below one second, even past the deadline: five seconds late, left is -5 s and the
// result is 1 s. A caller therefore gets a positive duration to use as a limit.
rt::Duration JobRun::remaining() const {
  const rt::Duration left = timeout_at_ - rt::Clock::now();
  return std::max<rt::Duration>(left, std::chrono::seconds(1));
}

// Reports one of three endings: an exit code, timedOut with code -1, or err with code -1 when the
// script could not be built or run or the outer scope ended. The limit covers all attempts
// together, not each one.
ScriptResult JobRun::runScript(const rt::Scope& scope, rt::Duration limit, const std::string& name,
                               const std::vector<std::string>& lines, const vars::List& env) {
  const shellscript::Script script{
      .Shell = s_.Runner.Shell, .Dir = job_.ProjectDir, .Lines = lines, .Trace = debugTrace()};
  auto built = script.Build();
  if (!built) return ScriptResult{-1, false, built.error()};

  // The child scope ends with ErrStepTimeout as its cause, which later tells the step's own limit
  // from an end of the outer scope.
  const rt::Scope step = scope.WithTimeout(limit, ErrStepTimeout);
  const int attempts = intVariable("EXECUTOR_JOB_SECTION_ATTEMPTS");
  const executor::Command command{.Name = name, .Script = *built, .Env = env};
  // A placeholder; the first pass of the loop overwrites it.
  rt::Result<int> ran = rt::Fail(rt::Error("the step did not run"));
  for (int attempt = 1;; ++attempt) {
    ran = exe_->Run(step, command);
    // A returned exit code ends the loop even when it is not zero, so a script that ran and failed
    // is not run again. Of the errors, those that IsNotStarted accepts are tried again, until the
    // attempts or the step's time run out.
    if (ran || !executor::IsNotStarted(ran.error()) || attempt == attempts || step.Done()) break;
    log_->Warn(fmt::format("{} could not start ({}): retrying (attempt {} of {})", name,
                           mask::RedactURLCredentials(ran.error().Message()), attempt + 1,
                           attempts));
    // A sleep cut short by the end of the scope leaves the loop with the last start error still in
    // ran.
    if (rt::Sleep(step, kRetryPause)) break;
  }
  // Worked out before Cancel, which ends the step scope itself. If the outer scope has ended, that
  // is the reason and the step's limit is not blamed.
  const bool step_timed_out = !scope.Done() && rt::Is(step.Cause(), ErrStepTimeout);
  step.Cancel();
  // Checked before the timeout: a script that delivered an exit code keeps it, even if the limit
  // passed at that moment.
  if (ran) return ScriptResult{*ran, false, {}};
  if (step_timed_out) return ScriptResult{-1, true, {}};
  return ScriptResult{-1, false, ran.error()};
}

// Fills mask_, resolved_, files_, job_ and exe_ for the later stages. On false, out holds the
// failure and exe_ has not been set.
bool JobRun::makeExecutor(Outcome& out) {
  const rt::Duration timeout = timeout_;
  auto built = BuildJob(BuildInput{.Payload = &p_,
                                   .Runner = &s_.Runner,
                                   .SystemID = s_.SystemID,
                                   .Version = s_.Version,
                                   .Revision = s_.Revision,
                                   .ConcurrentID = s_.ConcurrentID,
                                   .ConcurrentProjectID = s_.ConcurrentProjectID,
                                   .Timeout = timeout,
                                   .HostWorkDir = host_work_,
                                   .Log = mask_.get(),
                                   .Logger = logger_});
  if (!built) {
    log_->Println(kRed, built.error().Message());
    // Variables that expand past their bounds are the job's own doing, not the runner's.
    out = rt::Is(built.error(), vars::ErrTooLarge)
              ? failed("runner_unsupported", "the job variables are too large")
              : failed("runner_configuration_error", "invalid runner configuration");
    return false;
  }
  // The masker learns the secrets before the executor is created, so that an error printed below
  // already passes through a log that knows them.
  mask_->AddValues(built->Secrets);
  resolved_ = std::move(built->Resolved);
  files_ = std::move(built->Files);
  job_ = std::move(built->Job);
  job_.Secrets = secretValues();
  // Secrets was not moved out of built above, as it is needed both for the masker and here, where
  // it joins the values from secretValues().
  job_.Secrets.insert(job_.Secrets.end(), built->Secrets.begin(), built->Secrets.end());

  // A missing factory is turned into an ordinary error, so it takes the same failure path as a
  // factory that fails.
  auto exe = s_.NewExecutor ? s_.NewExecutor(job_)
                            : rt::Result<std::unique_ptr<executor::Executor>>(
                                  rt::Fail(rt::Error("no executor factory")));
  if (!exe) {
    log_->Println(kRed, exe.error().Message());
    std::string reason = executor::ReasonOf(exe.error());
    out = failed(reason.empty() ? "runner_configuration_error" : std::move(reason),
                 "the executor cannot be created");
    return false;
  }
  exe_ = std::move(*exe);
  return true;
}

bool JobRun::prepareExecutor(const rt::Scope& main, Outcome& out) {
  Section section(*log_, "prepare_executor",
                  fmt::format("Preparing the {} executor", rt::Quote(exe_->Name())));
  rt::Error err = exe_->Prepare(main);
  if (!err) return true;
  // Once the scope has ended, the error is probably just a result of that. The stop decides the
  // outcome, not the executor's failure reason; the other stages follow the same order.
  if (main.Done()) {
    out = stopOutcome(main);
    return false;
  }
  log_->Println(kRed, fmt::format("ERROR: Preparing the executor failed: {}",
                                  mask::RedactURLCredentials(err.Message())));
  std::string reason = executor::ReasonOf(err);
  out = failed(reason.empty() ? "runner_system_failure" : std::move(reason),
               "preparing the executor failed");
  return false;
}

bool JobRun::prepareScript(const rt::Scope& main, Outcome& out) {
  Section section(*log_, "prepare_script", "Preparing environment");
  log_->Println("", fmt::format("Running on {}...", s_.Hostname));
  // Needs the files_ that makeExecutor took from BuildJob and an executor that has been prepared.
  rt::Error err = exe_->WriteFiles(main, files_);
  if (!err) return true;
  if (main.Done()) {
    out = stopOutcome(main);
    return false;
  }
  log_->Println(kRed, fmt::format("ERROR: Writing file variables failed: {}", err));
  out = failed(reasonOr(err, "runner_system_failure"), "writing file variables failed");
  return false;
}

// Sorts a failure into three kinds: a git command that exited with a code, a hook script that
// failed, and the rest, which counts as the runner's failure unless the error names its own
// reason.
bool JobRun::sources(const rt::Scope& main, Outcome& out) {
  Section section(*log_, "get_sources", "Getting source from Git repository");
  rt::Error err = getSources(main);
  if (!err) return true;
  if (main.Done()) {
    out = stopOutcome(main);
    return false;
  }
  log_->Println(kRed, fmt::format("ERROR: Getting sources failed: {}",
                                  mask::RedactURLCredentials(err.Message())));
  const auto* command = rt::As<gitsrc::CommandError>(err);
  const auto* script = rt::As<ScriptError>(err);
  // A git command that exits with 128 fails the job as script_failure with code 128. A negative
  // ExitCode is not passed on as one and goes to the branches below.
  if (command != nullptr && command->ExitCode >= 0) {
    out = failed(
        "script_failure",
        fmt::format("getting sources failed: {}", errorWith<gitsrc::CommandError>(err).Message()),
        command->ExitCode);
  } else if (script != nullptr) {
    out = failed("script_failure", errorWith<ScriptError>(err).Message(), script->code);
  } else {
    out = failed(reasonOr(err, "runner_system_failure"), "getting sources failed");
  }
  return false;
}

void JobRun::scriptStage(const rt::Scope& main, Outcome& out) {
  // Dereferenced without a check: runSteps calls this stage only when the payload has a "script"
  // step.
  const api::Step& step = *p_.Step("script");
  Section section(*log_, "step_script", "Executing \"step_script\" stage of the job script");
  // The runner's pre and post lines join the job's lines in one script, so they share its time
  // limit and its single exit code.
  std::vector<std::string> lines;
  if (!s_.Runner.PreBuildScript.empty()) lines.push_back(s_.Runner.PreBuildScript);
  lines.insert(lines.end(), step.Script.begin(), step.Script.end());
  if (!s_.Runner.PostBuildScript.empty()) lines.push_back(s_.Runner.PostBuildScript);
  const rt::Duration limit = stepTimeout(step);
  const vars::List env{{.Key = "CI_JOB_STATUS", .Value = "running", .Public = true}};

  ScriptResult r = runScript(main, limit, "step_script", lines, env);
  // An exit code of 0 matches no branch and leaves out as it was.
  if (r.err && main.Done()) {
    out = stopOutcome(main);
  } else if (r.err) {
    log_->Println(kRed, fmt::format("ERROR: Running the script failed: {}", r.err));
    out = failed(reasonOr(r.err, "runner_system_failure"), "running the script failed");
  } else if (r.timedOut) {
    out = failed("job_execution_timeout",
                 fmt::format("the script exceeded its timeout of {}", rt::FormatDuration(limit)));
  } else if (r.exitCode != 0) {
    out = failed("script_failure", fmt::format("exit code {}", r.exitCode), r.exitCode);
  }
}

void JobRun::releaseStage(const rt::Scope& main, Outcome& out) {
  Section section(*log_, "step_release", "Executing \"step_release\" stage of the job script");
  rt::Error err = createRelease(main);
  if (!err) return;
  if (main.Done()) {
    out = stopOutcome(main);
    return;
  }
  log_->Println(kRed, fmt::format("ERROR: {}", err));
  // There is no process whose exit code could be reported, so the code is fixed at 1.
  out = failed("script_failure", "the release step failed", 1);
}

// Returns nothing and does not touch the outcome: failures and timeouts here end as warnings. It
// runs under the finishing scope, so an ended main scope does not prevent it.
void JobRun::afterScriptStage(const rt::Scope& finishing, bool success) {
  const api::Step& step = *p_.Step("after_script");
  Section section(*log_, "after_script", "Running after_script");
  log_->Println(kGreen, "Running after script...");
  // A requested cancel outranks success and failure in the status the script sees.
  const std::string status = up_->CancelRequested() ? "canceled" : success ? "success" : "failed";
  const vars::List env{{.Key = "CI_JOB_STATUS", .Value = status, .Public = true}};
  const rt::Duration limit = stepTimeout(step);

  ScriptResult r = runScript(finishing, limit, "after_script", step.Script, env);
  if (r.err && finishing.Done()) return;
  if (r.err) {
    log_->Warn(fmt::format("after_script could not run: {}", r.err));
  } else if (r.timedOut) {
    log_->Warn(fmt::format("after_script timed out after {}, but the job continues unaffected",
                           rt::FormatDuration(limit)));
  } else if (r.exitCode != 0) {
    log_->Warn(fmt::format("after_script failed, but the job continues unaffected: exit code {}",
                           r.exitCode));
  }
}

// A failure in preparation or restoring returns at once, without after_script or uploads. A failed
// script does not: runSteps still returns true, so caches and artifacts meant for failed jobs can
// be saved.
Outcome JobRun::execute(const rt::Scope& main, const rt::Scope& finishing) {
  Outcome out;
  if (!prepareJob(main, out) || !restoreInputs(main, out)) return out;
  if (!runSteps(main, finishing, out)) return out;
  saveOutputs(finishing, out);
  return out;
}

// The order matters: makeExecutor creates the exe_ that the next three stages use, and Prepare
// comes before files are written or sources fetched.
bool JobRun::prepareJob(const rt::Scope& main, Outcome& out) {
  writeHeader();
  if (rt::Error err = p_.Validate()) {
    log_->Println(kRed, err.Message());
    out = failed("runner_unsupported", "the job is not supported by this runner");
    return false;
  }
  if (!makeExecutor(out)) return false;

  // No stage starts once its scope has ended (an interrupt or a cancel that came early).
  if (stopped(main, out) || !prepareExecutor(main, out)) return false;
  if (stopped(main, out) || !prepareScript(main, out)) return false;
  return !stopped(main, out) && sources(main, out);
}

bool JobRun::restoreInputs(const rt::Scope& main, Outcome& out) {
  // A job whose caches are all push-only gets no restore section at all.
  const bool restores = std::any_of(p_.Cache.begin(), p_.Cache.end(),
                                    [](const api::Cache& c) { return c.Policy != "push"; });
  if (restores) {
    if (stopped(main, out)) return false;
    {
      // The inner block ends this section before the next check and before another section starts.
      Section section(*log_, "restore_cache", "Restoring cache");
      restoreCache(main);
    }
    if (stopped(main, out)) return false;
  }
  if (p_.Dependencies.empty()) return true;
  if (stopped(main, out)) return false;
  Section section(*log_, "download_artifacts", "Downloading artifacts");
  Outcome dep;
  if (rt::Error err = downloadDependencies(main, dep)) {
    out = main.Done() ? stopOutcome(main) : dep;
    return false;
  }
  // Also catches a failure reported through dep alone, without a returned error.
  if (!dep.state.empty() && dep.state != "success") {
    out = dep;
    return false;
  }
  return true;
}

// Returns false only when out.serverEnded is set, which skips after_script and the saving of
// outputs. A failed or stopped script still returns true.
bool JobRun::runSteps(const rt::Scope& main, const rt::Scope& finishing, Outcome& out) {
  const bool has_script = p_.Step("script") != nullptr;
  if (has_script) {
    if (!stopped(main, out)) scriptStage(main, out);
    if (out.serverEnded) return false;
  }
  // The release runs only after a successful script, and its failure fails the job.
  if (p_.Release && out.state == "success") {
    if (!stopped(main, out)) releaseStage(main, out);
    if (out.serverEnded) return false;
  }
  const api::Step* after = p_.Step("after_script");
  // Tied to the presence of a script step, not to its result, so it also runs when the script
  // failed or was skipped because main had stopped.
  if (has_script && after != nullptr && !after->Script.empty() && !finishing.Done()) {
    afterScriptStage(finishing, out.state == "success");
  }
  return true;
}

void JobRun::saveOutputs(const rt::Scope& finishing, Outcome& out) {
  // Taken once, before stopped() can change out, so caches and artifacts are chosen by the same
  // result.
  const bool success = out.state == "success";
  if (stopped(finishing, out)) return;
  if (!p_.Cache.empty()) {
    {
      Section section(*log_, success ? "archive_cache" : "archive_cache_on_failure",
                      success ? "Saving cache for successful job" : "Saving cache for failed job");
      archiveCaches(finishing, success);
    }
    if (stopped(finishing, out)) return;
  }

  const bool uploads =
      std::any_of(p_.Artifacts.begin(), p_.Artifacts.end(),
                  [&](const api::Artifact& a) { return whenMatches(a.When, success); });
  if (!uploads) return;
  {
    Section section(
        *log_, success ? "upload_artifacts_on_success" : "upload_artifacts_on_failure",
        success ? "Uploading artifacts for successful job" : "Uploading artifacts for failed job");
    if (rt::Error err = uploadArtifacts(finishing, success)) {
      if (!finishing.Done()) {
        log_->Println(kRed, fmt::format("ERROR: {}", err));
        // A pod that failed under the uploads names the failure itself; the upload's own
        // failure counts as the job's, with exit code 1.
        if (success) {
          const std::string reason = reasonOr(err, "script_failure");
          out = failed(reason, "uploading artifacts failed",
                       reason == "script_failure" ? std::optional<int>(1) : std::nullopt);
        }
      }
    }
  }
  stopped(finishing, out);  // a stop during the uploads outranks their outcome
}

}  // namespace brelmoth::job
