/*
 * Exercises scopes through trees of parents, children and deadlines, and through races between
 * threads. Causes are compared by identity with SameAs, while kinds are compared with Is. The
 * Cancel call that ends a scope runs its callbacks on the calling thread before it returns, so
 * single-threaded tests check children right after it. The threaded tests repeat their rounds to
 * meet different orders of events.
 */
#include "internal/rt/scope.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace brelmoth::rt {
namespace {

using namespace std::chrono_literals;

TEST(ScopeTest, ParentCauseReachesEveryChildAndFirstCauseWins) {
  Scope root = Scope::Background().Child();
  Scope a = root.Child();
  Scope b = a.Child();
  Scope c = root.WithTimeout(1h);
  const Error why("the runner is shutting down");
  root.Cancel(why);
  root.Cancel(Error("later"));
  for (const Scope& s : {root, a, b, c}) {
    EXPECT_TRUE(s.Done());
    EXPECT_TRUE(Is(s.Err(), ErrCanceled));
    EXPECT_TRUE(s.Cause().SameAs(why));
  }
}

TEST(ScopeTest, CanceledAndDeadlineExceededAreToldApart) {
  const Error timeout("the job timeout was reached");
  Scope job = Scope::Background().WithTimeout(20ms, timeout);
  Scope step = job.Child();
  // Only job has a timer; step ends when the timer's end() runs the callback that links the two.
  step.Wait();
  EXPECT_TRUE(Is(step.Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(step.Cause().SameAs(timeout));

  Scope other = Scope::Background().Child();
  other.Cancel();
  EXPECT_TRUE(Is(other.Err(), ErrCanceled));
  EXPECT_TRUE(Is(other.Cause(), ErrCanceled));
}

TEST(ScopeTest, ChildCancelDoesNotReachParent) {
  Scope parent = Scope::Background().Child();
  Scope child = parent.Child();
  child.Cancel();
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(Scope::Background().Done());
}

TEST(ScopeTest, SleepEndsAtOnceWhenScopeEnds) {
  Scope s = Scope::Background().Child();
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    s.Cancel();
  });
  auto start = Clock::now();
  Error e = Sleep(s, 1h);
  canceller.join();
  EXPECT_TRUE(Is(e, ErrCanceled));
  // Far below the hour asked for but far above the 20 ms needed, so a slow machine doesn't fail
  // the test.
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_FALSE(Sleep(Scope::Background(), 1ms));
}

TEST(ScopeTest, CallbacksRunOnceAndUnregister) {
  Scope s = Scope::Background().Child();
  std::atomic<int> runs{0};
  auto kept = s.OnDone([&] { runs++; });
  {
    // Unregistered at the closing brace, before Cancel, so the count below is 1 and not 101.
    auto dropped = s.OnDone([&] { runs += 100; });
  }
  s.Cancel();
  s.Cancel();
  EXPECT_EQ(runs.load(), 1);
  auto late = s.OnDone([&] { runs++; });  // already ended: runs at once
  EXPECT_EQ(runs.load(), 2);
}

TEST(ScopeTest, ConcurrentCancelAndRegistration) {
  for (int round = 0; round < 50; ++round) {
    Scope root = Scope::Background().Child();
    std::atomic<int> runs{0};
    std::vector<Scope::Callback> handles(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        Scope child = root.Child();
        // Each thread writes its own element of a vector sized beforehand. It may register before
        // or after its scope ends; in the first case the callback runs from root.Cancel, in the
        // second at once on this thread.
        handles[i] = child.OnDone([&] { runs++; });
        child.Wait();
      });
    }
    root.Cancel();
    for (auto& t : threads) t.join();
    // A callback still registered when its scope ends runs exactly once, even when the scope
    // that carried it is gone by then.
    handles.clear();
    EXPECT_EQ(runs.load(), 4);
  }
}

TEST(ScopeTest, FirstCauseWinsAmongConcurrentCancels) {
  for (int round = 0; round < 50; ++round) {
    Scope root = Scope::Background().Child();
    Scope child = root.Child();
    std::vector<Error> causes;
    for (int i = 0; i < 4; ++i) causes.emplace_back(fmt::format("cause {}", i));
    {
      // The joins at the closing brace matter: a Cancel that lost may return early, but the winner
      // ends the child before its thread exits.
      std::vector<std::jthread> threads;
      for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { root.Cancel(causes[i]); });
    }
    Error won = root.Cause();
    int matches = 0;
    for (const Error& c : causes) matches += won.SameAs(c);
    EXPECT_EQ(matches, 1);
    EXPECT_TRUE(child.Cause().SameAs(won));
  }
}

TEST(ScopeTest, DeadlinesComeFromTheEarliestAncestor) {
  const Error timeout("the job timeout was reached");
  Scope job = Scope::Background().WithTimeout(1h, timeout);
  // Two hours is past the parent's one, so no timer is made and the inherited deadline stays.
  Scope later = job.WithTimeout(2h);
  EXPECT_EQ(later.Deadline(), job.Deadline());
  Scope sooner = job.WithTimeout(1ms);
  EXPECT_LT(*sooner.Deadline(), *job.Deadline());
  sooner.Wait();
  EXPECT_TRUE(Is(sooner.Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(Is(sooner.Cause(), ErrDeadlineExceeded));
  EXPECT_FALSE(job.Done());

  // A deadline already passed ends the scope at once; an endless one never does.
  Scope past = Scope::Background().WithDeadline(Clock::now() - 1s, timeout);
  EXPECT_TRUE(past.Done());
  EXPECT_TRUE(past.Cause().SameAs(timeout));
  // The deadline saturates at TimePoint::max() instead of overflowing.
  Scope endless = Scope::Background().WithTimeout(Duration::max());
  EXPECT_FALSE(endless.WaitFor(5ms));

  // A child of an ended scope is born ended, with the parent's kind and cause.
  Scope orphan = past.Child();
  EXPECT_TRUE(Is(orphan.Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(orphan.Cause().SameAs(timeout));
}

TEST(ScopeTest, DroppedScopesTakeTheirTimersAlong) {
  // Many short-lived scopes with far deadlines, dropped on several threads while others fire.
  std::atomic<int> fired{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          Scope far = Scope::Background().WithTimeout(1h);
          // A 0 ms timeout ends the scope inside WithTimeout, a 1 ms one usually from the timer
          // thread. 4 threads with 200 rounds give the 800 below.
          Scope near = far.WithTimeout(i % 2 ? 0ms : 1ms);
          if (near.WaitFor(1s)) fired++;
        }
      });
    }
  }
  EXPECT_EQ(fired.load(), 800);
}

TEST(ScopeTest, ResetWaitsForACallbackRunningElsewhere) {
  // The callback uses an object that dies right after Reset: a Reset that returned while the
  // callback still ran would be a use after free.
  for (int round = 0; round < 200; ++round) {
    Scope s = Scope::Background().Child();
    auto counter = std::make_unique<std::atomic<int>>(0);
    Scope::Callback handle = s.OnDone([&counter] {
      std::this_thread::yield();
      (*counter)++;
    });
    std::jthread canceller([s] { s.Cancel(); });
    // Reset either removes the callback before it starts, waits for it, or finds it finished. In
    // all three cases nothing touches counter afterwards.
    handle.Reset();
    counter.reset();
  }
}

}  // namespace
}  // namespace brelmoth::rt
