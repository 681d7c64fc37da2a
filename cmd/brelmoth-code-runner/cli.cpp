/*
 * Turns an argument list into a call of one command and builds the usage and version texts. Run
 * answers help and version itself; the other commands get the arguments after their name and the
 * streams they need, and their return value passes through as the exit code. The usage text comes
 * from a table while the dispatch is a separate chain of comparisons, so a new command needs an
 * entry in both.
 */
#include "cmd/brelmoth-code-runner/cli.h"

#include <fmt/format.h>

#include <ostream>
#include <string_view>

#include "cmd/brelmoth-code-runner/cmd_run.h"
#include "cmd/brelmoth-code-runner/cmd_service.h"
#include "cmd/brelmoth-code-runner/registration.h"
#include "cmd/brelmoth-code-runner/shared.h"
#include "internal/rt/buildinfo.h"
#include "internal/rt/platform.h"
#include "internal/rt/quote.h"

namespace brelmoth::cli {
namespace {

struct CommandLine {
  std::string_view name;
  std::string_view description;
};

// The order here is the order in the usage text. An entry without a branch in Run would be listed
// and still be answered as unknown.
constexpr CommandLine kCommands[] = {
    {"register", "verify a runner authentication token and add the runner to the configuration"},
    {"verify", "verify the configured runners"},
    {"unregister", "remove this machine's runner manager and the runner from the configuration"},
    {"run",
     "run until SIGTERM, SIGINT, Ctrl+C or a service stop (a second one interrupts running jobs)"},
    {"run-single", "run jobs of one runner, then exit"},
    {"reset-token", "reset a runner authentication token and store the new one"},
    {"check-config", "validate the configuration and exit"},
    {"service",
     "install, uninstall, start, stop or show the status of the runner service\n"
     "                 (systemd on Linux, launchd on macOS, the service control manager on "
     "Windows)"},
    {"version", "print the version"},
};

std::string buildUsage() {
  std::string text = "usage: brelmoth-code-runner <command> [flags]\n\ncommands:\n";
  // Two spaces and a name padded to 15 columns put each description after 17 characters
  // ("register" gets 7 spaces of padding), which is why the second line of the service entry
  // starts with 17 spaces.
  for (const auto& c : kCommands) text += fmt::format("  {:<15}{}\n", c.name, c.description);
  text +=
      "\n"
      "Every command accepts --config (default: $VORLANK_RUNNER_CONFIG, then "
      "/etc/brelmoth-runner/config.toml\n"
      "for root or %ProgramData%\\brelmoth-runner\\config.toml for a Windows administrator or "
      "service, then\n"
      "~/.brelmoth-runner/config.toml). Run \"brelmoth-code-runner <command> -h\" for flags.\n";
  return text;
}

}  // namespace

const std::string& UsageText() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::string text = buildUsage();
  return text;
}

std::string VersionLine() {
  return fmt::format("brelmoth-code-runner {} ({}) {}/{} {}\n", rt::BuildVersion(),
                     rt::BuildRevision(), rt::kOS, rt::kArch, rt::BuildToolchain());
}

int cmdCheckConfig(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  CommandFlags flags("check-config", err);
  // Parse returns true when the command must stop. That includes -h, so asking for a command's
  // flags exits with 2, unlike the top-level help.
  if (flags.Parse(args)) return 2;
  if (!loadConfig(flags.config, err)) return 1;
  out << "configuration is valid\n";
  return 0;
}

int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
        std::ostream& err) {
  if (args.empty()) {
    err << UsageText();
    return 2;
  }
  const std::string& command = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "-h" || command == "help" || command == "--help") {
    out << UsageText();
    return 0;
  }
  if (command == "version" || command == "--version") {
    out << VersionLine();
    return 0;
  }
  if (command == "check-config") return cmdCheckConfig(rest, out, err);
  if (command == "service") return cmdService(rest, in, out, err);
  if (command == "run") return cmdRun(rest, err);
  if (command == "register") return cmdRegister(rest, in, out, err);
  if (command == "verify") return cmdVerify(rest, out, err);
  if (command == "unregister") return cmdUnregister(rest, out, err);
  if (command == "reset-token") return cmdResetToken(rest, out, err);
  if (command == "run-single") return cmdRunSingle(rest, err);
  // Quote escapes control characters, so a tab in the name is printed as \t.
  err << fmt::format("unknown command {}\n\n{}", rt::Quote(command), UsageText());
  return 2;
}

}  // namespace brelmoth::cli
