// The host-shell executor: a job's steps run directly on the runner host, in the job's project
// directory, with the shell the runner names ("bash", "sh", "pwsh" or "powershell").
//
// Each step runs in a job object of its own (internal/jobobject): when its scope ends the step's
// process group gets SIGTERM and, 10 s later, everything the step started is killed; when the
// shell exits, whatever it left running is killed too. Standard output and standard error reach
// Job::Log through one pipe, in their relative order, from a copying thread that Run joins before
// it returns.
//
// Directories: the project directory (Job::ProjectDir) stays after the job for later jobs of
// the project; the job's temporary directory (Job::TmpDir, chosen by the job runner so that no
// project directory can take its name) is made empty by Prepare, holds the files of
// WriteFiles, and is removed by Cleanup. The executor never derives one from the other.
//
// The executor keeps nothing but its copy of the Job; it follows the calling rules of
// executor.h (one operation at a time, from the job's task).
#pragma once

#include <memory>

#include "internal/executor/executor.h"
#include "internal/executor/job.h"

namespace brelmoth::executor::shell {

// The executor of one job. Of `job` it reads Shell, LoginShell, Image and Services (only to
// warn that they are ignored), ProjectDir, TmpDir, HostWorkDir, GitBinary, Variables and Log;
// Log must outlive the executor.
std::unique_ptr<Executor> New(Job job);

}  // namespace brelmoth::executor::shell
