/*
 * Carries one job from its work directory to its final update. JobRun::run goes through set-up,
 * lease acknowledgement, the clock, the stages, cleanup and the report in that order. Steps that
 * acquire something add their reversal to an Undo, which unwinds on early returns as well.
 * Requests to stop arrive from other threads as cancellations of nested scopes, and stopOutcome
 * turns the cause of a cancellation into the state and reason that report sends.
 */
#include "internal/job/run.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include "internal/rt/crypto.h"
#include "internal/rt/mkdir.h"
#include "internal/rt/tempfile.h"
#include "internal/rt/timer.h"

namespace brelmoth::job {

const rt::Error ErrCanceled("the job was canceled");
const rt::Error ErrServerEnded("the server ended the job");
const rt::Error ErrShuttingDown("the runner is shutting down");
const rt::Error ErrJobTimeout("the job timeout was reached");
const rt::Error ErrStepTimeout("the step timeout was reached");

namespace {

constexpr rt::Duration kDefaultFinalUpdateTimeout = std::chrono::minutes(15);
constexpr rt::Duration kDefaultCleanupTimeout = std::chrono::minutes(5);
constexpr rt::Duration kDefaultJobTimeout = std::chrono::hours(1);
constexpr int64_t kMaxChunkBytes = 16777216;
constexpr std::chrono::seconds kMinAckLead(10);
constexpr std::chrono::seconds kDefaultAckLead(30);

std::string hostName() {
  // The zeroed buffer and the byte held back keep the name null-terminated even if gethostname
  // cuts it short.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// `from` plus `d`, held at the clock's end instead of overflowing.
rt::TimePoint saturatingAt(rt::TimePoint from, rt::Duration d) {
  // Compares with the room left instead of adding first, since the sum itself could overflow. With
  // an end of 100 and a start of 90, a duration of 20 gives 100 and one of 5 gives 95.
  if (d > rt::TimePoint::max() - from) return rt::TimePoint::max();
  return from + d;
}

rt::Result<std::string> makeWorkDir(const std::string& work_dir, int64_t job_id) {
  const std::string jobs = (std::filesystem::path(work_dir) / "jobs").string();
  // Owner only, missing parents too: job directories hold logs, downloads and secrets.
  if (rt::Error err = rt::MkdirAll(jobs, 0700)) return rt::Fail(err);
  // Sets the mode explicitly, so a jobs directory that already existed with wider permissions is
  // narrowed as well.
  if (::chmod(jobs.c_str(), 0700) != 0) return rt::Fail(rt::PathError("chmod", jobs, errno));
  return rt::MkdirTemp(jobs, fmt::format("job-{}-", job_id));
}

}  // namespace

// Runs the steps last added first, so each can rely on what was set up before it. For a whole job
// that means the watcher is joined and the uploader stopped before the log buffer closes, and the
// directory goes after the buffer.
Undo::~Undo() {
  for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
}

rt::Error NewScriptError(std::string name, int code) {
  // The text has to be formatted before name is moved into the detail.
  std::string text = fmt::format("{} failed with exit code {}", name, code);
  return rt::Error::WithDetail(std::move(text), ScriptError{std::move(name), code});
}

JobRun::JobRun(api::JobPayload payload, Settings settings)
    : s_(std::move(settings)), p_(std::move(payload)) {
  if (s_.FinalUpdateTimeout <= rt::Duration::zero()) {
    s_.FinalUpdateTimeout = kDefaultFinalUpdateTimeout;
  }
  if (s_.CleanupTimeout <= rt::Duration::zero()) s_.CleanupTimeout = kDefaultCleanupTimeout;
  if (s_.Hostname.empty()) s_.Hostname = hostName();
  if (!s_.NewUploader) s_.NewUploader = NewTraceUploader;
}

JobRun::~JobRun() = default;

// Collects the strings the masking writer must hide from the job log. Git credentials are added a
// second time as a basic authorization value, because the encoded form does not contain the
// password literally: user "a" with password "b" appears as "Basic YTpi".
std::vector<std::string> JobRun::secretValues() const {
  std::vector<std::string> values{p_.Token, s_.Runner.ResolvedToken};
  for (const api::Variable& v : p_.Variables) {
    if (v.Masked) values.push_back(v.Value);
  }
  for (const api::Credential& c : p_.Credentials) values.push_back(c.Password);
  for (const api::Credential& c : p_.Credentials) {
    if (c.Type == "git") {
      values.push_back("Basic " + rt::Base64Encode(c.Username + ":" + c.Password));
    }
  }
  return values;
}

// Expects a scope that is already done. A server end clears the state, as there is nothing left to
// report; a cause that matches none of the known ones becomes runner_system_failure.
Outcome JobRun::stopOutcome(const rt::Scope& scope) const {
  const rt::Error cause = scope.Cause();
  Outcome out;
  if (rt::Is(cause, ErrServerEnded)) {
    out.serverEnded = true;
    out.state.clear();
  } else if (rt::Is(cause, ErrShuttingDown)) {
    out = Outcome{"failed", "runner_interrupted", std::nullopt, "the runner is shutting down"};
  } else if (rt::Is(cause, ErrCanceled)) {
    out = Outcome{"canceled", "", std::nullopt, "canceled"};
  } else if (rt::Is(cause, ErrJobTimeout)) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout_).count();
    out = Outcome{"failed", "job_execution_timeout", std::nullopt,
                  fmt::format("execution took longer than {} seconds", seconds)};
  } else {
    out = Outcome{"failed", "runner_system_failure", std::nullopt, "the job was stopped"};
  }
  return out;
}

