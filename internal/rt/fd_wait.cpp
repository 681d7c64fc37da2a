#include "internal/rt/fd_wait.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <vector>

namespace brelmoth::rt {
namespace {

// Waits of this many descriptors (the waiter's own included) need no allocation.
constexpr size_t kInlineFds = 8;

// poll's timeout for `until`: never early (rounded up), never past what an int holds.
int timeoutFor(std::optional<TimePoint> until) {
  if (!until) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
}

// Polls until one of `fds` is ready or `until` has passed; EINTR and a timeout cut short by
// the int limit poll again. Returns poll's count, or the system's error.
Result<int> pollUntil(std::span<pollfd> fds, std::optional<TimePoint> until) {
  for (;;) {
    const int n = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), timeoutFor(until));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(OsError(errno));
    if (n == 0 && until && Clock::now() < *until) continue;
    return n;
  }
}

void signal(int fd) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

}  // namespace

Result<FdWaiter> FdWaiter::Open(const Scope& scope) {
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.Valid()) return Fail(OsError(errno));
  return FdWaiter(std::move(wake), scope);
}

FdWaiter::FdWaiter(UniqueFd wake, const Scope& scope) : wake_(std::move(wake)) { Bind(scope); }

void FdWaiter::Bind(const Scope& scope) {
  on_done_.Reset();
  drain();
  scope_ = scope;
  on_done_ = scope_.OnDone([fd = wake_.Get()] { signal(fd); });
}

void FdWaiter::Wake() const { signal(wake_.Get()); }

void FdWaiter::drain() const {
  uint64_t count;
  [[maybe_unused]] ssize_t n = ::read(wake_.Get(), &count, sizeof count);
}

Error FdWaiter::Wait(std::span<pollfd> fds, std::optional<TimePoint> until) {
  if (scope_.Done()) {
    for (pollfd& p : fds) p.revents = 0;
    return scope_.Err();
  }
  pollfd inline_fds[kInlineFds];
  std::vector<pollfd> many;
  std::span<pollfd> all(inline_fds, fds.size() + 1);
  if (fds.size() + 1 > kInlineFds) {
    many.resize(fds.size() + 1);
    all = many;
  }
  std::copy(fds.begin(), fds.end(), all.begin());
  all.back() = pollfd{wake_.Get(), POLLIN, 0};
  Result<int> ready = pollUntil(all, until);
  for (size_t i = 0; i < fds.size(); ++i) fds[i].revents = ready ? all[i].revents : 0;
  if (!ready) return ready.error();
  if (all.back().revents != 0) drain();
  return scope_.Err();
}

Error WaitReady(const Scope& scope, std::span<pollfd> fds, std::optional<TimePoint> until) {
  if (scope.SameAs(Scope::Background())) {
    Result<int> ready = pollUntil(fds, until);
    if (ready) return {};
    for (pollfd& p : fds) p.revents = 0;
    return ready.error();
  }
  Result<FdWaiter> waiter = FdWaiter::Open(scope);
  if (!waiter) return waiter.error();
  return waiter->Wait(fds, until);
}

Result<bool> WaitReadable(int fd, const Scope& scope, std::optional<TimePoint> until) {
  pollfd p{fd, POLLIN, 0};
  if (Error err = WaitReady(scope, {&p, 1}, until)) return Fail(err);
  return p.revents != 0;
}

}  // namespace brelmoth::rt
