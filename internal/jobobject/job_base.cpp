#include "internal/jobobject/job_base.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "internal/jobobject/spawn.h"
#include "internal/rt/fd_wait.h"

namespace brelmoth::jobobject {

const rt::Error ErrNotStarted("the process has not started");

rt::Result<ExitStatus> JobBase::Wait(const rt::Scope& scope) {
  for (;;) {
    int fd;
    {
      std::lock_guard lock(mu_);
      if (pid_ == 0) return rt::Fail(ErrNotStarted);
      if (!exit_ && !lost_) updateLocked();
      if (exit_) return *exit_;
      if (lost_) return rt::Fail(lost_);
      fd = readyFd();
    }
    if (auto err = waitReadable(scope, fd)) return rt::Fail(err);
  }
}

// Blocks until `fd` or settled_ is readable (or hung up), else gives scope.Err().
rt::Error JobBase::waitReadable(const rt::Scope& scope, int fd) {
  if (scope.Done()) return scope.Err();
  rt::Result<rt::FdWaiter> waiter = rt::FdWaiter::Open(scope);
  if (!waiter) return rt::Wrap(waiter.error(), "create an event descriptor");
  pollfd fds[2] = {{fd, POLLIN, 0}, {settled_.Get(), POLLIN, 0}};
  rt::Error err = waiter->Wait(fds);
  if (fds[0].revents != 0 || fds[1].revents != 0) return {};
  return scope.Done() ? scope.Err() : rt::Wrap(err, "poll");
}

rt::Error JobBase::Interrupt() {
  int group = Pid();
  // A group ID of 0 would mean our own group, 1 (with -1) every process we may signal.
  if (group <= 1) return ErrNotStarted;
  if (::kill(-group, SIGTERM) < 0) {
    return rt::Wrapf(rt::OsError(errno), "interrupt process group {}", group);
  }
  return {};
}

rt::Error JobBase::prepareStart() {
  if (settled_.Valid()) return {};
  settled_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!settled_.Valid()) return rt::Wrap(rt::OsError(errno), "create an event descriptor");
  return {};
}

void JobBase::updateLocked() {
  collectLocked();
  if (exit_ || lost_) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(settled_.Get(), &one, sizeof one);
  }
}

int JobBase::Pid() const {
  std::lock_guard lock(mu_);
  return pid_;
}

bool JobBase::waitFor(const std::function<bool()>& done, rt::Duration limit) {
  const auto deadline = rt::Clock::now() + limit;
  for (;;) {
    int fd;
    {
      std::lock_guard lock(mu_);
      if (!done()) updateLocked();
      if (done()) return true;
      fd = readyFd();
    }
    const rt::TimePoint now = rt::Clock::now();
    if (now >= deadline) return false;
    // Only readyFd: what `done` waits for (process end, supervisor end) keeps it readable,
    // whereas settled_ may be readable long before `done` holds.
    if (!rt::WaitReadable(fd, rt::Scope(), std::min(deadline, now + std::chrono::seconds(1)))) {
      return false;
    }
  }
}

}  // namespace brelmoth::jobobject
