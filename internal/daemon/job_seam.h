// What the daemon needs of a job runner, apart from any implementation: the run commands plug
// in the real job runner, tests a fake. One JobRun is made per job; the daemon calls Run once
// on a thread of its own and may call Interrupt from any thread at any time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/api/client.h"
#include "internal/api/messages.h"
#include "internal/api/payload.h"
#include "internal/config/config.h"
#include "internal/executor/executor.h"
#include "internal/executor/job.h"
#include "internal/log/log.h"
#include "internal/rt/duration.h"
#include "internal/rt/error.h"
#include "internal/rt/scope.h"

namespace brelmoth::daemon {

// What the daemon gives one job.
struct JobSettings {
  config::Runner Runner;  // the job's own copy of its runner's record
  std::string SystemID;
  std::string Version;
  std::string Revision;
  std::shared_ptr<api::Client> API;  // the runner's client, shared by all its jobs
  log::Logger Logger;                // the process log with `runner`
  int64_t ConcurrentID = 0;
  int64_t ConcurrentProjectID = 0;
  std::function<rt::Result<std::unique_ptr<executor::Executor>>(const executor::Job& job)>
      NewExecutor;
  std::function<void(int64_t bytes)> OnTraceSent;
  rt::Duration MinRetryDelay{};
  // Called once per Run: the lease was acknowledged (true) or given up (false).
  std::function<void(bool acknowledged)> OnAcknowledged;
};

// How a job ended.
struct JobOutcome {
  std::string State;          // the final state; empty when the job ended without final update
  std::string FailureReason;  // empty when none
  bool Aborted = false;       // ended without a final update
  rt::Duration Duration{};
};

class JobRun {
 public:
  virtual ~JobRun() = default;
  // Runs the job once; `scope` bounds only the lease acknowledgement.
  virtual JobOutcome Run(const rt::Scope& scope) = 0;
  // Asks the job to stop; never waits.
  virtual void Interrupt() = 0;
};

using JobFactory =
    std::function<std::unique_ptr<JobRun>(api::JobPayload payload, JobSettings settings)>;

// The runner description sent with every verify and job request.
using DescribeFunc = std::function<api::Info(std::string_view name, std::string_view version,
                                             std::string_view revision, std::string_view executor,
                                             std::string_view shell)>;

}  // namespace brelmoth::daemon
