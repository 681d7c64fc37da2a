// Process trees for job commands: each step of the shell executor and each git command runs as
// one Job, so that the process and everything it starts can be interrupted, killed as a whole,
// and never outlive the Job.
//
// A process starts in a session and process group of its own (a stop signal sent to the runner's
// group never reaches it), with every signal unblocked and at its default disposition (SIGPIPE
// included), with only descriptors 0, 1 and 2 open, and joins its Job before the program runs:
// nothing it starts can escape. Where the runner may create a cgroup v2 directory, the Job is
// that directory; otherwise a small supervisor process, a child subreaper, adopts whatever the
// command leaves behind. Either way processes that leave the group (setsid, double fork) stay in
// the Job.
//
// Life of a Job: New, Start once, Wait (as often as needed), Interrupt and Terminate at any
// time, Close once the process need not run any longer (Close also waits for it). Start returns
// before any other call is made; after that Wait, Interrupt, Terminate and Close may be called
// from different threads at once. Destroying a Job closes it; its owner destroys it only after
// every such call has returned. No thread is started and nothing is shared between Jobs.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/rt/error.h"
#include "internal/rt/scope.h"

namespace brelmoth::jobobject {

// What to start.
struct Command {
  // The program: a path, or a name without "/" looked up in the runner's own PATH.
  std::string Path;
  // The argument vector, Args[0] included; when empty, the program is run with Path as Args[0].
  std::vector<std::string> Args;
  // The whole environment of the program ("NAME=value"); nothing is inherited. Passed through
  // ChildEnviron, so a later entry replaces an earlier one with the same name.
  std::vector<std::string> Env;
  // The working directory; empty: the runner's.
  std::string Dir;
  // Descriptors the program gets as its standard streams; borrowed: the caller keeps and closes
  // them after Start. -1 gives /dev/null. Stdout and Stderr may be the same descriptor.
  int Stdin = -1;
  int Stdout = -1;
  int Stderr = -1;
};

// How the started process ended.
struct ExitStatus {
  int Code = 0;    // its exit code; -1 when a signal ended it
  int Signal = 0;  // the signal that ended it; 0 when it exited

  bool Exited() const { return Signal == 0; }
  // "exit status 3", "signal: killed".
  std::string String() const;

  bool operator==(const ExitStatus&) const = default;
};

// How a Job keeps its processes together.
enum class Containment {
  kAuto,       // a cgroup where one can be made, else a subreaper
  kCgroup,     // a cgroup v2 directory beside the runner's own; New fails without one
  kSubreaper,  // a supervisor process that adopts and kills everything the command leaves
};

class Job {
 public:
  virtual ~Job() = default;

  // Starts the command inside the Job and returns once the program runs (its exec succeeded).
  // On failure the program never ran and nothing of it is left: "add %s to a job object: %w"
  // when it could not join the Job, "fork/exec %s: %w" or "chdir %s: %w" otherwise.
  virtual rt::Error Start(const Command& command) = 0;

  // Waits until the started process ends and reports how; later calls give the same answer.
  // When `scope` ends first, returns its Err() and leaves the process running.
  virtual rt::Result<ExitStatus> Wait(const rt::Scope& scope) = 0;

  // SIGTERM to the process group of the started process (its process ID), which reaches what
  // the process started in its group, even after the process itself has ended, and nothing in
  // another group. Never signals group 0 or 1.
  virtual rt::Error Interrupt() = 0;

  // SIGKILL to every process of the Job, wherever its group or session.
  virtual rt::Error Terminate() = 0;

  // Kills what remains, waits for the started process and releases the Job. Once is enough;
  // later calls return the first answer.
  virtual rt::Error Close() = 0;

  // The process ID of the started process (also its process group and session ID); 0 before a
  // successful Start.
  virtual int Pid() const = 0;

  // How this Job keeps its processes (never kAuto).
  virtual Containment Kind() const = 0;
};

// A new, empty Job. Fails with "create a job object: %w" only when kCgroup is asked for and no
// cgroup can be made.
rt::Result<std::unique_ptr<Job>> New(Containment containment = Containment::kAuto);

// The environment a child receives: each "NAME=value" entry once per name, at the place of the
// name's first entry, with the value of its last (getenv takes the first entry of a name, so
// without this an earlier runner variable would shadow the job's). Names compare exactly, as
// on this system. Entries without "=" or with an empty name cannot be looked up and are dropped.
std::vector<std::string> ChildEnviron(std::span<const std::string> entries);

// The path of the executable `name` in the runner's PATH, as a shell would find it; a name with
// "/" is returned as it is. Error: `exec: "name": executable file not found in $PATH`.
rt::Result<std::string> LookPath(std::string_view name);

}  // namespace brelmoth::jobobject
