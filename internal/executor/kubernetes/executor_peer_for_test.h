// Test support: what the step protocol sees of the pod's failure.
#pragma once

#include <string>

#include "internal/executor/kubernetes/kubernetes.h"

namespace brelmoth::executor::kubernetes {

struct ExecutorTestPeer {
  static const rt::Event& podGone(const Executor& e) { return e.podGone_; }
  static void podFailed(Executor& e, std::string reason, std::string message) {
    e.podFailed(std::move(reason), std::move(message));
  }
  static rt::Error podError(Executor& e) { return e.podError(); }
};

}  // namespace brelmoth::executor::kubernetes
