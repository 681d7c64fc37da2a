/*
 * Parses a service command line, gathers one service::Options from the flags, the process identity
 * and the configuration, and hands it to a platform manager. cmdServiceWith drives this: usage
 * checks come first, then the options are completed, and the factory is asked for a manager last,
 * so a rejected command line or a failed install preparation reaches no manager. operate runs the
 * single operation and turns success into text and an exit code; errors come back as Results for
 * cmdServiceWith to print. Install insists on a configuration that loads and has runners, while
 * the other subcommands do without one.
 */
#include "cmd/brelmoth-code-runner/cmd_service.h"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <istream>
#include <ostream>

#include "cmd/brelmoth-code-runner/shared.h"
#include "internal/config/config.h"
#include "internal/rt/duration.h"
#include "internal/rt/platform.h"
#include "internal/rt/quote.h"

namespace brelmoth::cli {
namespace {

// Reading stops after this many bytes even without a line feed; a line feed that is read counts
// towards it.
constexpr size_t kPasswordLineLimit = 4096;
// Makes the manager's stop timeout outlast the configured shutdown timeout: 600 s in the
// configuration gives 700 s.
constexpr std::chrono::seconds kStopMargin{100};
constexpr std::chrono::seconds kDefaultStopTimeout{3700};

// The test compares this text with a copy of its own, so a change here has to be made there too.
std::string buildServiceUsage() {
  return "usage: brelmoth-code-runner service <install|uninstall|start|stop|status> [flags]\n"
         "\n"
         "  install    install the runner as a service started at boot, and start it\n"
         "  uninstall  stop the service (running jobs finish first) and remove it\n"
         "  start      start the service\n"
         "  stop       stop the service; running jobs finish first (up to shutdown_timeout)\n"
         "  status     print running, stopped or not installed\n"
         "\n"
         "Linux: a systemd unit (/etc/systemd/system as root, ~/.config/systemd/user otherwise).\n"
         "macOS: a launchd LaunchDaemon (/Library/LaunchDaemons as root) or LaunchAgent "
         "(~/Library/LaunchAgents).\n"
         "Windows: a Windows service (from an elevated prompt); logs go to "
         "brelmoth-code-runner.log next to\n"
         "the configuration.\n";
}

// The match is exact and case-sensitive. operate treats whatever is not one of its first four
// names as status, so a name added here needs a branch there.
bool isSubcommand(const std::string& s) {
  return s == "install" || s == "uninstall" || s == "start" || s == "stop" || s == "status";
}

// Works on the text alone, so the path need not exist and symbolic links are not followed. With
// /srv as the working directory, "./no/../x.toml" becomes /srv/x.toml.
rt::Result<std::string> absolutePath(const std::string& path) {
  std::filesystem::path p(path);
  if (p.is_relative()) {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return rt::Fail(rt::Wrap(rt::OsError(ec.value()), "getwd"));
    p = cwd / p;
  }
  // Normalising keeps a trailing slash, which the loop below strips; its size check leaves the
  // root "/" whole.
  std::string clean = p.lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

// $HOME, else the password database's entry; empty when neither names one.
std::string currentHome() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  // getpwuid_r puts the entry's strings in this buffer and pw_dir points into it, so the directory
  // must be copied into the returned string before the buffer goes.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // The call also returns 0 when the user has no entry and then leaves `found` null, so both are
  // tested.
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "";
}

rt::Result<std::string> executablePath() {
  char resolved[PATH_MAX];
  if (::realpath("/proc/self/exe", resolved) == nullptr) {
    return rt::Fail(rt::PathError("realpath", "/proc/self/exe", errno));
  }
  return std::string(resolved);
}

std::chrono::nanoseconds stopTimeoutOf(const config::Config& config) {
  return rt::SaturatingAdd(config.ShutdownTimeoutDuration(), kStopMargin);
}

// One line of at most kPasswordLineLimit bytes (the end of the input also ends it), without its
// trailing carriage returns and line feeds.
rt::Result<std::string> readPasswordLine(std::istream& in) {
  std::string line;
  // The size is tested before the read, so no byte past the limit is consumed. `c` is an int to
  // keep the end of the input distinct from a 0xFF byte.
  for (int c;
       line.size() < kPasswordLineLimit && (c = in.get()) != std::char_traits<char>::eof();) {
    line.push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  // Tests bad() and not fail(), because reaching the end of the input also sets the fail bit and
  // is a normal end of the line.
  if (in.bad()) return rt::Fail(rt::Error("input/output error"));
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

// Runs the subcommand's operation and prints its result; returns the exit code.
rt::Result<int> operate(service::Manager& manager, const std::string& subcommand,
                        const service::Options& options, std::ostream& out) {
  const std::string name = rt::Quote(options.Name);
  if (subcommand == "install") {
    // An error returns before anything is printed, so `out` gets text just for an operation that
    // succeeded.
    if (rt::Error err = manager.Install(options)) return rt::Fail(err);
    out << fmt::format("Service {} installed and started (configuration {}).\n", name,
                       options.Config);
    if (!options.LogFile.empty()) out << fmt::format("Logs: {}\n", options.LogFile);
    return 0;
  }
  if (subcommand == "uninstall") {
    if (rt::Error err = manager.Uninstall(options)) return rt::Fail(err);
    out << fmt::format("Service {} stopped and removed. The configuration {} is kept.\n", name,
                       options.Config);
    return 0;
  }
  if (subcommand == "start") {
    if (rt::Error err = manager.Start(options)) return rt::Fail(err);
    out << fmt::format("Service {} started.\n", name);
    return 0;
  }
  if (subcommand == "stop") {
    if (rt::Error err = manager.Stop(options)) return rt::Fail(err);
    out << fmt::format("Service {} stopped.\n", name);
    return 0;
  }
  // Only status is left here, since cmdServiceWith has already refused unknown names.
  auto state = manager.Status(options);
  if (!state) return rt::Fail(state.error());
  out << fmt::format("{}: {}\n", options.Name, *state);
  return *state == "running" ? 0 : 3;
}

}  // namespace

rt::Result<std::unique_ptr<service::Manager>> newServiceManager() {
  return service::New(rt::kOS, std::make_shared<service::OS>());
}

const std::string& ServiceUsageText() {
  static const std::string text = buildServiceUsage();
  return text;
}

// Expects options.Config to be set. Standard input is read last, after the other checks have
// passed. A failure can leave `options` partly filled, so the caller must not go on with them.
int prepareInstall(service::Options& options, bool password_stdin, std::istream& in,
                   std::ostream& err) {
  auto loaded = config::Load(options.Config);
  if (!loaded) {
    err << loaded.error().Message() << '\n'
        << "register a runner (brelmoth-code-runner register --config " << options.Config
        << ") before installing the service\n";
    return 1;
  }
  // An empty file loads without error, so missing runners need a check of their own.
  if (loaded->Runners.empty()) {
    err << "no runners are configured in " << options.Config
        << ": register one before installing the service\n";
    return 1;
  }
  options.StopTimeout = stopTimeoutOf(*loaded);
  auto executable = executablePath();
  if (!executable) {
    err << "locate brelmoth-code-runner: " << executable.error().Message() << '\n';
    return 1;
  }
  options.Executable = *executable;
  options.LogFile = (std::filesystem::path(loaded->Dir) / "brelmoth-code-runner.log").string();
  if (password_stdin) {
    auto password = readPasswordLine(in);
    if (!password) {
      err << "read the password: " << password.error().Message() << '\n';
      return 1;
    }
    options.Password = std::move(*password);
  }
  return 0;
}

int cmdServiceWith(const ServiceManagerFactory& factory, const std::vector<std::string>& args,
                   std::istream& in, std::ostream& out, std::ostream& err) {
  // Flags must follow the subcommand: "service --config x status" ends here with the plain usage.
  if (args.empty() || args[0].starts_with("-")) {
    err << ServiceUsageText();
    return 2;
  }
  const std::string& subcommand = args[0];
  CommandFlags flags("service " + subcommand, err);
  std::string& name = flags.String("name", std::string(service::kProgramName),
                                   "service name (systemd unit, launchd label or Windows service)");
  std::string& user =
      flags.String("user", "",
                   "run the service as this user (system services; on Windows DOMAIN\\user or NT "
                   "SERVICE\\name)");
  bool& password_stdin = flags.Bool("password-stdin", false,
                                    "Windows: read the password of --user from standard input");
  // Parsing fills the variables bound above. It comes before the name check, so an unknown
  // subcommand with a bad flag gets the flag error.
  if (flags.Parse({args.begin() + 1, args.end()})) return 2;
  if (!isSubcommand(subcommand)) {
    err << fmt::format("unknown service command {}\n\n{}", rt::Quote(subcommand),
                       ServiceUsageText());
    return 2;
  }
  auto config_path = absolutePath(flags.config);
  if (!config_path) {
    err << config_path.error().Message() << '\n';
    return 1;
  }

  service::Options options;
  options.StopTimeout = kDefaultStopTimeout;
  options.Name = name;
  options.Config = *config_path;
  options.User = user;
  options.System = ::geteuid() == 0;
  options.Home = currentHome();
  options.UID = static_cast<int64_t>(::getuid());

  if (subcommand == "install") {
    if (int code = prepareInstall(options, password_stdin, in, err); code != 0) return code;
  } else if (auto loaded = config::Load(options.Config)) {
    // A configuration that does not load is ignored and the default timeout stands, so a service
    // can still be stopped or removed without it.
    options.StopTimeout = stopTimeoutOf(*loaded);
  }

  auto manager = factory();
  if (!manager) {
    err << manager.error().Message() << '\n';
    return 1;
  }
  auto code = operate(**manager, subcommand, options, out);
  if (!code) {
    err << code.error().Message() << '\n';
    // rt::Is looks through wrapped errors, so ErrNotInstalled gives 3 even beneath added context.
    return rt::Is(code.error(), service::ErrNotInstalled) ? 3 : 1;
  }
  return *code;
}

int cmdService(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
               std::ostream& err) {
  return cmdServiceWith(newServiceManager, args, in, out, err);
}

}  // namespace brelmoth::cli
