// Runs one program to its end as a job of its own (jobobject: a session and process group, and
// everything it starts kept together), bound to a scope. Internal to gitsrc.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/jobobject/jobobject.h"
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

// Makes the Job a command runs in: jobobject::New when empty; tests hand in a stand-in.
using NewJobFunc = std::function<rt::Result<std::unique_ptr<jobobject::Job>>()>;

// Starts the program with no standard input and waits for it. When the scope ends, the job is
// killed. Once the program has ended, or was killed, the wait for it and for its output takes at
// most `grace` more; then whatever it left running is killed and the Job closed. A program that
// does not end even when killed (stuck in the kernel) thus holds the caller no longer than
// `grace` plus the Job's own close limit.
ProcessExit runProcess(const rt::Scope& scope, const ProcessSpec& spec, rt::Duration grace,
                       const NewJobFunc& new_job = {});

}  // namespace brelmoth::gitsrc
