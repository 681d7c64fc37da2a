/*
 * Stores the first failure and wakes its waiters, and turns whatever was stored into an executor
 * error.
 */
#include "internal/executor/kubernetes/pod_failure.h"

#include "internal/executor/kubernetes/admission.h"

namespace brelmoth::executor::kubernetes {

void PodFailure::Record(std::string reason, std::string message) {
  {
    std::lock_guard lock(mu_);
    // The Gone check also covers an earlier Record whose reason and message were both empty.
    if (gone_.IsSet() || !reason_.empty() || !message_.empty()) return;
    reason_ = std::move(reason);
    message_ = std::move(message);
  }
  gone_.Set();
}

rt::Error PodFailure::Error() const {
  std::lock_guard lock(mu_);
  return executorError(reason_.empty() ? "runner_system_failure" : reason_,
                       message_.empty() ? "the job pod ended" : message_);
}

}  // namespace brelmoth::executor::kubernetes
