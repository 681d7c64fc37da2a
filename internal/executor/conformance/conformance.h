// The conformance suite of the Executor interface: the promises of executor.h checked against a
// real executor. An executor's tests supply a Harness that makes the executor for a fresh job and
// can seed and inspect its project and temporary directories; the suite does the rest.
//
// Register the whole suite from an executor's test file, at static initialisation:
//
//   const bool kConformance = executor::conformance::Register(
//       "ShellConformance", [] { return std::make_unique<ShellHarness>(); });
//
// which adds one GoogleTest test per case, "ShellConformance.<case>". Each case makes a harness,
// makes and prepares an executor, runs its checks and calls Cleanup once at the end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/executor/executor.h"
#include "internal/rt/error.h"
#include "internal/rt/io.h"

namespace brelmoth::executor::conformance {

// What the suite needs from an executor's test set-up. One harness serves one case on one
// thread; it owns whatever the job needs (folders, containers) and removes it when destroyed.
class Harness {
 public:
  struct FileState {
    std::string Content;
    uint32_t Mode = 0;  // permission bits
  };

  virtual ~Harness() = default;

  // The job's shell; the suite builds its scripts for it with shellscript::Script::Build and
  // uses only commands every POSIX shell knows (echo, exit, sleep).
  virtual std::string Shell() const = 0;

  // The executor of a fresh job whose project directory exists and is empty, writing its job
  // log to `log` (which outlives the executor). Called once per case, before anything else.
  virtual rt::Result<std::unique_ptr<Executor>> Make(rt::Writer& log) = 0;

  // The job's temporary directory, as WriteFiles takes paths.
  virtual std::string TmpDir() const = 0;

  // Whether WriteFiles places files in subdirectories of the temporary directory; an executor
  // that answers false refuses them like paths outside it.
  virtual bool WritesSubdirectories() const { return true; }

  // Whether a step's output may reach the job log shortly after Run returns: true where the
  // log comes through a stream of its own, on which the step's standard error can trail the
  // end of the step written on its standard output.
  virtual bool OutputMayTrailRun() const { return false; }

  // Seed the project directory after Prepare. Names are relative "/" paths whose parents exist.
  virtual void PutFile(std::string_view name, std::string_view content) = 0;
  virtual void PutDir(std::string_view name) = 0;
  virtual void PutSymlink(std::string_view name, std::string_view target) = 0;
  virtual void RemoveProjectDir() = 0;

  // The absolute path, as the executor's steps see it, of an existing regular file outside the
  // project directory: what escaping names and links aim at.
  virtual std::string OutsideFile() const = 0;

  // The regular file at `path` (a path as WriteFiles takes it); nullopt when nothing is there.
  virtual std::optional<FileState> Inspect(std::string_view path) = 0;
};

using HarnessFactory = std::function<std::unique_ptr<Harness>()>;

// The names of the cases, in the order they are registered.
std::vector<std::string> CaseNames();

// Runs one case with a fresh harness from `make`, reporting through GoogleTest assertions of
// the calling test. Unknown names fail the calling test.
void RunCase(std::string_view name, const HarnessFactory& make);

// Registers every case as the test "<suite>.<case>". Returns true, for use in a static
// initialiser.
bool Register(const std::string& suite, HarnessFactory make);

}  // namespace brelmoth::executor::conformance