// Leaves out untouched while the scope is still running.
bool JobRun::stopped(const rt::Scope& scope, Outcome& out) const {
  if (!scope.Done()) return false;
  out = stopOutcome(scope);
  return true;
}

Result JobRun::Run(const rt::Scope& scope) {
  Result result;
  result.JobID = p_.ID;
  started_ = rt::Clock::now();
  // Reads and sets the flag in one step; a repeated call gets Aborted with no state and a zero
  // Duration.
  if (ran_.exchange(true)) {
    result.Aborted = true;  // a Runner runs once
    return result;
  }
  {
    // The inner block makes the Undo unwind before the duration is taken, so teardown counts
    // towards it.
    Undo undo;
    run(scope, result, undo);
  }
  result.Duration = rt::Clock::now() - started_;
  return result;
}

void JobRun::run(const rt::Scope& scope, Result& result, Undo& undo) {
  logger_ = s_.Logger.With(api::LogAttrs(p_));
  // Added first and therefore run last. It reports false on the ways out before acknowledgement
  // and does nothing once true has been told.
  undo.Add([this] { tellAcknowledged(false); });
  const Scopes scopes;
  if (!setUp(scopes, undo) || !acknowledge(scope)) {
    result.Aborted = true;
    return;
  }
  startClock(scopes, undo);
  Outcome out = execute(scopes.main, scopes.finishing);
  cleanup();
  exe_.reset();  // its tasks end before the log is flushed and closed
  report(std::move(out), result, undo);
}

bool JobRun::setUp(const Scopes& scopes, Undo& undo) {
  if (!openLog(undo)) return false;
  // Sits between the log and the uploader so that, on unwinding, the job scope is cancelled after
  // the uploader stops but before the buffer closes.
  undo.Add([job = scopes.job] { job.Cancel(); });
  return startUploader(scopes, undo);
}

bool JobRun::openLog(Undo& undo) {
  auto work = makeWorkDir(s_.Runner.WorkDir, p_.ID);
  if (!work) {
    logger_.Error(
        "cannot create the job work directory: the lease will expire and the job will "
        "be requeued",
        {{"error", work.error()}});
    return false;
  }
  host_work_ = *work;
  // Registered before the buffer is made, so a failure there still removes the directory.
  undo.Add([this] {
    std::error_code ec;
    std::filesystem::remove_all(host_work_, ec);
    if (ec) logger_.Warn("cannot remove the job work directory", {{"error", ec.message()}});
  });

  const int64_t limit = p_.Trace.MaxBytes < 1 ? trace::kDefaultLogLimit : p_.Trace.MaxBytes;
  auto buffer = trace::NewBuffer(host_work_, limit);
  if (!buffer) {
    logger_.Error(
        "cannot create the job log buffer: the lease will expire and the job will be "
        "requeued",
        {{"error", buffer.error()}});
    return false;
  }
  buffer_ = std::move(*buffer);
  undo.Add([this] {
    // Nothing may write into the log once it is closed: executor tasks end with the executor.
    exe_.reset();
    (void)buffer_->Close();
  });

  // JobLog keeps a reference to the masking writer, so mask_ must stay in place for as long as
  // log_ is used. Going through it also masks the runner's own lines.
  mask_ = mask::NewWriter(*buffer_, secretValues());
  log_ = std::make_unique<JobLog>(*mask_);
  return true;
}

