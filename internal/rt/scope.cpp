/*
 * Implements cancellation as a tree of shared states. A child registers a callback with its
 * parent, so ending a scope walks down the tree on the ending thread; deadlines enter by the same
 * path from a timer. The first call of end() fixes the error and cause under the lock, then wakes
 * waiters and runs callbacks with the lock released. A linked child keeps its parent's state
 * alive, while parents and timers hold children weakly, so a dropped child goes away with its
 * registration and timer.
 */
#include "internal/rt/scope.h"

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "internal/rt/timer.h"

namespace brelmoth::rt {

const Error ErrCanceled("context canceled");
const Error ErrDeadlineExceeded("context deadline exceeded");

namespace internal {

struct ScopeState {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> done{false};
  Error err;    // guarded by mu; fixed once done
  Error cause;  // guarded by mu; fixed once done
  std::optional<TimePoint> deadline;  // fixed at construction
  std::list<std::pair<uint64_t, std::function<void()>>> callbacks;  // guarded by mu
  uint64_t next_id = 1;                                             // guarded by mu
  uint64_t running_id = 0;                                          // guarded by mu
  std::thread::id running_thread;                                   // guarded by mu
  Scope::Callback parent_link;  // set once at construction
  uint64_t timer_id = 0;        // set once at construction

  ~ScopeState() {
    if (timer_id != 0) TimerService::Default().Cancel(timer_id);
  }

  void end(Error kind, Error why) {
    {
      std::lock_guard lock(mu);
      // A later call returns here without waiting, so Cancel can return while the winning thread
      // is still running callbacks.
      if (done.load(std::memory_order_relaxed)) return;
      err = std::move(kind);
      cause = why ? std::move(why) : err;
      done.store(true, std::memory_order_release);
    }
    cv.notify_all();
    std::unique_lock lock(mu);
    // No callback can be added once done is set, so the list only shrinks. running_id is set
    // before the lock is dropped, so unregister finds an entry either listed or running, with no
    // gap between.
    while (!callbacks.empty()) {
      auto [id, fn] = std::move(callbacks.front());
      callbacks.pop_front();
      running_id = id;
      running_thread = std::this_thread::get_id();
      lock.unlock();
      fn();
      // Captured objects are destroyed before running_id is cleared, so a waiting unregister
      // returns only after they are gone.
      fn = nullptr;
      lock.lock();
      running_id = 0;
      cv.notify_all();
    }
  }

  void unregister(uint64_t id) {
    std::unique_lock lock(mu);
    for (auto it = callbacks.begin(); it != callbacks.end(); ++it) {
      if (it->first == id) {
        callbacks.erase(it);
        return;
      }
    }
    // The entry is no longer listed, so it has run or is running now. A callback that drops its
    // own handle must not wait, since it would wait for itself.
    cv.wait(lock, [&] {
      return running_id != id || running_thread == std::this_thread::get_id();
    });
  }
};

}  // namespace internal

using internal::ScopeState;

Scope::Callback::Callback(Callback&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

Scope::Callback& Scope::Callback::operator=(Callback&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Scope::Callback::~Callback() { Reset(); }

void Scope::Callback::Reset() {
  if (state_ && id_ != 0) state_->unregister(id_);
  state_.reset();
  id_ = 0;
}

Scope::Scope() = default;

Scope Scope::Child() const {
  auto child = std::make_shared<ScopeState>();
  if (state_) {
    child->deadline = state_->deadline;
    // A strong pointer would close a cycle: the child holds parent_link, which holds the parent,
    // whose list would hold the child.
    std::weak_ptr<ScopeState> weak = child;
    ScopeState* parent = state_.get();
    child->parent_link = OnDone([weak, parent] {
      if (auto c = weak.lock()) {
        Error kind, why;
        {
          std::lock_guard lock(parent->mu);
          kind = parent->err;
          why = parent->cause;
        }
        c->end(std::move(kind), std::move(why));
      }
    });
  }
  return Scope(std::move(child));
}

Scope Scope::WithDeadline(TimePoint deadline, Error cause) const {
  Scope child = Child();
  ScopeState& s = *child.state_;
  if (s.deadline && *s.deadline <= deadline) return child;  // the parent's comes first
  // Written without the lock, as no other handle to the child exists yet.
  s.deadline = deadline;
  if (!cause) cause = ErrDeadlineExceeded;
  if (Clock::now() >= deadline) {
    s.end(ErrDeadlineExceeded, std::move(cause));
    return child;
  }
  std::weak_ptr<ScopeState> weak = child.state_;
  s.timer_id = TimerService::Default().Schedule(deadline, [weak, cause] {
    if (auto c = weak.lock()) c->end(ErrDeadlineExceeded, cause);
  });
  return child;
}

Scope Scope::WithTimeout(Duration timeout, Error cause) const {
  TimePoint now = Clock::now();
  // Saturates, because now + Duration::max() would overflow.
  TimePoint deadline = (timeout >= TimePoint::max() - now) ? TimePoint::max() : now + timeout;
  return WithDeadline(deadline, std::move(cause));
}

void Scope::Cancel(Error cause) const {
  if (state_) state_->end(ErrCanceled, std::move(cause));
}

bool Scope::Done() const { return state_ && state_->done.load(std::memory_order_acquire); }

Error Scope::Err() const {
  if (!Done()) return {};
  std::lock_guard lock(state_->mu);
  return state_->err;
}

Error Scope::Cause() const {
  if (!Done()) return {};
  std::lock_guard lock(state_->mu);
  return state_->cause;
}

std::optional<TimePoint> Scope::Deadline() const {
  return state_ ? state_->deadline : std::nullopt;
}

void Scope::Wait() const {
  if (!state_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done.load(std::memory_order_relaxed); });
}

bool Scope::WaitUntil(TimePoint until) const {
  if (!state_) {
    std::this_thread::sleep_until(until);
    return false;
  }
  std::unique_lock lock(state_->mu);
  // Gives the predicate's final value, so an ended scope yields true even when `until` has passed.
  return state_->cv.wait_until(lock, until,
                               [&] { return state_->done.load(std::memory_order_relaxed); });
}

bool Scope::WaitFor(Duration d) const {
  TimePoint now = Clock::now();
  return WaitUntil(d >= TimePoint::max() - now ? TimePoint::max() : now + d);
}

Scope::Callback Scope::OnDone(std::function<void()> fn) const {
  Callback handle;
  if (!state_) return handle;  // the background scope never ends
  {
    std::lock_guard lock(state_->mu);
    // Tested under the same lock that end() holds to set done: the callback is either listed in
    // time for end() to drain it or runs below.
    if (!state_->done.load(std::memory_order_relaxed)) {
      handle.state_ = state_;
      handle.id_ = state_->next_id++;
      state_->callbacks.emplace_back(handle.id_, std::move(fn));
      return handle;
    }
  }
  // Runs outside the lock, as the link made by Child() locks the same mutex to read the error.
  fn();
  return handle;
}

Error Sleep(const Scope& scope, Duration d) {
  if (scope.WaitFor(d)) return scope.Err();
  return {};
}

}  // namespace brelmoth::rt
