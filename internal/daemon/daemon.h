// The daemon: the long-running core of `run`. It keeps one state per configured runner,
// verifies each runner with the coordinator, long-polls for jobs with `request_concurrency`
// workers per runner under the global (`concurrent`) and per-runner (`limit`) slots, gives each
// job its two concurrency IDs and starts it on a thread of its own. A runner whose token expires
// renews it ahead of time (token_renewal.h).
//
//   auto d = daemon::Daemon::New(std::move(options));  // fails: "startup failed" for the caller
//   d.value()->Run(scope);  // serves until `scope` ends (or ForceStop), then shuts down
//   d.value()->RunSingle(scope, name, max_jobs, idle);  // or: one runner, one worker
//
// Threads: per runner one runner task, its workers and at most one token renewal task, per job
// one job task; Run joins every runner task and worker before it returns and waits for every
// job. The destructor joins any job thread that is left. Locks: `mu_` guards `running_`; each
// runner state's `mu` guards its ID sets and the token fields of its record. They are taken one
// after the other, never nested. The renewal takes the configuration file's rewrite lock before
// the runner's `mu`, never while holding it.
// ForceStop, Handler, ResolvedToken and the readiness calls are safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/client.h"
#include "internal/api/messages.h"
#include "internal/api/payload.h"
#include "internal/backoff/backoff.h"
#include "internal/config/config.h"
#include "internal/daemon/health_handler.h"
#include "internal/daemon/id_pool.h"
#include "internal/daemon/job_seam.h"
#include "internal/daemon/metrics.h"
#include "internal/executor/executor.h"
#include "internal/executor/job.h"
#include "internal/log/log.h"
#include "internal/rt/duration.h"
#include "internal/rt/error.h"
#include "internal/rt/event.h"
#include "internal/rt/scope.h"
#include "internal/rt/semaphore.h"
#include "internal/rt/task_group.h"
#include "internal/rt/wait_group.h"

namespace brelmoth::daemon {

// Makes the executor of one job for a runner.
using ExecutorFactory = std::function<rt::Result<std::unique_ptr<executor::Executor>>(
    const config::Runner& runner, const executor::Job& job)>;

// Removes what an earlier process of this machine left for a runner.
using SweepFunc = std::function<rt::Error(const rt::Scope& scope, const config::Runner& runner,
                                          std::string_view system_id)>;

struct Options {
  config::Config Config;
  std::string SystemID;
  std::string Version;
  std::string Revision;
  log::Logger Logger;               // writes nothing unless set
  ExecutorFactory NewExecutor;      // required
  SweepFunc Sweep;                  // optional
  JobFactory NewJob;                // required: makes the job runner of one job
  DescribeFunc Describe;            // required: the runner description of verify and job requests
  rt::Duration MinRetryDelay{};     // first delay of the back-offs; 1 s when not positive
  rt::Duration TokenRenewBefore{};  // fixed renewal lead time when positive (TokenRenewLead)
};

// "no runners are configured: register one first", "no executor factory", "invalid system ID".
extern const rt::Error ErrNoRunners;
extern const rt::Error ErrNoExecutorFactory;
extern const rt::Error ErrInvalidSystemID;

// A new request key: 24 secure random bytes, URL-safe Base64 without padding (32 characters).
// Fails only when the secure random source does.
rt::Result<std::string> NewRequestKey();
// The key of the next job request: a new one after a success or an error status of the
// coordinator (api::Error); the same one after any other failure, since the coordinator may
// have handed out a job whose answer never arrived.
rt::Result<std::string> NextRequestKey(const std::string& key, const rt::Error& outcome);

class Daemon : private ReadinessSource {
 public:
  static rt::Result<std::unique_ptr<Daemon>> New(Options options);
  ~Daemon() override;
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Serves every runner until `scope` ends or ForceStop is called, then shuts down: no new job
  // requests, then waits for the running jobs (graceful: up to shutdown_timeout, then or at
  // ForceStop they are interrupted; interrupt mode: at once). Call once.
  void Run(const rt::Scope& scope);

