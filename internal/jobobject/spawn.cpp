#include "internal/jobobject/spawn.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/jobobject/sys.h"
#include "internal/rt/quote.h"

#if defined(__x86_64__)
// The child's first instructions run on its own stack: it calls fn(arg) and exits with the
// result, so it never returns through the caller's frames (they live on the caller's stack).
// r8 and r9 carry fn and arg across the system call, which keeps them in both processes.
asm(R"(
  .text
  .p2align 4
  .globl brelmoth_clone3_run
  .hidden brelmoth_clone3_run
  .type brelmoth_clone3_run, @function
brelmoth_clone3_run:
  .cfi_startproc
  movq %rdx, %r8
  movq %rcx, %r9
  movl $435, %eax
  syscall
  testq %rax, %rax
  jz 1f
  ret
1:
  .cfi_undefined rip
  xorl %ebp, %ebp
  movq %r9, %rdi
  call *%r8
  movl %eax, %edi
  movl $231, %eax
  syscall
  hlt
  .cfi_endproc
  .size brelmoth_clone3_run, .-brelmoth_clone3_run
)");
#endif

namespace brelmoth::jobobject {
namespace {

// Enough for any sane limit; a process that allows more descriptors gets close_range anyway
// (every kernel since 5.11 has it).
constexpr long kMaxFdFallback = 65536;

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

rt::Error LiftAboveStdio(rt::UniqueFd& fd) {
  if (fd.Get() > 2) return {};
  int lifted = ::fcntl(fd.Get(), F_DUPFD_CLOEXEC, 3);
  if (lifted < 0) return rt::Wrap(rt::OsError(errno), "duplicate a descriptor");
  fd.Reset(lifted);
  return {};
}

rt::Error PreparePlan(const Command& command, ExecPlan& plan) {
  if (command.Path.empty()) return rt::Error("fork/exec: no program given");
  if (hasNul(command.Path)) {
    return rt::Errorf("fork/exec {}: invalid argument: NUL byte in the program path",
                      rt::Quote(command.Path));
  }
  auto path = LookPath(command.Path);
  if (!path) return path.error();
  plan.path = std::move(*path);

  if (hasNul(command.Dir)) {
    return rt::Errorf("fork/exec {}: invalid argument: NUL byte in the working directory",
                      plan.path);
  }
  plan.dir = command.Dir;

  plan.args = command.Args.empty() ? std::vector<std::string>{command.Path} : command.Args;
  for (const std::string& a : plan.args) {
    if (hasNul(a)) {
      return rt::Errorf("fork/exec {}: invalid argument: NUL byte in an argument", plan.path);
    }
  }
  for (const std::string& e : command.Env) {
    if (hasNul(e)) {
      return rt::Errorf("fork/exec {}: invalid argument: NUL byte in the environment", plan.path);
    }
  }
  plan.env = ChildEnviron(command.Env);

  plan.argv.clear();
  for (std::string& a : plan.args) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  plan.envp.clear();
  for (std::string& e : plan.env) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);

  const int wanted[3] = {command.Stdin, command.Stdout, command.Stderr};
  for (int i = 0; i < 3; ++i) {
    if (wanted[i] >= 0) {
      plan.stdio[i] = wanted[i];
      continue;
    }
    if (!plan.devnull.Valid()) {
      plan.devnull.Reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
      if (!plan.devnull.Valid()) return rt::PathError("open", "/dev/null", errno);
    }
    plan.stdio[i] = plan.devnull.Get();
  }

  struct rlimit lim {};
  plan.max_fd = kMaxFdFallback;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    plan.max_fd = static_cast<int>(std::min<rlim_t>(lim.rlim_cur, kMaxFdFallback));
  }
  return {};
}

namespace {

// Runs `start` (a fork of some kind) with every signal blocked in the calling thread; the
// parent's mask is restored, the child's stays fully blocked.
template <typename Start>
int withSignalsBlocked(Start start) {
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  int pid = start();
  if (pid != 0) {
    int saved = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
  }
  return pid;
}

}  // namespace

int ForkWithSignalsBlocked() {
  return withSignalsBlocked([] { return ::fork(); });
}

namespace {

// What the borrowing child runs; it never returns.
struct ChildStart {
  const ExecPlan* plan;
  int report_fd;
};

[[noreturn]] BRELMOTH_CHILD_CODE int childMain(void* arg) {
  const auto* start = static_cast<const ChildStart*>(arg);
  ExecChild(*start->plan, start->report_fd, -1);
}

// Ample for ExecChild, which only makes system calls; the first page stays unmapped, so an
// overflow faults instead of writing into the runner's memory.
constexpr size_t kChildStack = 64 * 1024;
constexpr size_t kGuard = 4096;

}  // namespace

