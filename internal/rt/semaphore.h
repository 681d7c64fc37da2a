// Counting semaphores whose places are held as move-only leases.
//
// A Semaphore(n) has n places; Semaphore(0) is unbounded (every acquisition succeeds at once,
// and InUse still counts). Waiters are served first come, first served: a released place goes
// straight to the longest waiter. A Lease holds one place and gives it back exactly once: when
// Release is called, or when the lease is destroyed, on whichever thread it has been moved to.
// Leases share the semaphore's state, so a lease may outlive its Semaphore object.
//
// All operations are thread-safe. The Semaphore object must outlive the calls made on it; the
// semaphore's lock is a leaf lock.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "internal/rt/error.h"
#include "internal/rt/scope.h"

namespace brelmoth::rt {

namespace internal {
struct SemaphoreState;
}

class Semaphore {
 public:
  class Lease {
   public:
    Lease() = default;  // holds no place
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;  // releases the place this lease held first
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { Release(); }

    bool Held() const { return state_ != nullptr; }
    // Gives the place back now; no effect on an empty or released lease.
    void Release();

   private:
    friend class Semaphore;
    explicit Lease(std::shared_ptr<internal::SemaphoreState> state) : state_(std::move(state)) {}
    std::shared_ptr<internal::SemaphoreState> state_;
  };

  // `limit` places; 0 means no limit.
  explicit Semaphore(size_t limit);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  ~Semaphore();

  // Waits for a place. Fails with scope.Err() when the scope ends first, or has ended already
  // (then no place is taken, even a free one).
  Result<Lease> Acquire(const Scope& scope);
  // A place when one is free now and nobody waits for one.
  std::optional<Lease> TryAcquire();

  size_t Limit() const;    // 0: unbounded
  size_t InUse() const;    // places held by leases
  size_t Waiters() const;  // callers blocked in Acquire

 private:
  std::shared_ptr<internal::SemaphoreState> state_;
};

}  // namespace brelmoth::rt
