// Raw system calls for code that runs between fork and exec, and for the supervisor process,
// which never execs. A child of a multi-threaded process may only make async-signal-safe calls;
// going straight to the kernel also keeps the sanitizers' interceptors (which may take locks that
// another thread of the parent held at fork time) out of the way. Each returns what the kernel
// returns, with -1 and errno on failure, and never allocates.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

// Code that runs in a child made from the runner and never returns (it execs or exits) leaves
// the sanitizers' bookkeeping alone: a child that borrows the runner's memory would leave marks
// there that no return ever clears.
#define BRELMOTH_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined")))

namespace brelmoth::jobobject::sys {

// The kernel's signal set is 64 bits wide on the architectures we build for.
inline constexpr long kSigsetSize = 8;
inline constexpr int kMaxSignal = 64;

inline long write(int fd, const void* buf, size_t n) { return ::syscall(SYS_write, fd, buf, n); }
inline long read(int fd, void* buf, size_t n) { return ::syscall(SYS_read, fd, buf, n); }
inline int close(int fd) { return static_cast<int>(::syscall(SYS_close, fd)); }
inline int dup3(int from, int to) { return static_cast<int>(::syscall(SYS_dup3, from, to, 0)); }
inline int fcntl(int fd, int cmd, long arg) {
  return static_cast<int>(::syscall(SYS_fcntl, fd, cmd, arg));
}
inline int closeRange(unsigned first, unsigned last, unsigned flags) {
  return static_cast<int>(::syscall(SYS_close_range, first, last, flags));
}
inline int setsid() { return static_cast<int>(::syscall(SYS_setsid)); }
inline int chdir(const char* dir) { return static_cast<int>(::syscall(SYS_chdir, dir)); }
inline int execve(const char* path, char* const argv[], char* const envp[]) {
  return static_cast<int>(::syscall(SYS_execve, path, argv, envp));
}
[[noreturn]] inline void exit(int code) {
  for (;;) ::syscall(SYS_exit_group, code);
}
inline int getpid() { return static_cast<int>(::syscall(SYS_getpid)); }
inline int kill(int pid, int sig) { return static_cast<int>(::syscall(SYS_kill, pid, sig)); }
inline int wait4(int pid, int* status, int options) {
  return static_cast<int>(::syscall(SYS_wait4, pid, status, options, nullptr));
}
inline int prctl(int option, unsigned long arg) {
  return static_cast<int>(::syscall(SYS_prctl, option, arg, 0UL, 0UL, 0UL));
}
// `timeout` (null: none) is updated by the kernel to the time left.
inline int ppoll(struct pollfd* fds, unsigned n, struct timespec* timeout) {
  return static_cast<int>(::syscall(SYS_ppoll, fds, n, timeout, nullptr, kSigsetSize));
}
inline int openat(int dir, const char* path, int flags) {
  return static_cast<int>(::syscall(SYS_openat, dir, path, flags, 0));
}
inline long getdents64(int fd, void* buf, size_t n) {
  return ::syscall(SYS_getdents64, fd, buf, n);
}
// A plain fork: no fork handlers run, which is what a child of a single-threaded supervisor
// wants. Arguments beyond the flags are zero, so their order (which differs by architecture)
// does not matter.
inline int forkRaw() { return static_cast<int>(::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0)); }

// The kernel's clone_args as of 5.7, the first version with a cgroup field.
struct CloneArgs {
  uint64_t flags = 0;
  uint64_t pidfd = 0;  // where CLONE_PIDFD stores the child's descriptor (an int*)
  uint64_t child_tid = 0;
  uint64_t parent_tid = 0;
  uint64_t exit_signal = 0;
  uint64_t stack = 0;
  uint64_t stack_size = 0;
  uint64_t tls = 0;
  uint64_t set_tid = 0;
  uint64_t set_tid_size = 0;
  uint64_t cgroup = 0;  // a cgroup directory descriptor, with CLONE_INTO_CGROUP
};
inline constexpr uint64_t kCloneVm = 0x100;
inline constexpr uint64_t kCloneVfork = 0x4000;
inline constexpr uint64_t kClonePidfd = 0x1000;
inline constexpr uint64_t kCloneIntoCgroup = 0x200000000ULL;
// Without CLONE_VM and a stack this forks: the child returns 0 on a copy of the caller's stack.
// Like forkRaw, no fork handlers run, so the child may only make calls from this file.
inline int clone3(CloneArgs* args) {
  return static_cast<int>(::syscall(SYS_clone3, args, sizeof *args));
}

// Whether clone3Run exists here: a child on a stack of its own cannot come back from a system
// call made in C++, so it starts in a few lines of assembly, written for x86-64 only.
#if defined(__x86_64__)
inline constexpr bool kCanBorrowMemory = true;
#else
inline constexpr bool kCanBorrowMemory = false;
#endif

}  // namespace brelmoth::jobobject::sys

// clone3 with `args` (which name the child's stack); the child calls fn(arg) on that stack and
// exits with its result; the caller gets the child's process ID or -errno.
extern "C" long brelmoth_clone3_run(brelmoth::jobobject::sys::CloneArgs* args, size_t size,
                                    int (*fn)(void*), void* arg);

namespace brelmoth::jobobject::sys {

inline int clone3Run(CloneArgs* args, int (*fn)(void*), void* arg) {
  long r = brelmoth_clone3_run(args, sizeof *args, fn, arg);
  if (r < 0) {
    errno = static_cast<int>(-r);
    return -1;
  }
  return static_cast<int>(r);
}

inline int sigprocmask(int how, const uint64_t* set, uint64_t* old) {
  return static_cast<int>(::syscall(SYS_rt_sigprocmask, how, set, old, kSigsetSize));
}
// Sets signal `sig` to its default disposition. The zeroed record means SIG_DFL, no flags and
// an empty mask in every layout of the kernel's sigaction structure.
inline int resetSignal(int sig) {
  uint64_t zeroed[4] = {0, 0, 0, 0};
  return static_cast<int>(::syscall(SYS_rt_sigaction, sig, zeroed, nullptr, kSigsetSize));
}
inline int signalfd(const uint64_t* set, int flags) {
  return static_cast<int>(::syscall(SYS_signalfd4, -1, set, kSigsetSize, flags));
}
inline uint64_t sigbit(int sig) { return uint64_t{1} << (sig - 1); }

}  // namespace brelmoth::jobobject::sys
