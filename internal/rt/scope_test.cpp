#include "internal/rt/scope.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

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
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_FALSE(Sleep(Scope::Background(), 1ms));
}

TEST(ScopeTest, CallbacksRunOnceAndUnregister) {
  Scope s = Scope::Background().Child();
  std::atomic<int> runs{0};
  auto kept = s.OnDone([&] { runs++; });
  {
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

}  // namespace
}  // namespace brelmoth::rt
