/*
 * Runs a program under a forked supervisor and follows both over three channels: a report pipe for
 * start failures, a status pipe for the program's ID and wait status, and a control socket for
 * orders. Start opens them, forks, and stores the results under mu_ once the program runs. From
 * then on collectLocked turns status messages into exit_ and the pipe's end into supervisor_gone_,
 * which Close waits for before it reaps the supervisor.
 */
#include "internal/jobobject/subreaper.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace brelmoth::jobobject {
namespace {

using namespace std::chrono_literals;

void reap(int pid) {
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// A socket pair, since Terminate uses send with MSG_NOSIGNAL, which a pipe does not accept.
rt::Error makeControlSocket(rt::UniqueFd (&fds)[2]) {
  int raw[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, raw) < 0) {
    return rt::Wrap(rt::OsError(errno), "create a socket pair");
  }
  fds[0].Reset(raw[0]);
  fds[1].Reset(raw[1]);
  for (auto& fd : fds) {
    if (auto err = LiftAboveStdio(fd)) return err;
  }
  return {};
}

}  // namespace

SubreaperJob::~SubreaperJob() { (void)Close(); }

rt::Error SubreaperJob::Start(const Command& command) {
  {
    std::lock_guard lock(mu_);
    if (supervisor_ != 0) return rt::Error("the job object already has a process");
  }
  if (auto err = prepareStart()) return err;
  ExecPlan plan;
  if (auto err = PreparePlan(command, plan)) return err;
  rt::UniqueFd report[2];
  rt::UniqueFd status[2];
  rt::UniqueFd control[2];
  rt::Error err = MakePipe(report);
  if (!err) err = MakePipe(status, /*nonblocking_read=*/true);
  if (!err) err = makeControlSocket(control);
  if (err) return rt::Wrapf(err, "fork/exec {}", plan.path);

  int supervisor = ForkWithSignalsBlocked();
  if (supervisor < 0) return rt::Wrapf(rt::OsError(errno), "fork/exec {}", plan.path);
  if (supervisor == 0) {
    RunSupervisor(plan, report[1].Get(), control[1].Get(), status[1].Get());
  }
  // While the runner held these write ends, neither pipe could reach end of file, and
  // ReadStartReport would block after a successful exec.
  report[1].Reset();
  status[1].Reset();
  control[1].Reset();

  auto outcome = ReadStartReport(report[0].Get());
  if (!outcome || outcome->has_value()) {
    // Closing the control socket makes the supervisor kill whatever it has and exit.
    control[0].Reset();
    reap(supervisor);
    return outcome ? StartError(plan, **outcome) : outcome.error();
  }
  // The supervisor sent the program's ID before the program could exec.
  SupervisorMessage started{};
  ssize_t n;
  // The non-blocking read finds the message waiting: the report pipe ends only after the
  // supervisor closes its copy, which it does after sending. A supervisor that died early gives 0
  // bytes.
  do {
    n = ::read(status[0].Get(), &started, sizeof started);
  } while (n < 0 && errno == EINTR);
  if (n != sizeof started || started.kind != SupervisorMessage::kStarted || started.value <= 1) {
    control[0].Reset();
    reap(supervisor);
    return rt::Errorf("fork/exec {}: the supervisor ended before the program started", plan.path);
  }

  std::lock_guard lock(mu_);
  supervisor_ = supervisor;
  control_ = std::move(control[0]);
  status_ = std::move(status[0]);
  pid_ = started.value;
  return {};
}

void SubreaperJob::collectLocked() {
  for (;;) {
    SupervisorMessage m{};
    ssize_t n = ::read(status_.Get(), &m, sizeof m);
    if (n == sizeof m) {
      // Only the first exit counts. Wait status 256 becomes Code 1; status 9 becomes Code -1,
      // Signal 9.
      if (m.kind == SupervisorMessage::kExited && !exit_) exit_ = FromWaitStatus(m.value);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Empty, but the write end is still open: more may come.
    if (n < 0 && errno == EAGAIN) return;
    supervisor_gone_ = true;
    if (!exit_) {
      lost_ = rt::Errorf("the supervisor of process {} ended before reporting its exit", pid_);
    }
    return;
  }
}

rt::Error SubreaperJob::Terminate() {
  std::lock_guard lock(mu_);
  if (!control_.Valid()) return {};  // never started, or closed: nothing is left
  // EPIPE or ECONNRESET means the supervisor has already ended, which counts as success.
  if (::send(control_.Get(), "T", 1, MSG_NOSIGNAL) < 0 && errno != EPIPE && errno != ECONNRESET) {
    return rt::Wrap(rt::OsError(errno), "terminate the job");
  }
  return {};
}

rt::Error SubreaperJob::Close() {
  // Held throughout, so a concurrent second call waits and returns the first one's result instead
  // of reaping again.
  std::lock_guard close_lock(close_mu_);
  if (closed_) return close_err_;
  closed_ = true;

  int supervisor;
  {
    std::lock_guard lock(mu_);
    control_.Reset();  // the supervisor kills everything and exits
    supervisor = supervisor_;
  }
  if (supervisor == 0) return {};
  if (!waitFor([this] { return supervisor_gone_; }, kCloseLimit)) {
    close_err_ = rt::Errorf("the processes of job {} did not end", Pid());
    return close_err_;
  }
  reap(supervisor);
  return {};
}

int SubreaperJob::SupervisorPid() const {
  std::lock_guard lock(mu_);
  return supervisor_;
}

}  // namespace brelmoth::jobobject
