// Runs one program to its end as a job of its own (jobobject: a session and process group, and
// everything it starts kept together), bound to a scope. Internal to gitsrc.
#pragma once

#include <string>
#include <vector>

#include "internal/rt/error.h"
#include "internal/rt/io.h"
#include "internal/rt/scope.h"

namespace brelmoth::gitsrc {

struct ProcessSpec {
  std::string program;  // searched on PATH when it holds no "/"
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string dir;
  // Where standard output and standard error go; nullptr discards. When both are the same
  // writer they share one pipe, so their relative order stays. Written from one copier thread
  // at a time, never after runProcess returns.
  rt::Writer* out = nullptr;
  rt::Writer* err = nullptr;
};

struct ProcessExit {
  int exit_code = -1;  // the program's own exit code; -1 when it has none
  // Set when there is no exit code (it did not start, it was killed), or when a writer failed.
  // With an exit code of 0 an error here still fails the command.
  rt::Error err;
};

// Starts the program with no standard input and waits for it. When the scope ends, the job is
// killed. After the program has ended its output is collected for at most `output_grace` more;
// then whatever it left running is killed.
ProcessExit runProcess(const rt::Scope& scope, const ProcessSpec& spec, rt::Duration output_grace);

}  // namespace brelmoth::gitsrc
