// StepChannel: the executor's side of the step protocol with the build container's supervisor.
// Step n is handed over as n.script (and n.env) in the control directory and started by
// n.ready; the supervisor leaves its exit code in n.code in the status directory and prints a
// sentinel line with the executor's nonce into the build log. The sentinel is only a hint
// (NoteSentinel) that a code is waiting; the code itself always comes from the status file.
// Every file moves through the helper container (helper_channel.h).
//
// Threads: Run and WriteSecretEnvironment are called by the job's task, one at a time;
// NoteSentinel by the build log's follower, and it never blocks. mu_ guards step_, ready_file_,
// hints_ and last_code_read_, and is never held across a command in the pod. The context refers
// to what the executor owns and keeps for the whole job.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/executor/executor.h"
#include "internal/executor/kubernetes/helper_channel.h"
#include "internal/executor/kubernetes/pod_failure.h"
#include "internal/log/log.h"
#include "internal/rt/error.h"
#include "internal/rt/scope.h"

namespace brelmoth::executor::kubernetes {

class StepChannel {
 public:
  struct Context {
    HelperChannel& helper;
    const PodFailure& failure;  // every wait also ends on the pod's failure
    const log::Logger& logger;
    // Told each key of a step's variables that its environment file leaves out (envFile).
    std::function<void(std::string_view key)> unexportable;
  };
  // Reads of the status files are at least `read_spacing` apart: a read sooner finds nothing.
  explicit StepChannel(Context ctx, rt::Duration read_spacing = std::chrono::seconds(1))
      : ctx_(ctx), read_spacing_(read_spacing) {}
  StepChannel(const StepChannel&) = delete;
  StepChannel& operator=(const StepChannel&) = delete;

  // Runs `command` as the next step and returns its exit code. A step that surely did not start
  // fails with NotStarted and keeps its number; a step whose scope ends is asked to end. Once
  // the pod has failed, every step fails with the pod's failure.
  rt::Result<int> Run(const rt::Scope& scope, const Command& command);

  // The secret environment file into the secrets directory, which every step reads, with
  // `mode`.
  rt::Error WriteSecretEnvironment(const rt::Scope& scope, std::string_view bytes, uint32_t mode);

  // Called for each sentinel line of this executor's nonce.
  void NoteSentinel(int64_t step, int64_t code);

  // Step n's exit code when its code file holds one; nullopt also for a read too soon after
  // the last one.
  std::optional<int> StepCode(int64_t n);

  // How many step waits are armed; none once every Run has returned.
  size_t ArmedWaits() const;

 private:
  // What is known of the ready file of the highest step number given out.
  enum class ReadyFile { kMade, kAbsent, kUnknown };

  // The number of the step to run next (see ready_file_).
  rt::Result<int64_t> stepNumber(const rt::Scope& scope);
  // Whether the ready file of step n exists, asked with a time limit of its own (for a request
  // to make it that failed, perhaps after the pod made it).
  ReadyFile askReadyFile(int64_t n);
  // Hands step n over: its files, a clear status, then its ready file. None when the step runs
  // (the ready file was made, or surely exists after a request that failed).
  rt::Error handOver(const rt::Scope& scope, int64_t n, const Command& command);
  // `err`, or the pod's failure when the pod has failed while the scope is still live.
  rt::Error stepError(const rt::Scope& scope, rt::Error err);
  // stepError of `err` wrapped in `what` and marked NotStarted.
  rt::Error notStarted(const rt::Scope& scope, const rt::Error& err, std::string_view what);
  // One tar stream of regular files (mode 0666) into the control directory.
  rt::Error writeControl(const rt::Scope& scope, const std::map<std::string, std::string>& files);
  // Removes step n's code, partial code and done files.
  rt::Error clearStatus(const rt::Scope& scope, std::string_view n);
  rt::Error touchControlFile(const rt::Scope& scope, std::string_view name);
  rt::Result<bool> controlFileExists(const rt::Scope& scope, std::string_view name);
  // The trimmed content of a status file; nullopt when it is missing or blank.
  rt::Result<std::optional<std::string>> readStatusFile(const rt::Scope& scope,
                                                        std::string_view name);
  // Waits for step n's code on its hint, a 10 s poll, the pod's failure and the scope.
  rt::Result<int> waitStep(const rt::Scope& scope, int64_t n);
  // Step n's hint: a scope that the sentinel of step n ends. With `rearm`, a fresh one replaces
  // a hint that has been taken.
  rt::Scope armHint(int64_t n, bool rearm = false);
  void disarmHint(int64_t n);
  // Asks the supervisor to end step n and waits up to the grace period and 20 s for its code.
  void terminateStep(int64_t n);

  const Context ctx_;
  const rt::Duration read_spacing_;

  mutable std::mutex mu_;
  int64_t step_ = 0;                         // guarded by mu_; the highest number given out
  ReadyFile ready_file_ = ReadyFile::kMade;  // guarded by mu_; of step_
  std::map<int64_t, rt::Scope> hints_;       // guarded by mu_; armed step waits
  rt::TimePoint last_code_read_{};           // guarded by mu_; the last status read
};

}  // namespace brelmoth::executor::kubernetes
