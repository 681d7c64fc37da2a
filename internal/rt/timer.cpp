/*
 * Runs callbacks on one thread that sleeps on a timer descriptor. Two maps change together under
 * mu_: by_time_ orders ids by due time, and by_id_ holds each callback with its time, so that
 * Cancel can find the matching by_time_ entry. Schedule and Cancel re-arm the descriptor when the
 * earliest entry changes; loop() takes out due entries, runs them unlocked and re-arms for what is
 * left.
 */
#include "internal/rt/timer.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace brelmoth::rt {

namespace {

int checked(int fd, const char* what) {
  if (fd < 0) throw std::system_error(errno, std::generic_category(), what);
  return fd;
}

FdWaiter checkedWaiter() {
  Result<FdWaiter> waiter = FdWaiter::Open();
  if (!waiter) {
    throw std::system_error(errno, std::generic_category(), "create an event descriptor");
  }
  return std::move(*waiter);
}

}  // namespace

TimerService::TimerService()
    : timer_fd_(checked(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK),
                        "create the timer descriptor")),
      waiter_(checkedWaiter()) {
  thread_.Spawn("timer", [this] { loop(); });
}

TimerService::~TimerService() {
  // Set before the wake, so that the woken thread sees it and returns; Wait then joins it while
  // the members it uses still exist.
  stopping_ = true;
  waiter_.Wake();
  thread_.Wait();
}

TimerService& TimerService::Default() {
  static TimerService service;
  return service;
}

uint64_t TimerService::Schedule(TimePoint when, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  const uint64_t id = next_id_++;
  by_time_.emplace(when, id);
  by_id_.emplace(id, std::make_pair(when, std::move(fn)));
  // Equal times keep insertion order, so a new id comes first only if it is earlier than every
  // other; otherwise the armed time still holds.
  if (by_time_.begin()->second == id) armLocked();
  return id;
}

void TimerService::Cancel(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return;
  // Callbacks may share a due time, so the id picks the right one among them.
  auto [first, last] = by_time_.equal_range(it->second.first);
  for (auto t = first; t != last; ++t) {
    if (t->second == id) {
      const bool earliest = t == by_time_.begin();
      by_time_.erase(t);
      // Re-armed for the next one, so that the thread does not wake for nothing.
      if (earliest) armLocked();
      break;
    }
  }
  by_id_.erase(it);
}

void TimerService::armLocked() {
  struct itimerspec spec {};
  if (!by_time_.empty()) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        by_time_.begin()->first.time_since_epoch())
                        .count();
    // A zero time would disarm the timer; anything already past fires at once.
    const int64_t at = ns > 0 ? ns : 1;
    // For example, 1,500,000,000 ns becomes 1 s and 500,000,000 ns.
    spec.it_value.tv_sec = static_cast<time_t>(at / 1'000'000'000);
    spec.it_value.tv_nsec = static_cast<long>(at % 1'000'000'000);
  }
  ::timerfd_settime(timer_fd_.Get(), TFD_TIMER_ABSTIME, &spec, nullptr);
}

void TimerService::loop() {
  for (;;) {
    pollfd timer = {timer_fd_.Get(), POLLIN, 0};
    (void)waiter_.Wait({&timer, 1});  // a failed poll is tried again
    if (stopping_) return;
    if (timer.revents == 0) continue;
    uint64_t expirations;
    // Reading clears the expiry, without which the next poll would return at once. The descriptor
    // is non-blocking, so a re-arm just before this cannot make the read hang.
    [[maybe_unused]] ssize_t n = ::read(timer_fd_.Get(), &expirations, sizeof expirations);

    std::unique_lock lock(mu_);
    while (!by_time_.empty() && by_time_.begin()->first <= std::chrono::steady_clock::now()) {
      auto next = by_time_.begin();
      const uint64_t id = next->second;
      by_time_.erase(next);
      auto it = by_id_.find(id);
      std::function<void()> fn = std::move(it->second.second);
      by_id_.erase(it);
      // Released so that a callback can itself call Schedule or Cancel; the loop therefore looks
      // up the earliest entry afresh each turn.
      lock.unlock();
      fn();
      fn = nullptr;  // drop captured state outside the lock
      lock.lock();
    }
    armLocked();
  }
}

}  // namespace brelmoth::rt
