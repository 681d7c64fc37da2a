// PodLogs: the followers of the job pod's container logs. The build container's follower
// (LogStreamer, log_stream.h) passes its log into the job log for the whole job and hands each
// sentinel line of the executor's nonce to `on_sentinel`; with CI_DEBUG_SERVICES each service's
// follower passes its log on behind "[service:<label>] ".
//
// Threads: FollowBuild, StopBuild, FollowService and Stop are called by the job's task (Stop
// also by the destructor). Each follower is a task of its own that runs until its stream ends
// or Stop. The build follower's streamer is used by its task until build_done_ is set, then by
// StopBuild. The context refers to what the executor owns and keeps for the whole job;
// `on_sentinel` is called on the follower's task and must not block.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/config/kubernetes.h"
#include "internal/executor/kubernetes/log_stream.h"
#include "internal/executor/kubernetes/pod_failure.h"
#include "internal/executor/kubernetes/pod_ref.h"
#include "internal/rt/event.h"
#include "internal/rt/io.h"
#include "internal/rt/scope.h"
#include "internal/rt/task_group.h"

namespace brelmoth::executor::kubernetes {

// The last lines of a container's log, "(logs unavailable)" or "(no output)".
std::string ServiceLogTail(const rt::Scope& scope, PodRef pod, std::string_view container);

class PodLogs {
 public:
  struct Context {
    PodRef pod;
    rt::Writer* log;                    // the job log; null discards
    const config::Kubernetes& section;  // the follower's reconnect attempts
    const std::string& nonce;           // the executor's sentinel nonce
    const PodFailure& failure;          // a failed pod is not reconnected to
    std::function<void(int64_t step, int64_t code)> on_sentinel;
  };
  explicit PodLogs(Context ctx) : ctx_(std::move(ctx)) {}
  ~PodLogs() { Stop(); }
  PodLogs(const PodLogs&) = delete;
  PodLogs& operator=(const PodLogs&) = delete;

  // Starts the build container's follower (once): it runs until StopBuild, the pod's failure
  // or the end of its reconnects.
  void FollowBuild();
  // Ends the build follower, waits up to 10 s for its end, then reads what the log holds beyond
  // the follower's last line. A follower that did not end keeps the position, so no final read
  // is made then.
  void StopBuild(const rt::Scope& scope);
  // Follows a service container's log until its stream ends or Stop.
  void FollowService(std::string container, std::string_view label);
  // Ends every follower and joins them.
  void Stop();

 private:
  const Context ctx_;
  rt::Scope build_scope_ = rt::Scope::Background().Child();
  rt::Scope services_scope_ = rt::Scope::Background().Child();
  std::unique_ptr<LogStreamer> build_;
  rt::Event build_done_;
  // Declared last so that it is destroyed (and the followers joined) first.
  rt::TaskGroup tasks_;
};

}  // namespace brelmoth::executor::kubernetes
