// Private to the module: a Job kept together by a supervisor process, for hosts where no cgroup
// can be made.
//
// Start forks the supervisor, which makes a session of its own (so no signal for the runner's
// group reaches it), becomes a child subreaper and then forks the program: every process the
// program leaves behind, however it detaches, is re-parented to the supervisor rather than to
// init. The supervisor reports the program's process ID and its wait status over the status
// pipe, reaps whatever it adopts, and on "terminate" (a byte on the control socket) or when the
// control socket closes (Close, or the runner died) kills every descendant, layer by layer,
// until it has no child left; after a close it then exits.
#pragma once

#include "internal/jobobject/job_base.h"
#include "internal/jobobject/spawn.h"
#include "internal/rt/fd.h"

namespace brelmoth::jobobject {

// What the supervisor sends on the status pipe; each message is written whole.
struct SupervisorMessage {
  enum Kind : int32_t { kStarted = 'P', kExited = 'X' };
  int32_t kind;
  int32_t value;  // kStarted: the program's process ID; kExited: its wait status
};

// The supervisor's life: never returns. `plan` is the program's; failures before the program
// runs go to `report_fd` like the program's own.
[[noreturn]] void RunSupervisor(const ExecPlan& plan, int report_fd, int control_fd,
                                int status_fd) noexcept;

class SubreaperJob final : public JobBase {
 public:
  SubreaperJob() = default;
  ~SubreaperJob() override;

  rt::Error Start(const Command& command) override;
  rt::Error Terminate() override;
  rt::Error Close() override;
  Containment Kind() const override { return Containment::kSubreaper; }

  // The supervisor's process ID; 0 before Start.
  int SupervisorPid() const;

 private:
  void collectLocked() override;
  int readyFd() const override { return status_.Get(); }

  int supervisor_ = 0;            // guarded by mu_
  bool supervisor_gone_ = false;  // guarded by mu_: its status pipe reached end of file
  rt::UniqueFd control_;          // guarded by mu_: the runner's end of the control socket
  rt::UniqueFd status_;           // read end of the status pipe (non-blocking); set once by Start
};

}  // namespace brelmoth::jobobject
