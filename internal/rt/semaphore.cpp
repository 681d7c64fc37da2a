/*
 * Hands out a limited number of places and queues callers when none is free. Acquire puts a record
 * from its own stack in the list and sleeps; a released lease grants its place to the oldest
 * record or, with nobody waiting, lowers the count. Leases share ownership of the state, and one
 * mutex guards the count and the list.
 */
#include "internal/rt/semaphore.h"

#include <condition_variable>
#include <list>
#include <mutex>

#include "internal/rt/waker.h"

namespace brelmoth::rt {
namespace internal {

struct SemaphoreState {
  struct Waiter {
    std::condition_variable cv;
    bool granted = false;  // guarded by mu; the place was handed over by release
  };

  explicit SemaphoreState(size_t l) : limit(l) {}

  const size_t limit;  // 0: unbounded
  std::mutex mu;
  size_t in_use = 0;           // guarded by mu
  std::list<Waiter*> waiters;  // guarded by mu; oldest first

  bool hasRoom() const { return limit == 0 || in_use < limit; }

  void release() {
    std::lock_guard lock(mu);
    if (!waiters.empty()) {
      // Hand the place straight to the oldest waiter: in_use stays as it is.
      Waiter* next = waiters.front();
      waiters.pop_front();
      // The waiter sits on the stack of Acquire, which can't return before the lock is free, so
      // notifying under the lock keeps cv alive.
      next->granted = true;
      next->cv.notify_one();
      return;
    }
    --in_use;
  }
};

}  // namespace internal

using internal::SemaphoreState;

Semaphore::Lease::Lease(Lease&& other) noexcept : state_(std::move(other.state_)) {}

Semaphore::Lease& Semaphore::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Semaphore::Lease::Release() {
  // The local pointer empties the lease first and keeps the mutex alive until release() has
  // unlocked it.
  if (auto state = std::move(state_)) state->release();
}

Semaphore::Semaphore(size_t limit) : state_(std::make_shared<SemaphoreState>(limit)) {}

Semaphore::~Semaphore() = default;

Result<Semaphore::Lease> Semaphore::Acquire(const Scope& scope) {
  if (scope.Done()) return Fail(scope.Err());
  SemaphoreState& s = *state_;
  SemaphoreState::Waiter me;
  internal::ScopeWaker waker;  // outlives the lock below
  std::unique_lock lock(s.mu);
  if (s.waiters.empty() && s.hasRoom()) {
    ++s.in_use;
    return Lease(state_);
  }
  auto position = s.waiters.insert(s.waiters.end(), &me);
  // A grant is tested before the scope, so a place handed over as the scope ends is kept, not
  // lost.
  while (!me.granted) {
    if (scope.Done()) {
      s.waiters.erase(position);
      return Fail(scope.Err());
    }
    if (!waker.Armed()) {
      lock.unlock();
      waker.Arm(scope, s.mu, me.cv);
      lock.lock();
      // The lock was free meanwhile, so a grant or an end may have come; look again before
      // sleeping.
      continue;
    }
    me.cv.wait(lock);
  }
  // in_use already counts this place, since release left it unchanged.
  return Lease(state_);
}

std::optional<Semaphore::Lease> Semaphore::TryAcquire() {
  std::lock_guard lock(state_->mu);
  if (!state_->waiters.empty() || !state_->hasRoom()) return std::nullopt;
  ++state_->in_use;
  return Lease(state_);
}

size_t Semaphore::Limit() const { return state_->limit; }

size_t Semaphore::InUse() const {
  std::lock_guard lock(state_->mu);
  return state_->in_use;
}

size_t Semaphore::Waiters() const {
  std::lock_guard lock(state_->mu);
  return state_->waiters.size();
}

}  // namespace brelmoth::rt
