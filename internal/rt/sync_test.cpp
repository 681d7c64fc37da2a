// Events, WaitAny, semaphores, wait groups, queues and task groups, run under ThreadSanitizer.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/rt/event.h"
#include "internal/rt/queue.h"
#include "internal/rt/semaphore.h"
#include "internal/rt/task_group.h"
#include "internal/rt/wait_group.h"

namespace brelmoth::rt {
namespace {

using namespace std::chrono_literals;

// Cancels `scope` from another thread a little later, most likely while the caller waits; the
// wait under test must end either way.
std::jthread cancelLater(Scope scope, Error cause = {}) {
  // The closure holds its own copies, and the jthread joins when destroyed, so a test that keeps
  // it can't end before the cancel is done.
  return std::jthread([scope, cause] {
    std::this_thread::sleep_for(10ms);
    scope.Cancel(cause);
  });
}

TEST(EventTest, SetWakesEveryWaiterOnce) {
  Event ev;
  EXPECT_FALSE(ev.IsSet());
  std::atomic<int> woken{0};
  {
    TaskGroup tasks;
    for (int i = 0; i < 4; ++i) {
      tasks.Spawn([&] {
        if (!ev.Wait(Scope::Background())) woken++;
      });
    }
    // Tasks may start to wait before or after this; in both cases they must be let through. The
    // second Set must add nothing.
    ev.Set();
    ev.Set();
  }
  EXPECT_TRUE(ev.IsSet());
  EXPECT_EQ(woken.load(), 4);
}

TEST(EventTest, WaitEndsWithTheScope) {
  Event ev;
  const Error why("the runner is shutting down");
  Scope s = Scope::Background().Child();
  auto canceller = cancelLater(s, why);
  EXPECT_TRUE(Is(ev.Wait(s), ErrCanceled));
  EXPECT_TRUE(Is(ev.Wait(Scope::Background().WithTimeout(1ms)), ErrDeadlineExceeded));

  // Set and ended: the event wins.
  ev.Set();
  EXPECT_FALSE(ev.Wait(s));
}

TEST(WaitAnyTest, ReturnsTheScopeThatEnded) {
  Scope a = Scope::Background().Child();
  Scope b = Scope::Background().Child();
  auto canceller = cancelLater(b);
  // Index 0 never ends and index 1 is left running, so only b can end the wait.
  EXPECT_EQ(WaitAny({Scope::Background(), a, b}), 2u);
  EXPECT_FALSE(a.Done());

  EXPECT_EQ(WaitAny({a, Scope::Background().WithTimeout(5ms)}), 1u);
  a.Cancel();
  EXPECT_EQ(WaitAny({Scope::Background(), b, a}), 1u) << "lowest index among those ended";
}

TEST(SemaphoreTest, LimitsPlacesAndHandsReleasedOnesToWaiters) {
  Semaphore sem(2);
  auto a = sem.TryAcquire();
  auto b = sem.Acquire(Scope::Background());
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(sem.TryAcquire());
  EXPECT_EQ(sem.InUse(), 2u);

  std::optional<Semaphore::Lease> got;
  std::jthread waiter([&] { got = std::move(*sem.Acquire(Scope::Background())); });
  while (sem.Waiters() == 0) std::this_thread::yield();
  a->Release();
  // in_use stays at 2 while the place changes hands, so this fails whether or not the waiter has
  // woken.
  EXPECT_FALSE(sem.TryAcquire()) << "the released place belongs to the waiter";
  waiter.join();
  ASSERT_TRUE(got && got->Held());
  EXPECT_EQ(sem.InUse(), 2u);
  got.reset();
  b->Release();
  EXPECT_EQ(sem.InUse(), 0u);
}

TEST(SemaphoreTest, AcquireEndsWithTheScope) {
  Semaphore sem(1);
  auto held = sem.TryAcquire();
  ASSERT_TRUE(held);

  Scope s = Scope::Background().Child();
  auto canceller = cancelLater(s);
  auto lease = sem.Acquire(s);
  ASSERT_FALSE(lease);
  EXPECT_TRUE(Is(lease.error(), ErrCanceled));

  auto timed = sem.Acquire(Scope::Background().WithTimeout(5ms));
  ASSERT_FALSE(timed);
  EXPECT_TRUE(Is(timed.error(), ErrDeadlineExceeded));

  // An ended scope takes no place, even a free one.
  held->Release();
  // s ended above, so Acquire fails before it looks at the free place.
  EXPECT_FALSE(sem.Acquire(s));
  EXPECT_EQ(sem.InUse(), 0u);
  EXPECT_TRUE(sem.TryAcquire());
}

TEST(SemaphoreTest, LeaseReleasesExactlyOnceOnEveryPath) {
  Semaphore sem(1);
  // A place counted twice would show as a second free place (or, counted down twice, as an
  // underflow), so after each path exactly one acquisition succeeds and the next fails.
  auto expectOneFree = [&](const char* path) {
    SCOPED_TRACE(path);
    EXPECT_EQ(sem.InUse(), 0u);
    auto first = sem.TryAcquire();
    EXPECT_TRUE(first);
    EXPECT_FALSE(sem.TryAcquire());
  };

  {  // destroyed on another thread
    auto lease = sem.TryAcquire();
    // The thread owns the closure and destroys it before join returns, so the place is back
    // without an explicit Release.
    std::jthread([l = std::move(*lease)] {}).join();
    lease.reset();  // the moved-from lease gives nothing back
  }
  expectOneFree("moved into a thread");

  {  // moved into a task group task that releases explicitly, then is destroyed
    TaskGroup tasks;
    auto lease = sem.TryAcquire();
    // Lease is move-only; the shared_ptr makes the closure copyable. Release empties the lease, so
    // its later destruction gives nothing back.
    tasks.Spawn([l = std::make_shared<Semaphore::Lease>(std::move(*lease))] { l->Release(); });
  }
  expectOneFree("released, then destroyed");

  {  // move-assigned over a held lease: the old place goes back
    Semaphore::Lease kept = std::move(*sem.TryAcquire());
    Semaphore::Lease other;
    other = std::move(kept);
    // Assigning an empty lease releases the held one; the line before released nothing, as other
    // was empty.
    other = Semaphore::Lease();
    EXPECT_FALSE(other.Held());
  }
  expectOneFree("move-assigned");

  {  // the lease outlives its semaphore
    auto owner = std::make_unique<Semaphore>(1);
    auto lease = owner->TryAcquire();
    // The lease holds the shared state, so its release at the closing brace still has a valid
    // mutex and count.
    owner.reset();
  }
}

TEST(SemaphoreTest, UnboundedWhenLimitIsZero) {
  Semaphore sem(0);
  std::vector<Semaphore::Lease> leases;
  for (int i = 0; i < 100; ++i) leases.push_back(std::move(*sem.Acquire(Scope::Background())));
  EXPECT_EQ(sem.InUse(), 100u);
  leases.clear();
  EXPECT_EQ(sem.InUse(), 0u);
}

TEST(SemaphoreTest, NeverMorePlacesThanTheLimitUnderContention) {
  Semaphore sem(3);
  std::atomic<int> inside{0}, most{0};
  {
    TaskGroup tasks;
    for (int t = 0; t < 8; ++t) {
      tasks.Spawn([&] {
        for (int i = 0; i < 200; ++i) {
          auto lease = sem.Acquire(Scope::Background());
          ASSERT_TRUE(lease);
          int now = ++inside;
          int seen = most.load();
          // A failed exchange reloads seen, so the loop ends once most is at least now, whoever
          // stored it.
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          // Comes before the lease is destroyed at the end of the pass; the next holder can't
          // raise inside first, so inside can't exceed the number of places held.
          --inside;
        }
      });
    }
  }
  EXPECT_LE(most.load(), 3);
  EXPECT_EQ(sem.InUse(), 0u);
}

TEST(WaitGroupTest, WaitsForEveryDone) {
  WaitGroup wg;
  std::atomic<int> done{0};
  // Declared after wg, so its destructor joins tasks still leaving Done() before wg is destroyed.
  TaskGroup tasks;
  // Counted before any task starts, or Wait could see 0 while tasks are still to come.
  wg.Add(5);
  for (int i = 0; i < 5; ++i) {
    tasks.Spawn([&] {
      done++;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(done.load(), 5);
  EXPECT_FALSE(wg.Wait(Scope::Background()));
}

TEST(WaitGroupTest, ScopeBoundedWaitGivesUp) {
  WaitGroup wg;
  wg.Add();
  Scope s = Scope::Background().Child();
  auto canceller = cancelLater(s);
  EXPECT_TRUE(Is(wg.Wait(s), ErrCanceled));
  EXPECT_TRUE(Is(wg.Wait(Scope::Background().WithTimeout(1ms)), ErrDeadlineExceeded));
  EXPECT_EQ(wg.Count(), 1);
  wg.Done();
  EXPECT_FALSE(wg.Wait(s)) << "a finished count wins over an ended scope";
}

TEST(QueueTest, FirstInFirstOutWithinCapacity) {
  Queue<std::string> q(2);
  // Push returns an Error, so false is success here, while TryPush returns true when it took the
  // value.
  EXPECT_FALSE(q.Push(Scope::Background(), "interrupt"));
  std::string second = "terminated";
  EXPECT_TRUE(q.TryPush(second));
  std::string third = "service stop";
  EXPECT_FALSE(q.TryPush(third));
  EXPECT_EQ(third, "service stop") << "a refused value is left as it was";
  EXPECT_EQ(*q.Pop(Scope::Background()), "interrupt");
  EXPECT_EQ(*q.TryPop(), "terminated");
  EXPECT_FALSE(q.TryPop());
}

TEST(QueueTest, WaitsEndWithTheScope) {
  Queue<int> q(1);
  Scope s = Scope::Background().Child();
  {
    auto canceller = cancelLater(s);
    auto r = q.Pop(s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrCanceled));
  }
  EXPECT_FALSE(q.Push(Scope::Background(), 1));
  // The one slot is taken, so this waits out its 5 ms; the value 2 must not be left in the queue.
  Error full = q.Push(Scope::Background().WithTimeout(5ms), 2);
  EXPECT_TRUE(Is(full, ErrDeadlineExceeded));
  EXPECT_EQ(q.Size(), 1u);
}

TEST(QueueTest, CloseWakesWaitersAndDrains) {
  Queue<int> q(1);
  EXPECT_FALSE(q.Push(Scope::Background(), 7));
  Error blocked;
  std::jthread pusher([&] { blocked = q.Push(Scope::Background(), 8); });
  // Makes it likely that the pusher is already waiting. The queue stays full until after the join,
  // so 8 can't get in either way.
  std::this_thread::sleep_for(10ms);
  q.Close();
  pusher.join();
  EXPECT_TRUE(Is(blocked, ErrQueueClosed));
  EXPECT_EQ(*q.Pop(Scope::Background()), 7);
  auto end = q.Pop(Scope::Background());
  ASSERT_FALSE(end);
  EXPECT_TRUE(Is(end.error(), ErrQueueClosed));
  // There is room again after the drain, so the refusal comes from the close.
  EXPECT_FALSE(q.TryPush(9));
}

TEST(QueueTest, NothingLostBetweenManyProducersAndConsumers) {
  Queue<int> q(4);
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  {
    TaskGroup consumers;
    for (int c = 0; c < 3; ++c) {
      consumers.Spawn([&] {
        // Waits that often give up with their own scope must not swallow wake-ups of others.
        while (true) {
          auto v = q.Pop(Scope::Background().WithTimeout(200us));
          if (!v) {
            // A timeout means try again; only a closed and drained queue ends the loop.
            if (Is(v.error(), ErrQueueClosed)) return;
            continue;
          }
          sum += *v;
          count++;
        }
      });
    }
    TaskGroup producers;
    for (int p = 0; p < 4; ++p) {
      producers.Spawn([&] {
        for (int i = 1; i <= 250; ++i) ASSERT_FALSE(q.Push(Scope::Background(), i));
      });
    }
    // Close must come after the last Push, which would otherwise fail with ErrQueueClosed. The
    // consumers then drain the rest and are joined at the closing brace.
    producers.Wait();
    q.Close();
  }
  EXPECT_EQ(count.load(), 1000);
  // Each producer sends 1 to 250, which sums to 31375, so four give 125500.
  EXPECT_EQ(sum.load(), 4 * (250 * 251 / 2));
}

TEST(TaskGroupTest, JoinsEveryTaskItStarted) {
  std::atomic<int> finished{0};
  auto shared = std::make_shared<int>(42);
  std::weak_ptr<int> watch = shared;
  {
    TaskGroup tasks;
    for (int i = 0; i < 20; ++i) {
      tasks.Spawn([&, shared] {
        std::this_thread::sleep_for(1ms);
        finished++;
      });
    }
    // Drops the test's own reference, so that watch expires only when the closures of all 20 tasks
    // are gone.
    shared.reset();
    // Tasks spawned by tasks belong to the group too.
    tasks.Spawn([&] { tasks.Spawn([&] { finished++; }); });
  }  // the destructor waits for all of them
  // The 20 tasks of the loop plus the nested one; the outer task doesn't count itself.
  EXPECT_EQ(finished.load(), 21);
  EXPECT_TRUE(watch.expired()) << "captured state is released before the group is done";
}

TEST(TaskGroupTest, WaitReapsAndCanGiveUp) {
  TaskGroup tasks;
  for (int round = 0; round < 50; ++round) tasks.Spawn([] {});
  tasks.Wait();
  EXPECT_EQ(tasks.Running(), 0u);

  // Declared after tasks, so it is destroyed first; the last Wait must see the task out before
  // that.
  Event release;
  tasks.Spawn([&] { (void)release.Wait(Scope::Background()); });
  EXPECT_EQ(tasks.Running(), 1u);
  EXPECT_TRUE(Is(tasks.Wait(Scope::Background().WithTimeout(5ms)), ErrDeadlineExceeded));
  release.Set();
  EXPECT_FALSE(tasks.Wait(Scope::Background()));
  EXPECT_EQ(tasks.Running(), 0u);
}

// The name the system shows for the calling thread.
std::string currentThreadName() {
  // Linux keeps at most 15 characters and a terminating NUL.
  char name[16] = "";
  EXPECT_EQ(::pthread_getname_np(::pthread_self(), name, sizeof name), 0);
  return name;
}

TEST(TaskGroupTest, NamesItsThreads) {
  std::string named, clipped, unnamed;
  const std::string spawner = currentThreadName();
  TaskGroup tasks;
  tasks.Spawn("job-request", [&] { named = currentThreadName(); });
  tasks.Spawn("a-name-longer-than-fifteen", [&] { clipped = currentThreadName(); });
  tasks.Spawn([&] { unnamed = currentThreadName(); });
  // The tasks write the strings, so they are read only after this.
  tasks.Wait();
  EXPECT_EQ(named, "job-request");
  EXPECT_EQ(clipped, "a-name-longer-t") << "clipped to what the system keeps, not refused";
  // A new Linux thread takes over the name of the thread that made it.
  EXPECT_EQ(unnamed, spawner);
}

}  // namespace
}  // namespace brelmoth::rt
