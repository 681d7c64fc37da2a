// The job runner: one job from its payload to its final update.
//
// The daemon makes one Runner per job with New, calls Run once on a thread of its own and may
// call Interrupt from any thread at any time. Run acknowledges the job's lease, runs the job's
// stages under three nested cancellation scopes (job, finishing, main), cleans up, writes the
// job log's last line and sends the final update. A job that fails before its lease is
// acknowledged is reported to nobody: the coordinator hands it out again when the lease expires.
//
// Ownership: the Runner owns everything that exists only for its job (its work directory, the
// job-log buffer with the masking writer over it, the log uploader and the executor). The
// executor is destroyed, with every task of its own, before the masking writer and the buffer
// are closed; every thread the Runner starts is joined before Run returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/api/client.h"
#include "internal/api/messages.h"
#include "internal/api/payload.h"
#include "internal/config/config.h"
#include "internal/executor/executor.h"
#include "internal/executor/job.h"
#include "internal/job/uploader.h"
#include "internal/log/log.h"
#include "internal/rt/duration.h"
#include "internal/rt/error.h"
#include "internal/rt/scope.h"

namespace brelmoth::job {

// Why a job's scopes ended; compared by identity.
extern const rt::Error ErrCanceled;      // "the job was canceled": the coordinator asked to cancel
extern const rt::Error ErrServerEnded;   // "the server ended the job": ended or token refused
extern const rt::Error ErrShuttingDown;  // "the runner is shutting down": Interrupt
extern const rt::Error ErrJobTimeout;    // "the job timeout was reached"
extern const rt::Error ErrStepTimeout;   // "the step timeout was reached": a step's time limit

// Makes the executor of one job from its filled Job record.
using ExecutorFactory =
    std::function<rt::Result<std::unique_ptr<executor::Executor>>(const executor::Job& job)>;

// Filled by the daemon; read-only afterwards.
struct Settings {
  config::Runner Runner;  // the job's own copy of its runner's configuration
  std::string SystemID;
  std::string Version;
  std::string Revision;
  // Shared by all jobs of the runner; required.
  std::shared_ptr<api::Client> API;
  log::Logger Logger;  // the process log, carrying the runner's name; discards by default
  int64_t ConcurrentID = 0;
  int64_t ConcurrentProjectID = 0;
  std::string Hostname;               // shown in the job log; the host's name when empty
  ExecutorFactory NewExecutor;        // required
  rt::Duration FinalUpdateTimeout{};  // 15 minutes when not positive
  rt::Duration CleanupTimeout{};      // 5 minutes when not positive
  std::function<void(int64_t bytes)> OnTraceSent;         // newly confirmed job-log bytes
  rt::Duration MinRetryDelay{};                           // first retry delay of the uploader
  std::function<void(bool acknowledged)> OnAcknowledged;  // called once per Run

  // Makes the job's log uploader; the coordinator-backed uploader when empty. Tests put an
  // in-memory one here.
  UploaderFactory NewUploader;
};

// What Run gives back.
struct Result {
  int64_t JobID = 0;
  std::string State;            // "success", "failed", "canceled"; empty without final update
  std::string FailureReason;    // only with "failed"
  std::optional<int> ExitCode;  // only with the reason script_failure
  bool Aborted = false;         // ended without a final update
  bool Recorded = false;        // the coordinator recorded the final update
  rt::Duration Duration{};      // from the start of Run to its very end
};

class JobRun;

class Runner {
 public:
  // Applies the defaults of Settings; nothing else happens until Run.
  static std::unique_ptr<Runner> New(api::JobPayload payload, Settings settings);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Asks the job to stop: it then ends failed with runner_interrupted unless it had finished.
  // Safe from any thread, any number of times, before, during or after Run.
  void Interrupt();

  // Runs the job once. `scope` bounds only the lease acknowledgement.
  Result Run(const rt::Scope& scope);

 private:
  explicit Runner(std::unique_ptr<JobRun> run);
  std::unique_ptr<JobRun> run_;
};

// The runner description sent with every verify and job request: what this build is and which
// features its job runner implements for `executor`.
api::Info Info(std::string_view name, std::string_view version, std::string_view revision,
               std::string_view executor, std::string_view shell);

// The feature flags of a runner with `executor` ("docker" and "kubernetes" run containers).
api::Features Features(std::string_view executor);

}  // namespace brelmoth::job
