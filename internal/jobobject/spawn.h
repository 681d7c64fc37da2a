// Private to the module: starting a program in a fresh session with a clean signal state and
// no inherited descriptors, and waiting on descriptors under a scope.
//
// The parent prepares everything (argument and environment arrays, descriptors) in an ExecPlan
// before it forks; the child then only makes raw system calls (sys.h). A child that cannot run
// the program writes a StartReport to the report pipe (close-on-exec, so a successful exec
// closes it with nothing written) and exits with code 127.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/jobobject/jobobject.h"
#include "internal/rt/error.h"
#include "internal/rt/fd.h"
#include "internal/rt/scope.h"

namespace brelmoth::jobobject {

// Where a start failed.
enum class Stage : int32_t {
  kJoin = 1,  // joining the Job (cgroup, or the supervisor's own set-up)
  kSession,   // setsid
  kStdio,     // standard streams
  kChdir,     // working directory
  kExec,      // execve
  kFork,      // the supervisor's fork of the program
};

struct StartReport {
  Stage stage;
  int32_t err;  // errno
};

// Everything the child needs, made in the parent. Not movable: argv and envp point into it.
struct ExecPlan {
  ExecPlan() = default;
  ExecPlan(const ExecPlan&) = delete;
  ExecPlan& operator=(const ExecPlan&) = delete;

  std::string path;  // the program, looked up in PATH when the command gave a bare name
  std::string dir;   // empty: stay where the parent is
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::vector<char*> argv;  // null-terminated views of args
  std::vector<char*> envp;  // null-terminated views of env
  rt::UniqueFd devnull;     // opened when a standard stream is -1
  int stdio[3] = {-1, -1, -1};
  int max_fd = 0;  // descriptors to mark close-on-exec when close_range is missing
};

// Fills `plan` from `command`. Fails for a program that is not found or a NUL byte in any text.
rt::Error PreparePlan(const Command& command, ExecPlan& plan);

// fork() with every signal blocked in the calling thread across it, so that no handler of the
// runner runs in the child before the child has reset them. The parent's mask is restored; the
// child returns with everything blocked.
int ForkWithSignalsBlocked();

// Starts a child that runs ExecChild(plan, report_fd, -1), born inside the cgroup whose
// directory is open as `cgroup_fd`, so it never has to move there itself (a move waits for the
// kernel to quiesce every thread of the system: milliseconds); `*pidfd` receives a close-on-exec
// descriptor of the child. Returns the child's process ID in the caller only. Where the
// architecture allows, the child borrows the caller's memory on a stack of its own while the
// calling thread waits until it has exec'd or failed (as vfork does): no page tables are copied
// and no page of the runner turns copy-on-write, which a fork of a large process pays for with
// a millisecond or more. -1 with errno when the kernel refused (ENOSYS or E2BIG: it has no such
// start; others: the cgroup cannot take the child); then no child exists.
int StartInCgroup(int cgroup_fd, int* pidfd, const ExecPlan& plan, int report_fd);

// The child's part: joins the Job by writing "0" to `join_fd` (a cgroup.procs file; -1: no
// cgroup), makes a new session, resets every signal to its default, unblocks them, installs the
// standard streams, leaves only them to survive exec, changes directory and execs. Never
// returns; reports a failure to `report_fd`.
[[noreturn]] void ExecChild(const ExecPlan& plan, int report_fd, int join_fd) noexcept;

// Writes the report and exits with code 127.
[[noreturn]] void FailStart(int report_fd, Stage stage, int err) noexcept;

// Moves `fd` (close-on-exec) above the standard streams, so that no dup onto 0 to 2 in the
// child can clobber it.
rt::Error LiftAboveStdio(rt::UniqueFd& fd);

// A close-on-exec pipe whose descriptors are all above 2 (so no dup onto a standard stream can
// clobber one). [0] reads, [1] writes.
rt::Error MakePipe(rt::UniqueFd (&fds)[2], bool nonblocking_read = false);

// Reads the report pipe until the program runs (end of file: nullopt) or a report comes.
rt::Result<std::optional<StartReport>> ReadStartReport(int fd);

// The error of a failed start.
rt::Error StartError(const ExecPlan& plan, const StartReport& report);

// The ExitStatus of a wait status.
ExitStatus FromWaitStatus(int status);

}  // namespace brelmoth::jobobject
