// What an executor gets for one job.
//
// The job runner fills a Job once, before the executor is made, and nobody changes it
// afterwards; executors keep a copy or read it from any of their tasks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/payload.h"
#include "internal/log/log.h"
#include "internal/rt/duration.h"
#include "internal/rt/io.h"
#include "internal/vars/vars.h"

namespace brelmoth::executor {

// The reverse-domain prefix of the job labels (".runner.managed", ...) and of every other label
// key the container executors set.
inline constexpr std::string_view kLabelPrefix = "com.brelmoth";

struct Job {
  int64_t ID = 0;
  std::string ProjectPath;  // group and project names joined by slashes
  std::string ProjectID;
  std::string Shell;        // "bash", "sh", "pwsh" or "powershell"
  bool LoginShell = false;  // start the shell as a login shell
  rt::Duration Timeout{};   // the job timeout

  std::string BuildsDir;       // the runner's builds directory
  std::string ProjectDir;      // host path for the shell executor, "/" path in containers and pods
  std::string TmpDir;          // ProjectDir followed by ".tmp"; file variables are placed there
  std::string CacheDir;        // the runner's cache directory
  std::string HostWorkDir;     // the job's work directory on the runner host (downloads, archives)
  std::string HostSourcesDir;  // where git fetches the sources for the container executors
  std::string GitBinary;       // the git program on the runner host

  std::optional<api::Image> Image;   // absent when the job names none
  std::vector<api::Image> Services;  // in payload order
  vars::List Variables;              // the job's resolved variables
  std::string DockerAuthConfig;      // the registry credentials text; empty when none
  // Every value the job log masks (tokens, credential passwords, masked values, registry
  // credentials), also those of variables not flagged masked; executors keep variables holding
  // one out of places that others may read, such as a pod specification.
  std::vector<std::string> Secrets;

  // The job log: the masking writer, safe from many threads. Not owned; it outlives the
  // executor and every task the executor starts.
  rt::Writer* Log = nullptr;
  log::Logger Logger;  // the process log, already carrying the job's attributes

  std::map<std::string, std::string> Labels;  // the five job labels
};

}  // namespace brelmoth::executor
