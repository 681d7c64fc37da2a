#include "internal/jobobject/job_base.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "internal/jobobject/spawn.h"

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
    if (auto err = WaitReadable(scope, {fd, settled_.Get()})) return rt::Fail(err);
  }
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
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - rt::Clock::now());
    if (left.count() <= 0) return false;
    // Only readyFd: what `done` waits for (process end, supervisor end) keeps it readable,
    // whereas settled_ may be readable long before `done` holds.
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000))) < 0 &&
        errno != EINTR) {
      return false;
    }
  }
}

}  // namespace brelmoth::jobobject
