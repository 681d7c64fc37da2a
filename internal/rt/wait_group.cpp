/*
 * Keeps a count under a mutex and wakes all waiters when a change brings it to zero. Both Wait
 * forms sleep on the same condition variable, which the scope's end also notifies through the
 * ScopeWaker.
 */
#include "internal/rt/wait_group.h"

#include <cstdlib>

#include "internal/rt/waker.h"

namespace brelmoth::rt {

void WaitGroup::Add(int64_t n) {
  std::lock_guard lock(mu_);
  count_ += n;
  if (count_ < 0) std::abort();  // more Done than Add
  if (count_ == 0) zero_.notify_all();
}

int64_t WaitGroup::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

void WaitGroup::Wait() const {
  std::unique_lock lock(mu_);
  zero_.wait(lock, [&] { return count_ == 0; });
}

Error WaitGroup::Wait(const Scope& scope) const {
  internal::ScopeWaker waker;  // outlives the lock below
  std::unique_lock lock(mu_);
  while (count_ != 0) {
    if (scope.Done()) return scope.Err();
    if (!waker.Armed()) {
      lock.unlock();
      waker.Arm(scope, mu_, zero_);
      lock.lock();
      // The count or scope may have changed while unlocked, so both are checked again before
      // sleeping.
      continue;
    }
    zero_.wait(lock);
  }
  return {};
}

}  // namespace brelmoth::rt
