/*
 * Turns the runner's options into a service definition and drives the service control manager with
 * it. Options are checked and converted by WindowsService before Install opens a connection;
 * Install then creates the service, sets its recovery and timeout, and starts it last. Start, Stop
 * and Status reach an existing service through open, which makes a new connection on each call.
 * Uninstall runs Stop to its end and then opens the service again to delete it.
 */
#include "internal/service/windows.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <thread>

#include "internal/rt/quote.h"
#include "internal/service/detail.h"

namespace brelmoth::service {
namespace {

constexpr std::string_view kDisplayName = "BRELMOTH Code runner";
// Length of the delay list made in Install: three entries, each the RestartDelay of the spec.
constexpr int kRestartActions = 3;
constexpr std::chrono::seconds kFailureResetPeriod{86400};

// Tests the ASCII ranges directly, so the result does not depend on the locale.
bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The service control manager refuses a display name that another service uses, so every
// service but the default one carries its name in it.
std::string displayName(const std::string& name) {
  if (name == kProgramName) return std::string(kDisplayName);
  return fmt::format("{} ({})", kDisplayName, name);
}

// Deletes a service whose set-up failed, so that no half-configured service stays behind.
rt::Error rollBack(ServiceHandle& service, rt::Error err) {
  // An rt::Error converts to true when it holds a failure. The set-up error stays the cause of the
  // combined error; the removal error survives only in the text.
  if (rt::Error removed = service.Delete()) {
    return rt::Error::WithCause(
        fmt::format("{} (removing the service again failed: {})", err.Message(), removed.Message()),
        err);
  }
  return err;
}

}  // namespace

std::chrono::steady_clock::time_point SteadyClock::Now() {
  return std::chrono::steady_clock::now();
}

void SteadyClock::Sleep(rt::Duration d) { std::this_thread::sleep_for(d); }

bool isWindowsAbs(std::string_view path) {
  // Any path that starts with two backslashes passes; the rest of it is not looked at.
  if (path.starts_with("\\\\")) return true;
  // The length test comes first to keep the indexing in range. "C:config.toml" fails at path[2]:
  // it depends on the current directory of drive C.
  return path.size() > 2 && isLetter(path[0]) && path[1] == ':' &&
         (path[2] == '\\' || path[2] == '/');
}

std::string windowsArg(std::string_view arg) {
  // Backslashes alone need no quoting, so a plain path stays as it is. An empty argument must get
  // quotes, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == arg.npos) return std::string(arg);
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    // Backslashes are held back until the next character shows how many to write. In a\"b one is
    // held when the quote comes, so 2 * 1 + 1 = 3 are written before it.
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count only before a double quote: double them there, and escape the quote.
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    out += c;
    backslashes = 0;
  }
  // The closing quote follows: the trailing backslashes are doubled too.
  out.append(2 * backslashes, '\\');
  out += '"';
  return out;
}

uint32_t preShutdownMilliseconds(std::chrono::seconds timeout) {
  // The most whole seconds that fit: 4294967295 / 1000 = 4294967.
  constexpr int64_t kMaxSeconds = std::numeric_limits<uint32_t>::max() / 1000;
  // The clamp comes before the multiplication, so that no timeout can overflow it. Negative values
  // become 0, and one second above the limit is kept as the mark for "too long".
  int64_t seconds = std::clamp<int64_t>(timeout.count(), 0, kMaxSeconds + 1);
  if (seconds > kMaxSeconds) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(seconds * 1000);
}

rt::Result<WindowsServiceSpec> WindowsService(const Options& o) {
  if (rt::Error err = validate(o)) return rt::Fail(err);
  // An empty path fails here too.
  if (!isWindowsAbs(o.Executable) || !isWindowsAbs(o.Config) || !isWindowsAbs(o.LogFile)) {
    return rt::Fail(
        rt::Error("the executable, configuration and log paths must be absolute (C:\\...)"));
  }
  if (!o.System) {
    return rt::Fail(
        rt::Error("installing a Windows service needs an elevated administrator prompt"));
  }
  // The backslash, the dot and the space are not in this set, because the accepted account forms
  // use them. An empty user passes.
  if (o.User.find_first_of("\"/[]:;|=,+*?<>") != o.User.npos) {
    return rt::Fail(
        rt::Errorf("user {} is not an account name (DOMAIN\\user, .\\user or NT "
                   "SERVICE\\name)",
                   rt::Quote(o.User)));
  }
  // DelayedAutoStart and RestartDelay are not set below and keep the defaults of the struct.
  WindowsServiceSpec spec;
  spec.Name = o.Name;
  spec.DisplayName = displayName(o.Name);
  spec.Description = "Runs CI jobs of BRELMOTH Code (brelmoth-code-runner run).";
  spec.Executable = o.Executable;
  spec.Args = runArgs(o);
  spec.User = o.User;
  spec.Password = o.Password;
  // The same stopSeconds value limits the wait in Stop.
  spec.PreShutdownTimeout = std::chrono::seconds(stopSeconds(o));
  return spec;
}

Windows::Windows(std::shared_ptr<ServiceControlManager> scm, std::shared_ptr<Clock> clock,
                 rt::Duration poll)
    : Poll(poll), scm_(std::move(scm)), clock_(std::move(clock)) {}

rt::Result<std::unique_ptr<ScmConnection>> Windows::connect() {
  auto connection = scm_->Connect();
  if (!connection) {
    return rt::Fail(rt::Wrap(connection.error(),
                             "connect to the service control manager (run as administrator)"));
  }
  return connection;
}

