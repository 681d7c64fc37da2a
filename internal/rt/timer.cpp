#include "internal/rt/timer.h"

namespace brelmoth::rt {

TimerService::TimerService() : thread_([this] { loop(); }) {}

TimerService::~TimerService() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

TimerService& TimerService::Default() {
  static TimerService service;
  return service;
}

uint64_t TimerService::Schedule(TimePoint when, std::function<void()> fn) {
  uint64_t id;
  bool earliest;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    by_time_.emplace(when, id);
    by_id_.emplace(id, std::make_pair(when, std::move(fn)));
    earliest = by_time_.begin()->second == id;
  }
  if (earliest) cv_.notify_all();
  return id;
}

void TimerService::Cancel(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return;
  auto [first, last] = by_time_.equal_range(it->second.first);
  for (auto t = first; t != last; ++t) {
    if (t->second == id) {
      by_time_.erase(t);
      break;
    }
  }
  by_id_.erase(it);
}

void TimerService::loop() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (by_time_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto next = by_time_.begin();
    if (std::chrono::steady_clock::now() < next->first) {
      // A copy: wait_until reads the time again after waking, and Cancel may have freed the
      // entry meanwhile.
      TimePoint when = next->first;
      cv_.wait_until(lock, when);
      continue;
    }
    uint64_t id = next->second;
    by_time_.erase(next);
    auto it = by_id_.find(id);
    std::function<void()> fn = std::move(it->second.second);
    by_id_.erase(it);
    lock.unlock();
    fn();
    fn = nullptr;  // drop captured state outside the lock
    lock.lock();
  }
}

}  // namespace brelmoth::rt