bool JobRun::startUploader(const Scopes& scopes, Undo& undo) {
  UploaderConfig uc;
  // The uploader gets plain pointers to the client and the buffer; both stay owned here and must
  // outlive its work.
  uc.API = s_.API.get();
  uc.JobID = p_.ID;
  uc.Token = p_.Token;
  uc.Buffer = buffer_.get();
  uc.Logger = logger_;
  uc.MaxChunkBytes = std::min(p_.Trace.MaxChunkBytes, kMaxChunkBytes);
  uc.UpdateInterval = p_.Trace.UpdateInterval();
  uc.HeartbeatInterval = p_.Lease.HeartbeatInterval();
  // The two callbacks capture copies of the logger and a scope, not this. A cancel request ends
  // main and leaves finishing alive, while a server end cancels finishing, the wider scope.
  const log::Logger logger = logger_;
  uc.OnCancel = [logger, main = scopes.main] {
    logger.Info("cancellation requested by the server");
    main.Cancel(ErrCanceled);
  };
  uc.OnAbort = [logger, finishing = scopes.finishing](std::string_view job_status,
                                                      std::string_view cause) {
    logger.Warn("the server ended the job", {{"job_status", job_status}, {"cause", cause}});
    finishing.Cancel(ErrServerEnded);
  };
  uc.OnSent = s_.OnTraceSent;
  uc.MinRetryDelay = s_.MinRetryDelay;
  up_ = s_.NewUploader(std::move(uc));
  if (!up_) {
    logger_.Error(
        "cannot create the job log uploader: the lease will expire and the job will be "
        "requeued");
    return false;
  }
  undo.Add([this] { up_->Stop(); });
  return true;
}

bool JobRun::acknowledge(const rt::Scope& scope) {
  const api::Time now = std::chrono::system_clock::now();
  api::Time deadline = p_.Lease.AcknowledgeBy;
  // A deadline that is unset, past or less than 10 seconds away is replaced: 4 seconds ahead
  // becomes 30, while 12 seconds stays as it is.
  if (deadline == api::Time{} || deadline - now < kMinAckLead) deadline = now + kDefaultAckLead;
  if (rt::Error err = up_->Acknowledge(scope, deadline)) {
    logger_.Warn("lease not acknowledged: the job is not run", {{"error", err}});
    return false;
  }
  tellAcknowledged(true);
  logger_.Info("job started", {{"job_name", p_.JobInfo.Name}, {"stage", p_.JobInfo.Stage}});
  return true;
}

void JobRun::startClock(const Scopes& scopes, Undo& undo) {
  const rt::Scope job_scope = scopes.job;
  // The timeout counts from here, after the acknowledgement, so waiting for the lease does not use
  // up the job's time.
  timeout_ = p_.RunnerInfo.TimeoutSeconds > 0 ? p_.RunnerInfo.Timeout() : kDefaultJobTimeout;
  timeout_at_ = saturatingAt(rt::Clock::now(), timeout_);
  const uint64_t timer = rt::TimerService::Default().Schedule(
      timeout_at_, [job_scope] { job_scope.Cancel(ErrJobTimeout); });
  undo.Add([timer] { rt::TimerService::Default().Cancel(timer); });

  // An interrupt that came before this point stops the job before its first stage, not only once
  // the watcher has run.
  if (interrupt_.IsSet()) scopes.finishing.Cancel(ErrShuttingDown);
  watcher_.Spawn("job-interrupt", [this, job_scope, finishing = scopes.finishing] {
    if (rt::WaitAny({interrupt_.AsScope(), job_scope}) == 0) finishing.Cancel(ErrShuttingDown);
  });
  // The cancel must come before the wait: without an interrupt, the watcher sleeps until the job
  // scope ends, and the join would block.
  undo.Add([this, job_scope] {
    job_scope.Cancel();
    watcher_.Wait();
  });

  // Not a child of the job's scopes, so the log keeps being sent after a timeout or cancellation,
  // until the Undo cancels it.
  const rt::Scope upload_scope = rt::Scope().Child();
  up_->Start(upload_scope);
  undo.Add([upload_scope] { upload_scope.Cancel(); });
}

