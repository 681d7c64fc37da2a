// Private to the module: running one step's shell process in a job object of its own.
#pragma once

#include <chrono>
#include <string>

#include "internal/jobobject/jobobject.h"
#include "internal/rt/duration.h"
#include "internal/rt/error.h"
#include "internal/rt/io.h"
#include "internal/rt/scope.h"

namespace brelmoth::executor::shell {

struct StepProcess {
  // Program, arguments, environment and working directory; the standard streams are set by
  // runProcess.
  jobobject::Command Command;
  std::string Stdin;  // fed whole to the program's standard input
  // Receives standard output and standard error through one shared pipe, so that their
  // relative order stays; written from a copying thread that runProcess joins before it
  // returns. Not owned; nullptr discards the output.
  rt::Writer* Output = nullptr;
  // After the program exits, how long its output may still flow (from processes it left
  // running) before it is cut off.
  rt::Duration OutputGrace = std::chrono::seconds(2);
  jobobject::Containment Containment = jobobject::Containment::kAuto;
};

// Runs the process to its end inside a job object and returns its exit code (-1 when a signal
// ended it). When the job object cannot be made or the process cannot start: a NotStartedError.
// When `scope` ends first: SIGTERM to the process group, SIGKILL to the whole job object after
// `grace` (at once when the SIGTERM could not be sent), then scope.Err(). Whatever the process
// left running is killed before runProcess returns, and no thread it started outlives it.
rt::Result<int> runProcess(const rt::Scope& scope, const StepProcess& step, rt::Duration grace);

}  // namespace brelmoth::executor::shell
