#include <iostream>
#include <string>
#include <vector>

#include "cmd/brelmoth-code-runner/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return brelmoth::cli::Run(args, std::cin, std::cout, std::cerr);
}