void JobRun::report(Outcome out, Result& result, Undo& undo) {
  if (out.serverEnded || up_->Aborted()) {
    up_->Stop();
    result.Aborted = true;
    logger_.Info("job ended without a final update",
                 {{"reason", "the server finished the job or refused its token"}});
    return;
  }
  // A cancel request overrides the outcome, even a success reached before the request was seen; an
  // interruption of the runner keeps its own reason.
  if (up_->CancelRequested() && out.reason != "runner_interrupted") {
    out = Outcome{"canceled", "", std::nullopt, "canceled"};
  }
  // The closing line has to be written and flushed before Finish, so that the buffer is complete
  // when the final update is made.
  if (out.state == "success") {
    log_->Println(kGreen, "Job succeeded");
  } else {
    log_->Println(kRed, fmt::format("ERROR: Job failed: {}", out.message));
  }
  (void)mask_->Flush();

  // The coordinator takes a reason for failures only, one it accepts, and an exit code only
  // with a script failure.
  if (out.state == "failed") {
    // The order matters: a script_failure the payload does not accept turns into unknown_failure
    // first and then loses its exit code as well.
    if (out.reason.empty() || !p_.AcceptsFailureReason(out.reason)) out.reason = "unknown_failure";
    if (out.reason != "script_failure") out.exitCode.reset();
  } else {
    out.reason.clear();
    out.exitCode.reset();
  }

  // A fresh scope with its own limit, because the job's scopes may already have ended.
  const rt::Scope final_scope = rt::Scope().WithTimeout(s_.FinalUpdateTimeout);
  undo.Add([final_scope] { final_scope.Cancel(); });
  FinishResult fin = up_->Finish(final_scope, out.state, out.reason, out.exitCode);
  result.State = out.state;
  result.FailureReason = out.reason;
  result.ExitCode = out.exitCode;
  result.Recorded = fin.Recorded;
  result.Aborted = fin.Aborted;
  if (fin.Err) {
    logger_.Error("final job update failed", {{"error", fin.Err}, {"state", out.state}});
  } else {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(rt::Clock::now() - started_).count();
    logger_.Info("job finished", {{"state", out.state},
                                  {"failure_reason", out.reason},
                                  {"server_status", fin.JobStatus},
                                  {"duration_seconds", seconds}});
  }
}

void JobRun::tellAcknowledged(bool acknowledged) {
  // The first answer wins, which lets the Undo call this with false unconditionally.
  if (acknowledged_told_) return;
  acknowledged_told_ = true;
  if (s_.OnAcknowledged) s_.OnAcknowledged(acknowledged);
}

void JobRun::cleanup() {
  // Without an executor there is nothing to clean up, and no section is opened.
  if (!exe_) return;
  // Independent of the job's scopes, so a cancelled or timed-out job still gets its full cleanup
  // time.
  const rt::Scope scope = rt::Scope().WithTimeout(s_.CleanupTimeout);
  // Read once, so the section start and end stay paired even if the server ends the job during
  // cleanup.
  const bool aborted = up_->Aborted();
  if (!aborted) {
    log_->SectionStart("cleanup_file_variables",
                       "Cleaning up project directory and file based variables");
  }
  // A failure here is logged but does not change the job's outcome.
  if (rt::Error err = exe_->Cleanup(scope)) {
    logger_.Error("executor cleanup failed", {{"error", err}});
    if (!aborted) log_->Println(kYellow, fmt::format("WARNING: Cleanup failed: {}", err));
  }
  if (!aborted) log_->SectionEnd("cleanup_file_variables");
  scope.Cancel();
}

// Runner: the public face of JobRun.

Runner::Runner(std::unique_ptr<JobRun> run) : run_(std::move(run)) {}
Runner::~Runner() = default;

std::unique_ptr<Runner> Runner::New(api::JobPayload payload, Settings settings) {
  // Uses new directly because the constructor is private and make_unique could not reach it.
  return std::unique_ptr<Runner>(
      new Runner(std::make_unique<JobRun>(std::move(payload), std::move(settings))));
}

void Runner::Interrupt() { run_->Interrupt(); }

Result Runner::Run(const rt::Scope& scope) { return run_->Run(scope); }

}  // namespace brelmoth::job
