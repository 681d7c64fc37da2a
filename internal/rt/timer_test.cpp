// The timer thread: callbacks run when due, whatever order they were scheduled and cancelled in.
#include "internal/rt/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>

namespace brelmoth::rt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Long enough never to be reached while a test runs; only a failing test waits this long.
constexpr auto kNever = 1h;
constexpr auto kPatience = 30s;

TEST(TimerServiceTest, EarlierCallbackScheduledLaterRunsFirst) {
  TimerService timers;
  std::atomic<bool> late_ran{false};
  timers.Schedule(Clock::now() + kNever, [&] { late_ran = true; });
  std::promise<void> soon;
  timers.Schedule(Clock::now() + 1ms, [&] { soon.set_value(); });
  EXPECT_EQ(soon.get_future().wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(late_ran);
}

TEST(TimerServiceTest, CancellingTheEarliestLeavesTheNextDue) {
  TimerService timers;
  std::mutex mu;
  std::string ran;
  std::promise<void> done;
  const auto now = Clock::now();
  const uint64_t first = timers.Schedule(now + 50ms, [&] {
    std::lock_guard lock(mu);
    ran += "first ";
  });
  timers.Schedule(now + 100ms, [&] {
    std::lock_guard lock(mu);
    ran += "second";
    done.set_value();
  });
  timers.Cancel(first);
  timers.Cancel(first);  // again: nothing
  ASSERT_EQ(done.get_future().wait_for(kPatience), std::future_status::ready);
  std::lock_guard lock(mu);
  EXPECT_EQ(ran, "second");
}

TEST(TimerServiceTest, PastTimesRunAtOnce) {
  TimerService timers;
  std::atomic<int> ran{0};
  std::promise<void> done;
  const auto run = [&] {
    if (++ran == 3) done.set_value();
  };
  // The clock's zero among them: a time that would read as "disarm" to the kernel timer.
  timers.Schedule(TimerService::TimePoint{}, run);
  timers.Schedule(Clock::now() - 1s, run);
  timers.Schedule(Clock::now(), run);
  EXPECT_EQ(done.get_future().wait_for(kPatience), std::future_status::ready);
}

}  // namespace
}  // namespace brelmoth::rt
