// The job build: where a job's directories are, its resolved variables, the files of its file
// variables, the values its log must mask and the executor Job record. A pure function of the
// payload and the runner's settings; nothing is created on disk here.
//
// Directories (host paths for the shell executor, "/" paths for container executors):
//   project directory    <builds_dir>/<short token>/<concurrent id>/<project path>
//   temporary directory  <builds_dir>/<short token>/<concurrent id>.tmp/<project path>
// The temporary directory lives under a sibling of the numeric concurrency folder, so no
// project directory can ever be one: project paths only live below the numeric folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/payload.h"
#include "internal/config/config.h"
#include "internal/executor/executor.h"
#include "internal/executor/job.h"
#include "internal/log/log.h"
#include "internal/rt/duration.h"
#include "internal/rt/error.h"
#include "internal/rt/io.h"
#include "internal/vars/vars.h"

namespace brelmoth::job {

struct BuildInput {
  const api::JobPayload* Payload = nullptr;  // not owned
  const config::Runner* Runner = nullptr;    // not owned
  std::string SystemID;
  std::string Version;
  std::string Revision;
  int64_t ConcurrentID = 0;
  int64_t ConcurrentProjectID = 0;
  rt::Duration Timeout{};     // the job timeout
  std::string HostWorkDir;    // the job's work directory
  rt::Writer* Log = nullptr;  // the masking writer, for the Job record
  log::Logger Logger;
};

struct BuiltJob {
  executor::Job Job;
  std::vector<executor::File> Files;  // one per file variable, mode 0600
  vars::List Resolved;
  // Values the job log must mask beyond those known before the build.
  std::vector<std::string> Secrets;
};

// Whether `executor` runs the job in containers ("docker", "kubernetes").
bool IsContainerExecutor(std::string_view executor);

// `path` cleaned by `sep`'s rules: repeated separators and "." segments removed, ".." resolved
// lexically, no trailing separator; "." for an empty result.
std::string CleanPath(std::string_view path, char sep);
// The parts joined by `sep` (empty parts skipped) and cleaned.
std::string JoinPath(char sep, std::initializer_list<std::string_view> parts);

// Fails only on a bad runner `environment` entry.
rt::Result<BuiltJob> BuildJob(const BuildInput& in);

}  // namespace brelmoth::job
