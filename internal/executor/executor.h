// The one interface through which the job runner drives whatever runs a job's scripts (the host
// shell, a Docker Engine, a Kubernetes cluster), and the records that pass through it.
//
// The job runner makes one Executor per job and calls its operations one after another from the
// job's own task, never two at a time, in this order: Name, Prepare, WriteFiles, Run (pre
// get-sources script), SourcesDir, ImportSources, Run (post get-sources script), Extract per
// cache and dependency, Run (step script), ReadFile (release description), Run (after script),
// Tracked, Walk, and Cleanup exactly once at the end, also after a failed Prepare, a failed
// stage, a cancellation or an interrupt. An executor may write to the job log from tasks of its
// own while Run waits; the log writer serialises writes.
//
// Every name that crosses this interface (ReadFile, Walk, Extract entries) is relative to the
// project directory and uses "/" whatever the host.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/archive/entry.h"
#include "internal/archive/walk_dir.h"
#include "internal/archive/zip_reader.h"
#include "internal/executor/errors.h"
#include "internal/executor/job.h"
#include "internal/rt/error.h"
#include "internal/rt/scope.h"
#include "internal/vars/vars.h"

namespace brelmoth::executor {

// One step to run.
struct Command {
  // "step_script", "after_script", "pre_get_sources_script" or "post_get_sources_script".
  std::string Name;
  // The complete script for the job's shell (shellscript::Script::Build), fed to its standard
  // input.
  std::string Script;
  // Step variables, added after the job's: CI_JOB_STATUS for the step and after scripts, empty
  // for the get-sources scripts.
  vars::List Env;
};

// A file to place in the job's temporary directory before the sources are fetched.
struct File {
  std::string Path;      // full path inside Job::TmpDir
  std::string Content;   // bytes
  uint32_t Mode = 0600;  // permission bits; 0 is taken as 0600
};

// Whether Walk goes below the directory of this relative "/" name.
using DescendFunc = archive::DescendFunc;

// Receives one text per problem with a single archive entry.
using WarnFunc = archive::WarnFunc;

class Executor {
 public:
  virtual ~Executor() = default;

  // Removes everything the executor made for the job; only what it was told to keep (a
  // Kubernetes cache volume claim) outlives it. Works in any state, also when Prepare was never
  // called or failed.
  virtual rt::Error Cleanup(const rt::Scope& scope) = 0;

  // Unpacks the zip file at `zip_path` on the runner host into the project directory, by the
  // entry rules of archive::ReadZip, CleanName and LinkGuard. Problems of single entries go to
  // `warn`, one text each, and the extraction goes on; the error is for failures of the whole
  // extraction (the archive cannot be opened, a file cannot be written, a read fails).
  virtual rt::Error Extract(const rt::Scope& scope, const std::string& zip_path,
                            const WarnFunc& warn) = 0;

  // Makes the sources that git fetched into SourcesDir available in the project directory.
  virtual rt::Error ImportSources(const rt::Scope& scope) = 0;

  // "shell", "docker" or "kubernetes".
  virtual std::string Name() const = 0;

  // Checks the job against the runner's settings and creates what its steps need. An Error
  // (errors.h) in the chain sets the job's failure reason.
  virtual rt::Error Prepare(const rt::Scope& scope) = 0;

  // The whole content of one regular file, given by a relative "/" name inside the project
  // directory, when it holds at most `limit` bytes; exactly ErrFileTooLarge when it holds more.
  // A name or link that leaves the project directory, a missing file or one that is not regular
  // fail with errors of the executor's own.
  virtual rt::Result<std::string> ReadFile(const rt::Scope& scope, std::string_view name,
                                           int64_t limit) = 0;

  // Runs one step: the script on the shell's standard input, its standard output and standard
  // error written to Job::Log. Gives the step's exit code when the step ran to its end (0 is
  // success). An error stands for the exit code -1 and is:
  //  - the scope's own error (scope.Err()) when the scope ended while the step ran; the step
  //    has been stopped;
  //  - a NotStartedError around the cause when nothing of the script ran;
  //  - any other failure of the executor, never turned into an exit code.
  virtual rt::Result<int> Run(const rt::Scope& scope, const Command& command) = 0;

  // The directory on the runner host into which the job runner's git fetches the sources.
  virtual std::string SourcesDir() const = 0;

  // The git-tracked files of the project. Never fails: outside a git repository, or when git
  // fails, the set is empty and not Available.
  virtual archive::TrackedSet Tracked(const rt::Scope& scope) = 0;

  // Calls `visit` once for every directory, symbolic link (with its target in "/" form) and
  // regular file (with an opener) below the project directory, never for the directory itself,
  // each directory before its contents. A directory for which `descend` (when given) answers
  // false is visited but nothing below it. Other entry types are left out. The first error of
  // `visit` stops the walk and is returned; a missing project directory is an error for which
  // rt::Is(err, rt::ErrNotExist) holds.
  virtual rt::Error Walk(const rt::Scope& scope, const DescendFunc& descend,
                         const archive::WalkFunc& visit) = 0;

  // Writes each file in order. A path that is not inside Job::TmpDir (TmpDir itself included)
  // is refused; files before it stay written.
  virtual rt::Error WriteFiles(const rt::Scope& scope, std::span<const File> files) = 0;
};

}  // namespace brelmoth::executor
