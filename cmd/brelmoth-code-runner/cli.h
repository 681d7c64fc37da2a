// The command line: every command is a function of its arguments and the three standard
// streams that returns the exit code; only main ends the process.
//
// Exit codes: 0 success (also help and version); 1 an operation failed; 2 usage (no or an
// unknown command, flags that do not parse, missing or invalid required input); 3 only from
// service (not installed, or not running).
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace brelmoth::cli {

// Dispatches on the first argument (the process arguments after the program name), compared
// exactly; the command receives the arguments after its name.
int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
        std::ostream& err);

// The usage text, printed unchanged by help and on usage errors.
const std::string& UsageText();

// "brelmoth-code-runner <version> (<revision>) <os>/<arch> <toolchain>\n".
std::string VersionLine();

// check-config: loads and checks the configuration; "configuration is valid" on success.
int cmdCheckConfig(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace brelmoth::cli