  // Fires the force signal once; later calls do nothing.
  void ForceStop();

  // The health and metrics routes over this daemon's registry and readiness.
  const HealthHandler& Handler() const { return handler_; }
  const daemon::Metrics& Metrics() const { return metrics_; }

  // The number of jobs running now.
  size_t RunningCount() const;

  // The resolved token of the runner at `index` of the configuration's runners, read under its
  // state's lock, under which the token renewal replaces it.
  std::string ResolvedToken(size_t index) const;

  // Serves one runner (the first named `name`, or the first runner when `name` is empty) with
  // one worker until `max_jobs` jobs were taken (0 or less: no limit) and have ended, no job
  // came for `idle_time` (0 or less: no idle end), the runner is disabled, or `scope` ends.
  // A stop interrupts the running jobs at once, also a job handed out while the stop is under
  // way. No token renewal runs. Returns the jobs taken and: no error; "no runner named %q";
  // "runner %q could not be verified: <reason>"; the disable reason; or scope.Err() after a stop.
  // Call once, instead of Run.
  std::pair<int64_t, rt::Error> RunSingle(const rt::Scope& scope, std::string_view name,
                                          int64_t max_jobs, rt::Duration idle_time);

 private:
  struct RunnerState;
  struct Slots {
    rt::Semaphore::Lease global;
    rt::Semaphore::Lease runner;
    void Release() {
      runner.Release();  // the runner place first, then the global one
      global.Release();
    }
  };

  explicit Daemon(Options options);

  // ReadinessSource.
  bool ShuttingDown() const override;
  std::vector<RunnerReadiness> Runners() const override;

  rt::Duration retryInitial() const;
  backoff::Backoff newBackoff() const;
  void sweep(const rt::Scope& scope, RunnerState& rs);
  void runRunner(const rt::Scope& scope, RunnerState& rs);
  std::optional<api::VerifyResponse> verifyUntilDone(const rt::Scope& scope, RunnerState& rs);
  void disable(RunnerState& rs, std::string reason);
  std::optional<Slots> acquire(const rt::Scope& scope, RunnerState& rs);
  void worker(const rt::Scope& scope, RunnerState& rs, int64_t job_limit,
              std::atomic<int64_t>& taken);
  std::pair<rt::Duration, std::string_view> requestErrorDelay(RunnerState& rs, const rt::Error& err,
                                                              backoff::Backoff& back_off);
  std::shared_ptr<rt::Event> startJob(RunnerState& rs, api::JobPayload payload, Slots slots);
  config::Runner runnerConfig(RunnerState& rs);
  void shutdown(const rt::Scope& runners_scope, rt::TaskGroup& runner_tasks);
  void interruptAll();
  void waitForJobs();
  // Sets the shutdown flag and makes every running job and every job registered from now on
  // be interrupted.
  void stopNewJobs();
  // The token renewal task of one runner (TokenRenewal), until `scope` ends.
  void rotateToken(const rt::Scope& scope, RunnerState& rs, api::Time expiry);

  const Options opts_;
  const config::Config& cfg_;  // opts_.Config
  const log::Logger logger_;
  const daemon::Metrics metrics_;
  rt::Semaphore slots_;
  std::vector<std::unique_ptr<RunnerState>> runners_;

  mutable std::mutex mu_;
  std::map<int64_t, std::shared_ptr<JobRun>> running_;  // guarded by mu_

  std::atomic<int64_t> job_seq_{0};
  rt::WaitGroup jobs_wg_;
  std::atomic<bool> shutting_down_{false};
  std::atomic<bool> interrupt_new_{false};  // set under mu_ by stopNewJobs
  rt::Event force_;
  rt::TaskGroup job_tasks_;  // one thread per job; joined by the destructor at the latest
  HealthHandler handler_;
};

}  // namespace brelmoth::daemon
