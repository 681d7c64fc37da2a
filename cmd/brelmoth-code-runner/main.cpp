#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "cmd/brelmoth-code-runner/cli.h"
#include "cmd/brelmoth-code-runner/file_input.h"
#include "internal/rt/malloc_arenas.h"

int main(int argc, char** argv) {
  // Before any thread starts: threads take their arena at their first allocation.
  brelmoth::rt::BoundMallocArenas();
  // A peer that goes away must not end the runner: its write fails with EPIPE instead. Children
  // get the default disposition back when they are spawned.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  // Standard input as a file of the process, so that commands can tell a console from a pipe.
  brelmoth::cli::FileInput in(STDIN_FILENO);
  return brelmoth::cli::Run(args, in, std::cout, std::cerr);
}
