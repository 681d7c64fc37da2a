/*
 * Runs FdWaiter and its one-wait forms against real pipes, where a byte in the pipe makes a
 * descriptor ready and an empty pipe keeps it quiet. Scopes, Wake calls and `until` times then end
 * the waits, and the tests check the returned error, the revents and the clock. Cases that loop
 * over the background scope and a child of it cover a scope that never ends and one that can.
 */
#include "internal/rt/fd_wait.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <thread>
#include <vector>

#include "internal/rt/task_group.h"

namespace brelmoth::rt {
namespace {

using namespace std::chrono_literals;

// The write end stays open as long as the struct does, so an empty pipe reports no hang-up and
// stays quiet.
struct Pipe {
  Pipe() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    read.Reset(ends[0]);
    write.Reset(ends[1]);
  }
  // The byte stays in the pipe until it is read, since poll takes nothing out, so one Put serves
  // several waits.
  void Put() const { ASSERT_EQ(::write(write.Get(), "x", 1), 1); }
  UniqueFd read, write;
};

FdWaiter openWaiter(const Scope& scope) {
  Result<FdWaiter> waiter = FdWaiter::Open(scope);
  EXPECT_TRUE(waiter.has_value());
  return std::move(*waiter);
}

TEST(FdWaiterTest, ReturnsWhenADescriptorIsReady) {
  Pipe quiet, busy;
  busy.Put();
  std::array<pollfd, 2> fds = {pollfd{quiet.read.Get(), POLLIN, 0},
                               pollfd{busy.read.Get(), POLLIN, 0}};
  for (const Scope& scope : {Scope::Background(), Scope::Background().Child()}) {
    FdWaiter waiter = openWaiter(scope);
    EXPECT_FALSE(waiter.Wait(fds));
    EXPECT_EQ(fds[0].revents, 0);
    EXPECT_EQ(fds[1].revents, POLLIN);
    // Cleared so that the next check sees what WaitReady set, not what the first wait left.
    fds[1].revents = 0;
    EXPECT_FALSE(WaitReady(scope, fds));
    EXPECT_EQ(fds[1].revents, POLLIN);
  }
  busy.write.Reset();  // the end of the input counts as readable too
  char c;
  // Takes the byte put above, so that only the end of the input is left to make the descriptor
  // ready.
  ASSERT_EQ(::read(busy.read.Get(), &c, 1), 1);
  Result<bool> ended_input = WaitReadable(busy.read.Get(), Scope::Background().Child());
  ASSERT_TRUE(ended_input.has_value());
  EXPECT_TRUE(*ended_input);
}

TEST(FdWaiterTest, EndsWithTheScope) {
  Pipe quiet;
  pollfd p{quiet.read.Get(), POLLIN, 0};
  Scope scope = Scope::Background().Child();
  TaskGroup tasks;
  tasks.Spawn([scope] {
    std::this_thread::sleep_for(10ms);
    scope.Cancel(Error("stopping"));
  });
  // Matches ErrCanceled although Cancel was given an error of its own.
  EXPECT_TRUE(Is(WaitReady(scope, {&p, 1}), ErrCanceled));
  EXPECT_EQ(p.revents, 0);
  EXPECT_TRUE(Is(WaitReady(Scope::Background().WithTimeout(10ms), {&p, 1}), ErrDeadlineExceeded));

  // An ended scope wins over a ready descriptor, and nothing is polled.
  quiet.Put();
  // A stale value, so that the zero below shows that Wait cleared it and did not poll the full
  // pipe.
  p.revents = POLLIN;
  FdWaiter ended = openWaiter(scope);
  EXPECT_TRUE(Is(ended.Wait({&p, 1}), ErrCanceled));
  EXPECT_EQ(p.revents, 0);
}

TEST(FdWaiterTest, UntilPassesWithNothingReady) {
  Pipe quiet;
  pollfd p{quiet.read.Get(), POLLIN, 0};
  for (const Scope& scope : {Scope::Background(), Scope::Background().Child()}) {
    const TimePoint until = Clock::now() + 20ms;
    EXPECT_FALSE(WaitReady(scope, {&p, 1}, until));
    EXPECT_GE(Clock::now(), until) << "never returns before `until`";
    EXPECT_EQ(p.revents, 0);
  }
  Result<bool> past = WaitReadable(quiet.read.Get(), Scope(), Clock::now() - 1s);
  ASSERT_TRUE(past.has_value());
  EXPECT_FALSE(*past);
}

TEST(FdWaiterTest, WakeEndsTheCurrentOrTheNextWait) {
  Pipe quiet;
  pollfd p{quiet.read.Get(), POLLIN, 0};
  FdWaiter waiter = openWaiter(Scope::Background());
  waiter.Wake();  // before the wait: not lost
  EXPECT_FALSE(waiter.Wait({&p, 1}));
  EXPECT_EQ(p.revents, 0);
  // Consumed: the next wait runs until `until`.
  const TimePoint until = Clock::now() + 10ms;
  EXPECT_FALSE(waiter.Wait({&p, 1}, until));
  EXPECT_GE(Clock::now(), until);

  TaskGroup tasks;
  tasks.Spawn([&waiter] {
    std::this_thread::sleep_for(10ms);
    waiter.Wake();
  });
  // Without `until`, only the Wake from the task can end this wait; a lost one would hang the
  // test.
  EXPECT_FALSE(waiter.Wait({&p, 1}));
}

TEST(FdWaiterTest, BindMovesToAnotherScope) {
  Pipe quiet;
  pollfd p{quiet.read.Get(), POLLIN, 0};
  Scope first = Scope::Background().Child();
  FdWaiter waiter = openWaiter(first);
  // Signals the waiter before Bind; if Bind kept that signal, the wait below would return before
  // `until`.
  first.Cancel();
  Scope second = Scope::Background().Child();
  waiter.Bind(second);
  // The first scope's signal is gone with it: only `until` ends this wait.
  const TimePoint until = Clock::now() + 10ms;
  EXPECT_FALSE(waiter.Wait({&p, 1}, until));
  EXPECT_GE(Clock::now(), until);
  second.Cancel();
  EXPECT_TRUE(Is(waiter.Wait({&p, 1}), ErrCanceled));
}

TEST(FdWaiterTest, WaitsOnMoreDescriptorsThanItKeepsInline) {
  std::vector<Pipe> pipes(12);
  pipes.back().Put();
  std::vector<pollfd> fds;
  for (const Pipe& pipe : pipes) fds.push_back({pipe.read.Get(), POLLIN, 0});
  fds.push_back({-1, POLLIN, 0});  // ignored
  EXPECT_FALSE(WaitReady(Scope::Background().Child(), fds));
  // With 13 entries this checks 0 to 10, the quiet pipes; 11 is the pipe with the byte and 12 the
  // ignored entry.
  for (size_t i = 0; i + 2 < fds.size(); ++i) EXPECT_EQ(fds[i].revents, 0) << i;
  EXPECT_EQ(fds[fds.size() - 2].revents, POLLIN);
}

}  // namespace
}  // namespace brelmoth::rt
