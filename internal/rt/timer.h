// One process-wide timer thread that runs short callbacks at given times (steady clock).
//
// Callbacks run on the timer thread, one at a time, and must be short and non-blocking. Cancel
// removes a callback that has not started; it does not wait for one that is running, so
// callbacks must only touch state they keep alive themselves (weak pointers, shared state).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace brelmoth::rt {

class TimerService {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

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

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;                                  // guarded by mu_
  uint64_t next_id_ = 1;                               // guarded by mu_
  std::multimap<TimePoint, uint64_t> by_time_;         // guarded by mu_
  std::map<uint64_t, std::pair<TimePoint, std::function<void()>>> by_id_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace brelmoth::rt
