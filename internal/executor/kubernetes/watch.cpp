// The pod's failure, recorded once for every waiter.
#include "internal/executor/kubernetes/admission.h"
#include "internal/executor/kubernetes/kubernetes.h"

namespace brelmoth::executor::kubernetes {

void Executor::podFailed(std::string reason, std::string message) {
  {
    std::lock_guard lock(mu_);
    if (podGone_.IsSet() || !podReason_.empty() || !podMessage_.empty()) return;
    podReason_ = std::move(reason);
    podMessage_ = std::move(message);
  }
  podGone_.Set();
}

rt::Error Executor::podError() {
  std::lock_guard lock(mu_);
  return executorError(podReason_.empty() ? "runner_system_failure" : podReason_,
                       podMessage_.empty() ? "the job pod ended" : podMessage_);
}

void Executor::stopTasks() {
  watchScope_.Cancel();
  logScope_.Cancel();
  tasks_.Wait();
}

}  // namespace brelmoth::executor::kubernetes
