/*
 * Turns SIGINT and SIGTERM into names on a queue by way of a pipe. Start opens the pipe and the
 * waiter, publishes the write end in handlerFd, starts the forwarder thread and only then installs
 * the handlers. Stop restores the handlers, closes the write end, cancels the scope and joins the
 * thread.
 */
#include "cmd/brelmoth-code-runner/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace brelmoth::cli {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};

// The write end of the running watcher's pipe, for the handler; -1 when none.
std::atomic<int> handlerFd{-1};
// Filled by Start and put back by Stop, index for index with kSignals, so both arrays must keep
// the same length.
struct sigaction previous[2];

void onSignal(int sig) {
  // The handler can interrupt code between a failed call and its look at errno, which write may
  // overwrite.
  const int saved = errno;
  const int fd = handlerFd.load();
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);  // a full pipe drops it
  }
  errno = saved;
}

rt::Result<std::pair<rt::UniqueFd, rt::UniqueFd>> makePipe(int flags) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | flags) != 0) return rt::Fail(rt::OsError(errno));
  return std::pair(rt::UniqueFd(fds[0]), rt::UniqueFd(fds[1]));
}

}  // namespace

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal " + std::to_string(sig);
  }
}

rt::Result<std::unique_ptr<SignalWatcher>> SignalWatcher::Start(rt::Queue<std::string>& names) {
  // Non-blocking at both ends: the handler cannot hang on a full pipe, and forward's read loop
  // ends once the pipe is drained.
  auto signal_pipe = makePipe(O_NONBLOCK);
  if (!signal_pipe) return rt::Fail(signal_pipe.error());
  const rt::Scope stop = rt::Scope::Background().Child();
  auto waiter = rt::FdWaiter::Open(stop);
  if (!waiter) return rt::Fail(waiter.error());
  // Release gives up ownership, so from here the descriptor is closed by Stop through handlerFd.
  handlerFd.store(signal_pipe->second.Release());
  std::unique_ptr<SignalWatcher> watcher(
      new SignalWatcher(names, std::move(signal_pipe->first), stop, std::move(*waiter)));
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &action, &previous[i]);
  return watcher;
}

SignalWatcher::SignalWatcher(rt::Queue<std::string>& names, rt::UniqueFd read, rt::Scope stop,
                             rt::FdWaiter waiter)
    : names_(names), read_(std::move(read)), stop_(std::move(stop)), waiter_(std::move(waiter)) {
  forwarder_.Spawn("signals", [this] { forward(); });
}

SignalWatcher::~SignalWatcher() { Stop(); }

void SignalWatcher::Stop() {
  if (stopped_) return;
  stopped_ = true;
  for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &previous[i], nullptr);
  const int fd = handlerFd.exchange(-1);
  if (fd >= 0) ::close(fd);
  stop_.Cancel();
  forwarder_.Wait();
}

void SignalWatcher::forward() {
  while (true) {
    pollfd signals = {read_.Get(), POLLIN, 0};
    if (waiter_.Wait({&signals, 1})) return;
    unsigned char sig = 0;
    // One byte is one signal, so several that arrived before the wake-up are all forwarded: byte
    // 15 becomes "terminated".
    while (::read(read_.Get(), &sig, 1) == 1) {
      std::string name = SignalName(sig);
      (void)names_.TryPush(name);
    }
  }
}

}  // namespace brelmoth::cli
