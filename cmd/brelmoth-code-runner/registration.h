// The commands that manage registered runners from a console: register, verify, unregister
// and reset-token. Each coordinator call has a limit of 60 s. Results go to `out`, messages and
// errors to `err`; exit codes as in cli.h.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace brelmoth::cli {

// Checks a runner authentication token with the coordinator and appends the runner to the
// configuration file. Prompts for missing values when `in` is a console (see Prompter).
int cmdRegister(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                std::ostream& err);

// Verifies the named runner, or every configured runner.
int cmdVerify(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Removes this machine's runner manager on the coordinator and then the runner entries.
int cmdUnregister(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Has the coordinator issue a new token for a runner and stores it; the configuration stays
// locked against other rewrites from the check that it can be stored until it is stored.
int cmdResetToken(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace brelmoth::cli
