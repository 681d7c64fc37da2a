// The supervisor process of a SubreaperJob. It is a fork of the runner that never execs, so
// everything here is async-signal-safe: raw system calls, stack buffers, no allocation.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>

#include <cerrno>
#include <cstdint>

#include "internal/jobobject/subreaper.h"
#include "internal/jobobject/sys.h"

namespace brelmoth::jobobject {
namespace {

struct Supervisor {
  int self = 0;
  int program = 0;
  bool reported = false;
  int status_fd = -1;
  int signal_fd = -1;
};

void send(const Supervisor& s, SupervisorMessage::Kind kind, int32_t value) {
  SupervisorMessage m{kind, value};
  sys::write(s.status_fd, &m, sizeof m);
}

// Closes every descriptor above 2 except those in `keep`.
void closeAllExcept(int* keep, int n, int max_fd) {
  for (int i = 1; i < n; ++i) {  // insertion sort; n is tiny
    for (int j = i; j > 0 && keep[j - 1] > keep[j]; --j) {
      int t = keep[j];
      keep[j] = keep[j - 1];
      keep[j - 1] = t;
    }
  }
  unsigned low = 3;
  auto closeSpan = [max_fd](unsigned first, unsigned last) {
    if (first > last) return;
    if (sys::closeRange(first, last, 0) == 0) return;
    for (unsigned fd = first; fd <= last && fd < static_cast<unsigned>(max_fd); ++fd) {
      sys::close(static_cast<int>(fd));
    }
  };
  for (int i = 0; i < n; ++i) {
    if (keep[i] < static_cast<int>(low)) continue;
    closeSpan(low, static_cast<unsigned>(keep[i]) - 1);
    low = static_cast<unsigned>(keep[i]) + 1;
  }
  closeSpan(low, ~0U);
}

// The decimal number that is all of `name`, or 0.
int parsePid(const char* name) {
  int pid = 0;
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9' || pid > 100000000) return 0;
    pid = pid * 10 + (*p - '0');
  }
  return pid;
}

// The parent process ID of /proc/<name>, or -1.
int parentOf(int proc_fd, const char* name) {
  char path[32];
  int len = 0;
  for (const char* p = name; *p != '\0' && len < 20; ++p) path[len++] = *p;
  for (const char* p = "/stat"; *p != '\0'; ++p) path[len++] = *p;
  path[len] = '\0';
  int fd = sys::openat(proc_fd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[512];
  long n = sys::read(fd, buf, sizeof buf);
  sys::close(fd);
  if (n <= 0) return -1;
  // "pid (comm) state ppid ...": the command name may hold anything, so go past its last ")".
  long i = n - 1;
  while (i >= 0 && buf[i] != ')') --i;
  i += 4;  // ") S "
  if (i >= n) return -1;
  int ppid = 0;
  for (; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) ppid = ppid * 10 + (buf[i] - '0');
  return ppid;
}

// SIGKILL to every child; returns how many were found.
int killChildren(const Supervisor& s) {
  int proc = sys::openat(AT_FDCWD, "/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return 0;
  int found = 0;
  alignas(8) char buf[4096];
  for (;;) {
    long n = sys::getdents64(proc, buf, sizeof buf);
    if (n <= 0) break;
    // struct linux_dirent64: d_ino (8 bytes), d_off (8), d_reclen (2), d_type (1), d_name.
    for (long off = 0; off < n;) {
      uint16_t reclen;
      __builtin_memcpy(&reclen, buf + off + 16, sizeof reclen);
      const char* name = buf + off + 19;
      int pid = parsePid(name);
      if (pid > 1 && pid != s.self && parentOf(proc, name) == s.self) {
        sys::kill(pid, SIGKILL);
        ++found;
      }
      off += reclen;
    }
  }
  sys::close(proc);
  return found;
}

void noteExit(Supervisor& s, int pid, int status) {
  if (pid == s.program && !s.reported) {
    send(s, SupervisorMessage::kExited, status);
    s.reported = true;
  }
}

// Reaps every child that has ended; returns whether children remain.
bool reapEnded(Supervisor& s) {
  for (;;) {
    int status = 0;
    int pid = sys::wait4(-1, &status, WNOHANG);
    if (pid > 0) {
      noteExit(s, pid, status);
      continue;
    }
    if (pid < 0 && errno == EINTR) continue;
    return pid == 0;
  }
}

void drainSignals(const Supervisor& s) {
  char info[128];  // one signalfd_siginfo
  while (sys::read(s.signal_fd, info, sizeof info) > 0) {
  }
}

// Kills every descendant. A killed process's children come to us (we are their subreaper), so
// each round kills the next layer, until no child is left.
void killAll(Supervisor& s) {
  while (reapEnded(s)) {
    if (killChildren(s) == 0 && s.program > 1) {
      // /proc shows none of our children (not mounted, another namespace): the group at least.
      sys::kill(-s.program, SIGKILL);
    }
    struct pollfd p = {s.signal_fd, POLLIN, 0};
    struct timespec tick = {0, 100 * 1000 * 1000};
    sys::ppoll(&p, 1, &tick);
    drainSignals(s);
  }
}

}  // namespace

void RunSupervisor(const ExecPlan& plan, int report_fd, int control_fd, int status_fd) noexcept {
  Supervisor s;
  s.self = sys::getpid();
  s.status_fd = status_fd;
  // A session of its own, out of the runner's group; the subreaper flag makes every orphan
  // among the program's descendants ours.
  if (sys::setsid() < 0) FailStart(report_fd, Stage::kJoin, errno);
  if (sys::prctl(PR_SET_CHILD_SUBREAPER, 1) < 0) FailStart(report_fd, Stage::kJoin, errno);
  // The runner's handlers must never run here. Every signal stays blocked (as the fork left
  // them); child exits are read from a signalfd.
  for (int sig = 1; sig <= sys::kMaxSignal; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sys::resetSignal(sig);
  }
  const uint64_t child_signal = sys::sigbit(SIGCHLD);
  s.signal_fd = sys::signalfd(&child_signal, SFD_CLOEXEC | SFD_NONBLOCK);
  if (s.signal_fd < 0) FailStart(report_fd, Stage::kJoin, errno);

  int keep[] = {report_fd,     control_fd,    status_fd,    s.signal_fd,
                plan.stdio[0], plan.stdio[1], plan.stdio[2]};
  closeAllExcept(keep, sizeof keep / sizeof keep[0], plan.max_fd);

  s.program = sys::forkRaw();
  if (s.program < 0) FailStart(report_fd, Stage::kFork, errno);
  if (s.program == 0) ExecChild(plan, report_fd, -1);
  send(s, SupervisorMessage::kStarted, s.program);

  // Hold nothing of the program's: its output pipes must close when it and its descendants do.
  sys::close(report_fd);
  int null_fd = sys::openat(AT_FDCWD, "/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd : plan.stdio) {
    if (fd > 2) sys::close(fd);
  }
  if (null_fd >= 0) {
    for (int fd = 0; fd < 3; ++fd) {
      if (fd != null_fd) sys::dup3(null_fd, fd);
    }
    if (null_fd > 2) sys::close(null_fd);
  }

  struct pollfd fds[2] = {{control_fd, POLLIN, 0}, {s.signal_fd, POLLIN, 0}};
  for (;;) {
    if (sys::ppoll(fds, 2, nullptr) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) {
      drainSignals(s);
      reapEnded(s);
    }
    if (fds[0].revents != 0) {
      char command[16];
      long n = sys::read(control_fd, command, sizeof command);
      if (n > 0) {
        killAll(s);  // the only command: terminate
        continue;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      break;  // closed: the Job was closed or the runner is gone
    }
  }
  killAll(s);
  sys::exit(0);
}

}  // namespace brelmoth::jobobject
