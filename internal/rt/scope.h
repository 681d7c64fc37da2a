// Cancellation scopes.
//
// A Scope is a cheap, copyable, thread-safe handle. It ends once, with a cause (an Error; the
// first one wins), because Cancel was called on it, its deadline passed, or its parent ended.
// A child ends with its parent's kind and cause. Err() tells the kind apart: ErrCanceled or
// ErrDeadlineExceeded; Cause() gives the error that ended it (ErrCanceled, ErrDeadlineExceeded,
// or the cause given to Cancel / WithDeadline).
//
// Callbacks registered with OnDone run on the thread that ends the scope (for deadlines: the
// timer thread), outside the scope's lock. They must be short, must not block and may take only
// leaf locks. Destroying the returned handle unregisters the callback and, if the callback is
// running on another thread, waits for it to return.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "internal/rt/duration.h"
#include "internal/rt/error.h"

namespace brelmoth::rt {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

namespace internal {
struct ScopeState;
}

class Scope {
 public:
  // Ends the registration of an OnDone callback when destroyed.
  class Callback {
   public:
    Callback() = default;
    Callback(Callback&&) noexcept;
    Callback& operator=(Callback&&) noexcept;
    Callback(const Callback&) = delete;
    Callback& operator=(const Callback&) = delete;
    ~Callback();
    // Unregisters now (waiting for a running call on another thread to finish).
    void Reset();

   private:
    friend class Scope;
    std::shared_ptr<internal::ScopeState> state_;
    uint64_t id_ = 0;
  };

  // The background scope: never ends on its own; Cancel on it has no effect.
  Scope();
  static Scope Background() { return Scope(); }

  // A child that can be cancelled by itself and ends with this scope.
  Scope Child() const;
  // A child that also ends when `deadline` passes, with ErrDeadlineExceeded as its kind and
  // `cause` (ErrDeadlineExceeded when none) as its cause. The earlier of parent's deadline and
  // this one is in force.
  Scope WithDeadline(TimePoint deadline, Error cause = {}) const;
  Scope WithTimeout(Duration timeout, Error cause = {}) const;

  // Ends this scope and its children with `cause` (ErrCanceled when none). Only the first end
  // counts. No effect on the background scope.
  void Cancel(Error cause = {}) const;

  bool Done() const;
  // "No error" while running, else ErrCanceled or ErrDeadlineExceeded.
  Error Err() const;
  // "No error" while running, else the cause that ended the scope.
  Error Cause() const;
  std::optional<TimePoint> Deadline() const;

  // Blocks until the scope ends.
  void Wait() const;
  // Blocks until the scope ends or `until` passes; returns Done().
  bool WaitUntil(TimePoint until) const;
  bool WaitFor(Duration d) const;

  // Runs `fn` once when the scope ends; at once on this thread when it already has.
  [[nodiscard]] Callback OnDone(std::function<void()> fn) const;

  bool SameAs(const Scope& other) const { return state_ == other.state_; }

 private:
  explicit Scope(std::shared_ptr<internal::ScopeState> state) : state_(std::move(state)) {}
  std::shared_ptr<internal::ScopeState> state_;
};

// Sleeps for `d` unless the scope ends first. Returns "no error" after the full sleep, else
// scope.Err().
Error Sleep(const Scope& scope, Duration d);

}  // namespace brelmoth::rt
