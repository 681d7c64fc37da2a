// Private to the module: a Job that is a cgroup v2 directory of its own.
//
// The directory is made beside the runner's own cgroup (as its child). The started process is
// born inside it (clone3 with CLONE_INTO_CGROUP) or, where the kernel cannot do that, writes
// itself into the directory's cgroup.procs before anything else; either way everything it ever
// starts is inside. cgroup.kill ends them all at once, wherever their group or session.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/jobobject/job_base.h"
#include "internal/jobobject/spawn.h"
#include "internal/rt/fd.h"

namespace brelmoth::jobobject {

// The directory of the runner's own cgroup in the unified (v2) hierarchy, found from the texts
// of /proc/self/cgroup and /proc/self/mountinfo. Fails when no cgroup2 file system holding that
// cgroup is mounted.
rt::Result<std::string> ParseCgroupDir(std::string_view proc_cgroup, std::string_view mountinfo);

// ParseCgroupDir of this process, read once.
rt::Result<std::string> OwnCgroupDir();

// How the started process enters the cgroup.
enum class JoinMethod {
  kClone,  // born inside it; falls back to kWrite where the kernel has no such start
  kWrite,  // the child writes itself into cgroup.procs (slow: the move waits for the kernel)
};

class CgroupJob final : public JobBase {
 public:
  // Makes a new directory below `parent` for one Job.
  static rt::Result<std::unique_ptr<CgroupJob>> Create(const std::string& parent,
                                                       JoinMethod join = JoinMethod::kClone);
  ~CgroupJob() override;

  rt::Error Start(const Command& command) override;
  rt::Error Terminate() override;
  rt::Error Close() override;
  Containment Kind() const override { return Containment::kCgroup; }

  const std::string& Dir() const { return dir_; }
  // How the process of a successful Start entered the cgroup.
  JoinMethod Joined() const { return joined_; }

 private:
  CgroupJob(std::string dir, JoinMethod join, rt::UniqueFd dir_fd, rt::UniqueFd procs,
            rt::UniqueFd kill, rt::UniqueFd events);

  void collectLocked() override;
  int readyFd() const override { return pidfd_.Get(); }
  rt::Error waitEmpty();
  // Forks the child that runs `plan`, inside the cgroup; sets joined_ and, when the start gave
  // one, `pidfd`. -1 with errno when no child exists.
  int spawn(const ExecPlan& plan, int report_fd, rt::UniqueFd& pidfd);

  const std::string dir_;
  const JoinMethod join_;      // the method asked for
  JoinMethod joined_;          // the method the last spawn used; written by Start only
  const rt::UniqueFd dir_fd_;  // the directory itself, for CLONE_INTO_CGROUP
  const rt::UniqueFd procs_;   // cgroup.procs, for the child to join
  const rt::UniqueFd kill_;    // cgroup.kill
  const rt::UniqueFd events_;  // cgroup.events, to see when nothing is left
  rt::UniqueFd pidfd_;         // the started process; set once by Start, before pid_
};

}  // namespace brelmoth::jobobject