int StartInCgroup(int cgroup_fd, int* pidfd, const ExecPlan& plan, int report_fd) {
  sys::CloneArgs args;
  args.flags = sys::kClonePidfd | sys::kCloneIntoCgroup;
  args.pidfd = reinterpret_cast<uint64_t>(pidfd);
  args.exit_signal = SIGCHLD;
  args.cgroup = static_cast<uint64_t>(cgroup_fd);
  if constexpr (sys::kCanBorrowMemory) {
    void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return -1;
    ::mprotect(stack, kGuard, PROT_NONE);
    args.flags |= sys::kCloneVm | sys::kCloneVfork;
    args.stack = reinterpret_cast<uint64_t>(stack);
    args.stack_size = kChildStack;
    ChildStart start{&plan, report_fd};
    int pid = withSignalsBlocked([&] { return sys::clone3Run(&args, childMain, &start); });
    int saved = errno;
    ::munmap(stack, kChildStack);
    errno = saved;
    return pid;
  }
  int pid = withSignalsBlocked([&args] { return sys::clone3(&args); });
  if (pid == 0) ExecChild(plan, report_fd, -1);
  return pid;
}

BRELMOTH_CHILD_CODE void FailStart(int report_fd, Stage stage, int err) noexcept {
  StartReport report{stage, err};
  sys::write(report_fd, &report, sizeof report);
  sys::exit(127);
}

BRELMOTH_CHILD_CODE void ExecChild(const ExecPlan& plan, int report_fd, int join_fd) noexcept {
  // Join first: nothing of the program, nor anything it starts, may run outside the Job.
  if (join_fd >= 0 && sys::write(join_fd, "0", 1) != 1) FailStart(report_fd, Stage::kJoin, errno);
  if (sys::setsid() < 0) FailStart(report_fd, Stage::kSession, errno);

  // Handlers do not survive exec, but ignored signals would; reset every one. Signals stay
  // blocked (as ForkWithSignalsBlocked left them) until just before exec.
  for (int sig = 1; sig <= sys::kMaxSignal; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sys::resetSignal(sig);
  }

  // A source descriptor may itself sit on 0 to 2; move those out of the way before dup3.
  int source[3];
  for (int i = 0; i < 3; ++i) {
    source[i] = plan.stdio[i];
    if (source[i] < 3) {
      source[i] = sys::fcntl(source[i], F_DUPFD_CLOEXEC, 3);
      if (source[i] < 0) FailStart(report_fd, Stage::kStdio, errno);
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (sys::dup3(source[i], i) < 0) FailStart(report_fd, Stage::kStdio, errno);
  }
  // Everything above 2 closes at exec; the report pipe stays usable until then.
  if (sys::closeRange(3, ~0U, CLOSE_RANGE_CLOEXEC) < 0) {
    for (int fd = 3; fd < plan.max_fd; ++fd) sys::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }

  if (!plan.dir.empty() && sys::chdir(plan.dir.c_str()) < 0) {
    FailStart(report_fd, Stage::kChdir, errno);
  }
  const uint64_t none = 0;
  sys::sigprocmask(SIG_SETMASK, &none, nullptr);
  sys::execve(plan.path.c_str(), plan.argv.data(), plan.envp.data());
  FailStart(report_fd, Stage::kExec, errno);
}

rt::Error MakePipe(rt::UniqueFd (&fds)[2], bool nonblocking_read) {
  int raw[2];
  if (::pipe2(raw, O_CLOEXEC) < 0) return rt::Wrap(rt::OsError(errno), "create a pipe");
  fds[0].Reset(raw[0]);
  fds[1].Reset(raw[1]);
  for (auto& fd : fds) {
    if (auto err = LiftAboveStdio(fd)) return err;
  }
  if (nonblocking_read && ::fcntl(fds[0].Get(), F_SETFL, O_NONBLOCK) < 0) {
    return rt::Wrap(rt::OsError(errno), "create a pipe");
  }
  return {};
}

rt::Result<std::optional<StartReport>> ReadStartReport(int fd) {
  StartReport report{};
  auto* bytes = reinterpret_cast<char*>(&report);
  size_t got = 0;
  while (got < sizeof report) {
    ssize_t n = ::read(fd, bytes + got, sizeof report - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return rt::Fail(rt::Wrap(rt::OsError(errno), "read the start report"));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == 0) return std::optional<StartReport>();
  if (got < sizeof report) return rt::Fail(rt::Error("read the start report: truncated"));
  return std::optional<StartReport>(report);
}

rt::Error StartError(const ExecPlan& plan, const StartReport& report) {
  rt::Error os = rt::OsError(report.err);
  switch (report.stage) {
    case Stage::kJoin:
      return rt::Error::WithCause(
          fmt::format("add {} to a job object: {}", plan.path, os.Message()), os);
    case Stage::kExec:
      return rt::PathError("fork/exec", plan.path, report.err);
    case Stage::kChdir:
      return rt::PathError("chdir", plan.dir, report.err);
    case Stage::kSession:
      return rt::Wrapf(os, "fork/exec {}: setsid", plan.path);
    case Stage::kStdio:
      return rt::Wrapf(os, "fork/exec {}: standard streams", plan.path);
    case Stage::kFork:
      return rt::Wrapf(os, "fork/exec {}: fork", plan.path);
  }
  return rt::Wrapf(os, "fork/exec {}", plan.path);
}

ExitStatus FromWaitStatus(int status) {
  if (WIFSIGNALED(status)) return ExitStatus{.Code = -1, .Signal = WTERMSIG(status)};
  return ExitStatus{.Code = WEXITSTATUS(status), .Signal = 0};
}

}  // namespace brelmoth::jobobject
