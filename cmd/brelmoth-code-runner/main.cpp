#include <signal.h>

#include <iostream>
#include <string>
#include <vector>

#include "cmd/brelmoth-code-runner/cli.h"

int main(int argc, char** argv) {
  // A peer that goes away must not end the runner: its write fails with EPIPE instead. Children
  // get the default disposition back when they are spawned.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  return brelmoth::cli::Run(args, std::cin, std::cout, std::cerr);
}
