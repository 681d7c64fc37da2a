/*
 * Checks the delay ranges, the interruptible wait and the stop conditions of the retry loop.
 * Random delays are tested against their bounds over many rounds, not against exact values. The
 * Retry tests count calls and compare the returned error with the attempt's own, using delays of a
 * few milliseconds or conditions that end the loop before a long wait.
 */
#include "internal/backoff/backoff.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace brelmoth::backoff {
namespace {

using namespace std::chrono_literals;

TEST(Backoff, DefaultSpreadsDoubleUpToTheMaximum) {
  for (int round = 0; round < 200; ++round) {
    Backoff b;
    // The bounds follow the defaults of 1 s and 60 s: 0.5-1 s, 1-2 s, and so on up to 16-32 s,
    // then 30-60 s from the seventh delay on.
    Duration low = 500ms, high = 1s;
    for (int i = 0; i < 10; ++i) {
      Duration d = b.Next();
      EXPECT_GE(d, low) << "attempt " << i;
      EXPECT_LE(d, high) << "attempt " << i;
      low = std::min<Duration>(low * 2, 30s);
      high = std::min<Duration>(high * 2, 60s);
    }
  }
}

TEST(Backoff, SpreadCoversTheWholeRange) {
  Backoff b;
  b.Initial = 1s;
  Duration least = 1s, most = 0s;
  for (int i = 0; i < 2000; ++i) {
    // Reset keeps each sample in the first range, 0.5 to 1 s. About a tenth of the samples fall
    // below 550 ms and a tenth above 950 ms, so 2000 draws practically cannot miss either end.
    b.Reset();
    Duration d = b.Next();
    least = std::min(least, d);
    most = std::max(most, d);
  }
  EXPECT_LT(least, 550ms);
  EXPECT_GT(most, 950ms);
}

TEST(Backoff, InitialAboveMaxAndNextAfter) {
  Backoff b;
  b.Initial = 2s;
  b.Max = 1s;
  for (int i = 0; i < 50; ++i) {
    Duration d = b.Next();
    EXPECT_GE(d, 500ms);
    EXPECT_LE(d, 1s);
  }
  Backoff c;
  // The first Next() gives at most 1 s, so the 120 s floor wins.
  EXPECT_EQ(c.NextAfter(120s), 120s);
  // The attempt still counted: the next delay comes from the doubled range.
  Duration d = c.Next();
  EXPECT_GE(d, 1s);
  EXPECT_LE(d, 2s);
  // Huge attempt counts and a tiny Initial never overflow.
  Backoff tiny;
  tiny.Initial = Duration(1);
  tiny.Max = Duration::max();
  // Doubling from 1 ns reaches the largest Duration after some 63 steps; the remaining rounds run
  // at that ceiling, where an overflow would show as a negative delay.
  for (int i = 0; i < 200; ++i) EXPECT_GT(tiny.Next(), Duration::zero());
}

TEST(Jitter, Spreads) {
  for (int i = 0; i < 500; ++i) {
    Duration d = Jitter(3s, 0.2);
    EXPECT_GE(d, 2400ms);
    EXPECT_LE(d, 3600ms);
  }
  EXPECT_EQ(Jitter(3s, 0), 3s);
  EXPECT_EQ(Jitter(3s, -1), 3s);
  EXPECT_EQ(Jitter(-3s, 0.2), -3s);
  EXPECT_EQ(Jitter(Duration(2), 0.2), Duration(2));  // spread truncates to 0 ns
  // Half of the maximum added on top would overflow; the saturating sum keeps the result positive.
  EXPECT_GT(Jitter(Duration::max(), 0.5), Duration::zero());
}

TEST(Sleep, EndsWithTheScope) {
  rt::Scope live;
  EXPECT_FALSE(backoff::Sleep(live, 0s));
  EXPECT_FALSE(backoff::Sleep(live, 1ms));
  rt::Scope ended = live.Child();
  ended.Cancel();
  // Even with nothing to wait for, an ended scope is reported.
  EXPECT_TRUE(rt::Is(backoff::Sleep(ended, 0s), rt::ErrCanceled));
  rt::Scope waiting = live.Child();
  // The cancel may land before or during the wait; both must end it with ErrCanceled long before
  // 600 s.
  std::thread canceller([&] { waiting.Cancel(); });
  auto start = rt::Clock::now();
  EXPECT_TRUE(rt::Is(backoff::Sleep(waiting, 600s), rt::ErrCanceled));
  EXPECT_LT(rt::Clock::now() - start, 60s);
  canceller.join();
}

// A classifier that allows every retry and asks for at least `least` before it.
auto always(Duration least = {}) {
  return [least](const rt::Error&) { return std::pair<bool, Duration>{true, least}; };
}

TEST(Retry, StopsAtTheAttemptLimitWithTheLastError) {
  // The fourth error is a spare: one attempt too many would return it and fail the identity check
  // below instead of reading past the vector.
  std::vector<rt::Error> errors = {rt::Error("one"), rt::Error("two"), rt::Error("three"),
                                   rt::Error("four")};
  int calls = 0;
  auto start = rt::Clock::now();
  rt::Error err = Retry(rt::Scope(), 1ms, 2ms, 3, {}, always(), [&](int n) {
    EXPECT_EQ(n, calls + 1);
    return errors[calls++];
  });
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(err.SameAs(errors[2]));
  EXPECT_LT(rt::Clock::now() - start, 10s);
}

TEST(Retry, SucceedsAfterFailures) {
  int calls = 0;
  // A max_attempts of 0 sets no limit, so only the success on the fourth call ends the loop.
  rt::Error err = Retry(rt::Scope(), 1ms, 1ms, 0, {}, always(),
                        [&](int) { return ++calls < 4 ? rt::Error("again") : rt::Error(); });
  EXPECT_FALSE(err);
  EXPECT_EQ(calls, 4);
}

TEST(Retry, ClassifierRefusal) {
  int calls = 0;
  rt::Error first("fatal");
  rt::Error err = Retry(
      rt::Scope(), 1ms, 1ms, 0, {},
      [](const rt::Error&) {
        return std::pair<bool, Duration>{false, {}};
      },
      [&](int) {
        ++calls;
        return first;
      });
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(err.SameAs(first));
}

TEST(Retry, ScopeEndingDuringTheWaitReturnsTheAttemptsError) {
  rt::Scope scope = rt::Scope().Child();
  rt::Error attempt_error("attempt failed");
  int calls = 0;
  rt::Error err = Retry(scope, 600s, 600s, 0, {}, always(), [&](int) {
    ++calls;
    // Cancelling inside the attempt means the 600 s delay must not be waited out, and the caller
    // still gets the attempt's error, not the scope's.
    scope.Cancel();
    return attempt_error;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(err.SameAs(attempt_error));
}

TEST(Retry, ElapsedLimitShorterThanTheLeastDelay) {
  int calls = 0;
  auto start = rt::Clock::now();
  // The 10 s floor already passes the 5 s limit, so Retry gives up before waiting at all.
  rt::Error err = Retry(rt::Scope(), 1ms, 1ms, 0, 5s, always(10s), [&](int) {
    ++calls;
    return rt::Error("busy");
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(err.Message(), "busy");
  EXPECT_LT(rt::Clock::now() - start, 5s);
}

}  // namespace
}  // namespace brelmoth::backoff
