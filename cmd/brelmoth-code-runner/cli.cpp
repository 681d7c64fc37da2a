#include "cmd/brelmoth-code-runner/cli.h"

#include <ostream>

#include <fmt/format.h>

#include "internal/rt/buildinfo.h"
#include "internal/rt/platform.h"

namespace brelmoth::cli {

int Run(const std::vector<std::string>& args, std::istream& /*in*/, std::ostream& out,
        std::ostream& err) {
  if (!args.empty() && (args[0] == "version" || args[0] == "--version")) {
    out << fmt::format("brelmoth-code-runner {} ({}) {}/{} {}\n", rt::BuildVersion(),
                       rt::BuildRevision(), rt::kOS, rt::kArch, rt::BuildToolchain());
    return 0;
  }
  err << "usage: brelmoth-code-runner <command> [flags]\n";
  return 2;
}

}  // namespace brelmoth::cli
