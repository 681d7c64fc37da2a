// Test support: what the step protocol sees of the pod's failure, and its own state.
#pragma once

#include <string>

#include "internal/executor/kubernetes/kubernetes_executor.h"

namespace brelmoth::executor::kubernetes {

struct ExecutorTestPeer {
  static const rt::Event& podGone(const Executor& e) { return e.pod_gone_; }
  static void podFailed(Executor& e, std::string reason, std::string message) {
    e.podFailed(std::move(reason), std::move(message));
  }
  static rt::Error podError(Executor& e) { return e.podError(); }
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
