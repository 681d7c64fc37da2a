// The command line: every command is a function of its arguments and the three standard
// streams that returns the exit code; only main ends the process.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace brelmoth::cli {

// Dispatches on the first argument (the process arguments after the program name).
int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
        std::ostream& err);

}  // namespace brelmoth::cli
