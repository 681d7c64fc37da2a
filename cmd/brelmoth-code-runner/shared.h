// Operations that several commands share: the common flags, loading the configuration with its
// user messages, choosing runners and reading a runner token.
#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/brelmoth-code-runner/flags.h"
#include "internal/api/client.h"
#include "internal/config/config.h"
#include "internal/rt/error.h"

namespace brelmoth::cli {

// The flag set of one command (named by the command, "service install" for service
// subcommands), with the flag `config` (default config::DefaultPath(), evaluated now).
class CommandFlags : public FlagSet {
 public:
  CommandFlags(std::string command, std::ostream& err);
  std::string& config;
};

// Loads the configuration at `path` as the user wrote it. Prints the registration hint for a
// missing file, the error's text for any other failure, and each warning as "warning: <text>"
// on success, all to `messages`.
std::optional<config::Config> loadConfig(const std::string& path, std::ostream& messages);

// The runners a command acts on: the one named (all false), all of them (all true, or no name
// with at most one runner configured). `offers_all` picks the hint when several runners are
// configured and none is named.
rt::Result<std::vector<config::Runner>> selectRunners(const config::Config& config,
                                                      std::string_view name, bool all,
                                                      bool offers_all);

// The coordinator client of one runner: its URL, resolved token and CA file, this build's
// version and the client's default time limits. Each command makes one per runner it talks to.
rt::Result<std::unique_ptr<api::Client>> newClient(const config::Runner& runner);

// The runner token from the first source given: --token as is, --token-file trimmed, one line
// of standard input (at most 4096 bytes) trimmed, $VORLANK_RUNNER_TOKEN trimmed.
rt::Result<std::string> readToken(const std::string& token, const std::string& token_file,
                                  bool token_stdin, std::istream& in);

}  // namespace brelmoth::cli
