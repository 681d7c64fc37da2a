// Queue<T>: a bounded first-in, first-out queue between tasks.
//
// Push waits for room, Pop for an item; both give up with the scope's Err() when their scope
// ends first (or has ended already). Close ends the queue for good: Push then fails with
// ErrQueueClosed, Pop hands out what is left and then fails with ErrQueueClosed. The Try forms
// never wait. Waiters are woken all at once, so one that gives up never swallows a wake-up
// meant for another. Thread-safe; the queue must outlive its callers. Its lock is a leaf lock, and
// values are moved in and out while it is held (keep their move cheap).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/rt/error.h"
#include "internal/rt/scope.h"
#include "internal/rt/waker.h"

namespace brelmoth::rt {

extern const Error ErrQueueClosed;  // "queue closed"

template <typename T>
class Queue {
 public:
  // Room for `capacity` items; a capacity of 0 is taken as 1.
  explicit Queue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  Error Push(const Scope& scope, T value) {
    internal::ScopeWaker waker;  // outlives the lock below
    std::unique_lock lock(mu_);
    while (!closed_ && items_.size() >= capacity_) {
      if (scope.Done()) return scope.Err();
      if (!waitOn(lock, waker, scope, not_full_)) continue;
    }
    if (closed_) return ErrQueueClosed;
    if (scope.Done()) return scope.Err();
    items_.push_back(std::move(value));
    not_empty_.notify_all();
    return {};
  }

  // False when the queue is full or closed; `value` is then left as it was.
  bool TryPush(T& value) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    not_empty_.notify_all();
    return true;
  }

  Result<T> Pop(const Scope& scope) {
    internal::ScopeWaker waker;  // outlives the lock below
    std::unique_lock lock(mu_);
    while (!closed_ && items_.empty()) {
      if (scope.Done()) return Fail(scope.Err());
      if (!waitOn(lock, waker, scope, not_empty_)) continue;
    }
    if (scope.Done()) return Fail(scope.Err());
    if (items_.empty()) return Fail(ErrQueueClosed);
    return take();
  }

  bool TryPush(T&& value) { return TryPush(value); }

  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    return take();
  }

  // Wakes every waiter; idempotent.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  // Arms the waker first (returning false: look again) or waits once (returning true).
  bool waitOn(std::unique_lock<std::mutex>& lock, internal::ScopeWaker& waker, const Scope& scope,
              std::condition_variable& cv) {
    if (!waker.Armed()) {
      lock.unlock();
      waker.Arm(scope, mu_, cv);
      lock.lock();
      return false;
    }
    cv.wait(lock);
    return true;
  }

  T take() {  // mu_ held, items_ not empty
    T value = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_all();
    return value;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace brelmoth::rt