// Hands back the connection together with the service, so that it stays open as long as the
// service handle is used. Errors other than a missing service pass through unchanged.
rt::Result<Windows::Opened> Windows::open(const std::string& name) {
  auto connection = connect();
  if (!connection) return rt::Fail(connection.error());
  auto service = (*connection)->Open(name);
  if (!service) {
    if (rt::Is(service.error(), ErrServiceDoesNotExist)) {
      return rt::Fail(detail::withSubject(ErrNotInstalled, name));
    }
    return rt::Fail(service.error());
  }
  return Opened{std::move(*connection), std::move(*service)};
}

rt::Error Windows::Install(const Options& o) {
  auto spec = WindowsService(o);
  if (!spec) return spec.error();
  auto connection = connect();
  if (!connection) return connection.error();
  // The handle of this probe is a temporary and is closed once the condition is evaluated. Only a
  // successful open ends the install here; after a failed one, Create decides.
  if ((*connection)->Open(spec->Name)) return detail::withSubject(ErrAlreadyInstalled, spec->Name);

  // The executable is quoted like the arguments: a path under "Program Files" would otherwise
  // split at the space.
  std::string command_line = windowsArg(spec->Executable);
  for (const auto& arg : spec->Args) command_line += " " + windowsArg(arg);
  auto service = (*connection)
                     ->Create(ServiceDefinition{
                         .Name = spec->Name,
                         .DisplayName = spec->DisplayName,
                         .Description = spec->Description,
                         .CommandLine = std::move(command_line),
                         .User = spec->User,
                         .Password = spec->Password,
                         .DelayedAutoStart = spec->DelayedAutoStart,
                     });
  if (!service) return rt::Wrap(service.error(), "create the service");

  // Recovery and timeout are set before Start, so the service never runs without them. From here
  // on, a failed step has a created service to remove.
  RecoveryActions recovery{
      .RestartDelays = std::vector<std::chrono::milliseconds>(kRestartActions, spec->RestartDelay),
      .ResetPeriod = kFailureResetPeriod,
      .OnNonCrashFailures = true,
  };
  if (rt::Error err = (*service)->SetRecovery(recovery)) {
    return rollBack(**service, rt::Wrap(err, "set the recovery actions"));
  }
  if (rt::Error err =
          (*service)->SetPreShutdownTimeout(preShutdownMilliseconds(spec->PreShutdownTimeout))) {
    return rollBack(**service, rt::Wrap(err, "set the pre-shutdown timeout"));
  }
  // A service that does not start stays installed: the error says why.
  return (*service)->Start();
}

rt::Error Windows::Uninstall(const Options& o) {
  // Stop returns success only once the service has stopped, so a refused STOP or a timeout leaves
  // the service installed.
  if (rt::Error err = Stop(o)) return err;
  auto opened = open(o.Name);
  if (!opened) return opened.error();
  return opened->service->Delete();
}

rt::Error Windows::Start(const Options& o) {
  auto opened = open(o.Name);
  if (!opened) return opened.error();
  auto state = opened->service->Query();
  // Every known state but stopped counts as success and sends nothing. If the query fails, the
  // start is tried and its own result is returned.
  if (state && *state != ServiceState::kStopped) return {};
  return opened->service->Start();
}

rt::Error Windows::Stop(const Options& o) {
  auto opened = open(o.Name);
  if (!opened) return opened.error();
  ServiceHandle& service = *opened->service;
  auto state = service.Query();
  if (!state) return state.error();
  if (*state == ServiceState::kStopped) return {};
  // A service that is already stopping gets no second STOP and goes straight to the wait.
  if (*state != ServiceState::kStopPending) {
    if (rt::Error err = service.SendStop()) return rt::Wrap(err, "stop the service");
  }
  const int64_t seconds = stopSeconds(o);
  const rt::Duration limit = rt::SecondsToDuration(seconds);
  // A zero or negative Poll would make the loop query without a pause, so one second takes its
  // place.
  const rt::Duration poll = Poll > rt::Duration::zero() ? Poll : std::chrono::seconds(1);
  const auto start = clock_->Now();
  for (;;) {
    // Elapsed time is compared with the limit; adding a very large limit to the start time could
    // overflow.
    const rt::Duration elapsed = clock_->Now() - start;
    if (elapsed >= limit) break;
    // The last sleep is cut to the time left: with a limit of 5 s and a poll of 2 s the sleeps are
    // 2, 2 and 1 s, and a query still follows the last one.
    clock_->Sleep(std::min(poll, limit - elapsed));
    // A failed query is passed over: the next one may succeed.
    if (auto now = service.Query(); now && *now == ServiceState::kStopped) return {};
  }
  return rt::Errorf("the service did not stop within {} seconds", seconds);
}

rt::Result<std::string> Windows::Status(const Options& o) {
  auto opened = open(o.Name);
  if (!opened) {
    // A missing service is an answer here, not an error.
    if (rt::Is(opened.error(), ErrNotInstalled)) return "not installed";
    return rt::Fail(opened.error());
  }
  auto state = opened->service->Query();
  if (!state) return rt::Fail(state.error());
  switch (*state) {
    case ServiceState::kStopped:
      return "stopped";
    case ServiceState::kStartPending:
      return "starting";
    case ServiceState::kStopPending:
      return "stopping";
    case ServiceState::kRunning:
      return "running";
    default:
      // Pending continue, pending pause and paused end here, for example "state 7" for kPaused.
      return fmt::format("state {}", static_cast<uint32_t>(*state));
  }
}

}  // namespace brelmoth::service
