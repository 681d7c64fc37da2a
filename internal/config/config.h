// The runner's configuration file: one TOML file with the global settings and the list of runners.
//
// Load reads it once per process: unknown keys are refused, every default is filled, every
// relative path becomes absolute against the file's folder, each runner's token is resolved and
// every value is checked; all problems of the whole file come back in one error. Allowed but
// risky findings come back in Config::Warnings.
//
// Ownership: Config owns its Runner records by value. Each Runner shares its executor sections
// (Docker, Kubernetes) through shared pointers, so copying a Runner for a job is cheap and the
// sections stay one read-only object. After Load nothing changes the records except the token
// renewal, which replaces Token/ResolvedToken of one runner under that runner's lock (the
// daemon's lock, not one of this module).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/docker.h"
#include "internal/config/kubernetes.h"
#include "internal/config/string_or_slice.h"
#include "internal/rt/error.h"

namespace brelmoth::config {

// The largest configuration file that is read, in bytes.
inline constexpr int64_t kMaxFileSize = 1048576;
// The upper bound of request_concurrency.
inline constexpr int64_t kMaxRequestConcurrency = 100;

// One [[runners]] table.
struct Runner {
  std::string Name;
  std::string URL;
  std::string Token;
  std::string TokenFile;
  std::string TLSCAFile;
  std::string Executor;
  std::string Shell;
  bool LoginShell = false;
  std::string BuildsDir;
  std::string CacheDir;
  std::string WorkDir;
  int64_t Limit = 0;
  int64_t RequestConcurrency = 0;
  std::vector<std::string> Environment;
  std::string PreGetSourcesScript;
  std::string PostGetSourcesScript;
  std::string PreBuildScript;
  std::string PostBuildScript;
  bool DebugTraceDisabled = false;
  std::string GitBinary;
  // Absent (null) when the file has no such section.
  std::shared_ptr<config::Docker> Docker;
  std::shared_ptr<config::Kubernetes> Kubernetes;

  // Never in the file: `token`, or the trimmed content of `token_file`. Every reader of the
  // token reads this.
  std::string ResolvedToken;

  // The token without the runner-token prefix, at most 8 characters: names the runner in logs,
  // directories and labels.
  std::string ShortToken() const;
};

// The whole file.
struct Config {
  int64_t Concurrent = 0;
  int64_t CheckInterval = 0;  // seconds
  std::string LogLevel;
  std::string LogFormat;
  std::string ListenAddress;
  int64_t ShutdownTimeout = 0;  // seconds
  std::string ShutdownMode;
  std::string SystemID;
  std::vector<Runner> Runners;

  // Never in the file.
  std::string Path;  // absolute path of the loaded file; empty after Parse
  std::string Dir;   // folder against which relative paths resolve
  std::vector<std::string> Warnings;

  // The second counts as durations, saturating rather than overflowing.
  std::chrono::nanoseconds CheckIntervalDuration() const;
  std::chrono::nanoseconds ShutdownTimeoutDuration() const;
};

// The configuration path used when the command line gives none: $VORLANK_RUNNER_CONFIG when set;
// for root /etc/brelmoth-runner/config.toml; else ~/.brelmoth-runner/config.toml; "config.toml"
// (relative) when no home folder is found.
std::string DefaultPath();

// The shell a runner of this executor uses when it names none: "bash" on this platform, for
// every executor name.
std::string DefaultShell(std::string_view executor);

// Reads, decodes and checks the file. A missing file keeps rt::ErrNotExist testable in the
// chain. On success Path and Dir are set and Warnings holds every warning in order.
rt::Result<Config> Load(std::string_view path);

// Decodes and checks a configuration text as if it were a file in `folder` (absolute). Sets Dir,
// not Path. Used for every rewritten text before it is written.
rt::Result<Config> Parse(std::string_view content, std::string_view folder);

}  // namespace brelmoth::config
