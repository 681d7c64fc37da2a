// Private to the module: a Job that is a cgroup v2 directory of its own.
//
// The directory is made beside the runner's own cgroup (as its child). The started process
// writes itself into the directory's cgroup.procs before anything else, so everything it ever
// starts is inside; cgroup.kill ends them all at once, wherever their group or session.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/jobobject/job_base.h"
#include "internal/rt/fd.h"

namespace brelmoth::jobobject {

// The directory of the runner's own cgroup in the unified (v2) hierarchy, found from the texts
// of /proc/self/cgroup and /proc/self/mountinfo. Fails when no cgroup2 file system holding that
// cgroup is mounted.
rt::Result<std::string> ParseCgroupDir(std::string_view proc_cgroup, std::string_view mountinfo);

// ParseCgroupDir of this process, read once.
rt::Result<std::string> OwnCgroupDir();

class CgroupJob final : public JobBase {
 public:
  // Makes a new directory below `parent` for one Job.
  static rt::Result<std::unique_ptr<CgroupJob>> Create(const std::string& parent);
  ~CgroupJob() override;

  rt::Error Start(const Command& command) override;
  rt::Error Terminate() override;
  rt::Error Close() override;
  Containment Kind() const override { return Containment::kCgroup; }

  const std::string& Dir() const { return dir_; }

 private:
  CgroupJob(std::string dir, rt::UniqueFd procs, rt::UniqueFd kill, rt::UniqueFd events);

  void collectLocked() override;
  int readyFd() const override { return pidfd_.Get(); }
  rt::Error waitEmpty();

  const std::string dir_;
  const rt::UniqueFd procs_;   // cgroup.procs, for the child to join
  const rt::UniqueFd kill_;    // cgroup.kill
  const rt::UniqueFd events_;  // cgroup.events, to see when nothing is left
  rt::UniqueFd pidfd_;         // the started process; set once by Start, before pid_
};

}  // namespace brelmoth::jobobject
