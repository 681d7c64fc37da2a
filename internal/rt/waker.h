// ScopeWaker lets a wait on a condition variable also end when a cancellation scope ends.
//
// Arm registers a callback on the scope that takes the waiter's mutex and notifies its
// condition variable, so a waiter that checked Done() under the mutex cannot miss the end.
// Because the callback takes the mutex, the waker must be armed and destroyed while the mutex
// is NOT held: declare it before the lock, arm it with the lock released, and let it be
// destroyed after the lock. Used by the waiting primitives of this module.
#pragma once

#include <condition_variable>
#include <mutex>

#include "internal/rt/scope.h"

namespace brelmoth::rt::internal {

class ScopeWaker {
 public:
  ScopeWaker() = default;
  ScopeWaker(const ScopeWaker&) = delete;
  ScopeWaker& operator=(const ScopeWaker&) = delete;

  bool Armed() const { return armed_; }

  // Call with `mu` unlocked. `mu` and `cv` must outlive this waker.
  void Arm(const Scope& scope, std::mutex& mu, std::condition_variable& cv) {
    armed_ = true;
    callback_ = scope.OnDone([&mu, &cv] {
      { std::lock_guard lock(mu); }
      cv.notify_all();
    });
  }

 private:
  bool armed_ = false;
  Scope::Callback callback_;  // unregistered (waiting for a running call) on destruction
};

}  // namespace brelmoth::rt::internal
