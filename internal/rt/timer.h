// One process-wide timer thread that runs short callbacks at given times (steady clock).
//
// Callbacks run on the timer thread, one at a time, and must be short and non-blocking. Cancel
// removes a callback that has not started; it does not wait for one that is running, so
// callbacks must only touch state they keep alive themselves (weak pointers, shared state).
//
// The thread sleeps on a kernel timer armed for the earliest callback, which Schedule and Cancel
// re-arm themselves: it wakes only when a callback is due (or to stop), never to learn of a new
// or cancelled one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "internal/rt/fd.h"
#include "internal/rt/fd_wait.h"
#include "internal/rt/task_group.h"

namespace brelmoth::rt {

class TimerService {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Throws std::system_error when the kernel refuses the descriptors, as TaskGroup::Spawn does
  // when it cannot start a thread.
  TimerService();
  ~TimerService();  // stops and joins the thread; pending callbacks are dropped
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // Schedules fn at `when`; returns a nonzero id for Cancel.
  uint64_t Schedule(TimePoint when, std::function<void()> fn);
  void Cancel(uint64_t id);

  // The process's timer, started on first use and joined at exit.
  static TimerService& Default();

 private:
  void loop();
  void armLocked();  // sets timer_fd_ to the earliest callback, or disarms it; requires mu_

  std::mutex mu_;
  UniqueFd timer_fd_;                           // CLOCK_MONOTONIC, the steady clock's
  FdWaiter waiter_;                             // woken by the destructor
  std::atomic<bool> stopping_{false};           // set by the destructor
  uint64_t next_id_ = 1;                        // guarded by mu_
  std::multimap<TimePoint, uint64_t> by_time_;  // guarded by mu_
  std::map<uint64_t, std::pair<TimePoint, std::function<void()>>> by_id_;  // guarded by mu_
  TaskGroup thread_;  // last: the thread starts once everything it uses exists
};

}  // namespace brelmoth::rt
