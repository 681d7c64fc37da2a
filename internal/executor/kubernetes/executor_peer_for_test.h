// Test support: the pod's failure the executor records, and the step protocol's own state.
#pragma once

#include <string>

#include "internal/executor/kubernetes/kubernetes_executor.h"

namespace brelmoth::executor::kubernetes {

struct ExecutorTestPeer {
  static PodFailure& podFailure(Executor& e) { return e.pod_failure_; }
  static void noteSentinel(Executor& e, int64_t n, int64_t code) { e.noteSentinel(n, code); }
  static std::optional<int> stepCode(Executor& e, int64_t n) { return e.stepCode(n); }
  // How many step waits are armed.
  static size_t hints(Executor& e) {
    std::lock_guard lock(e.mu_);
    return e.hints_.size();
  }
  // Lets the next status read through at once.
  static void forgetLastRead(Executor& e) {
    std::lock_guard lock(e.mu_);
    e.last_code_read_ = {};
  }
};

}  // namespace brelmoth::executor::kubernetes
