// The operating-system service that runs "brelmoth-code-runner run": one Manager interface with
// a systemd, a launchd and a Windows implementation, chosen by the operating system's name.
//
// The systemd and launchd managers reach files and programs only through System, so tests drive
// them with a recording fake; OS is the real one. The Windows manager talks to the service
// control manager through the layer in scm.h.
//
// Managers return the fixed errors ErrAlreadyInstalled and ErrNotInstalled wrapped with a name
// or path; callers test them with rt::Is. Managers keep no state between calls and may be used
// from one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/rt/error.h"

namespace brelmoth::service {

extern const rt::Error ErrAlreadyInstalled;  // "the service is already installed"
extern const rt::Error ErrNotInstalled;      // "the service is not installed"

// The program's own name: the default service name and the systemd syslog identifier.
inline constexpr std::string_view kProgramName = "brelmoth-code-runner";

// What every manager installs. The command fills it; validate() checks it.
struct Options {
  std::string Name;        // Windows service name, systemd unit name without ".service", label
  std::string Executable;  // absolute path of the program the service runs
  std::string Config;      // absolute path of the configuration file
  std::string LogFile;     // the service's log file; empty: none
  std::string User;        // the account the service runs as; empty: the system's default
  std::string Password;    // the password of User (Windows only); never printed or logged
  bool System = false;     // a system-wide service rather than one of the current user
  std::string Home;        // the current user's home folder (per-user services)
  int64_t UID = -1;        // the current user's numeric ID; -1 when it cannot be read
  std::string Path;        // PATH for the service's environment (launchd); empty: none
  std::chrono::nanoseconds StopTimeout{0};  // how long stopping the service may take
};

// The arguments of the service's program: run --config <Config> [--log-file <LogFile>].
std::vector<std::string> runArgs(const Options& options);

// StopTimeout in whole seconds, cut toward zero; 3700 when that is below 1.
int64_t stopSeconds(const Options& options);

// Checks the name against the service-name rule: 1 to 128 letters, digits, "_", ".", "@" or
// "-", a letter or digit first. Names become file names, so every operation checks them.
rt::Error checkName(std::string_view name);

// Checks the name, that the executable and configuration paths are given, and that no path or
// user holds a line break or NUL.
rt::Error validate(const Options& options);

// True when `user` is a user name the systemd and launchd managers accept.
bool validUserName(std::string_view user);

class Manager {
 public:
  virtual ~Manager() = default;
  virtual rt::Error Install(const Options& options) = 0;
  virtual rt::Error Start(const Options& options) = 0;
  // "running", "stopped", "not installed" or a manager-specific state.
  virtual rt::Result<std::string> Status(const Options& options) = 0;
  virtual rt::Error Stop(const Options& options) = 0;
  virtual rt::Error Uninstall(const Options& options) = 0;
};

// What a program run returned: its standard output and standard error together, and an error
// when it could not be started or did not exit with 0.
struct RunResult {
  std::string Output;
  rt::Error Err;
};

// File and program access of the systemd and launchd managers.
class System {
 public:
  virtual ~System() = default;
  // Whether the path exists; a final symbolic link is not followed.
  virtual bool Exists(const std::string& path) = 0;
  virtual rt::Error Remove(const std::string& path) = 0;
  // Runs the program (searched in PATH) with the arguments. On failure Err reads
  // "<program> <args joined by blanks>: <cause>: <trimmed output>".
  virtual RunResult Run(const std::string& program, const std::vector<std::string>& args) = 0;
  // Creates the file's missing folders with mode 0755, writes the file and sets its mode (also
  // when the file existed).
  virtual rt::Error WriteFile(const std::string& path, std::string_view bytes, mode_t mode) = 0;
};

// The real System of this host.
class OS : public System {
 public:
  bool Exists(const std::string& path) override;
  rt::Error Remove(const std::string& path) override;
  RunResult Run(const std::string& program, const std::vector<std::string>& args) override;
  rt::Error WriteFile(const std::string& path, std::string_view bytes, mode_t mode) override;
};

// The manager for an operating system's name: "linux" systemd over `sys`, "darwin" launchd over
// `sys`, "windows" the service control manager of this platform (polling once a second); any
// other name fails with "services are not supported on <name>: ...".
rt::Result<std::unique_ptr<Manager>> New(std::string_view os, std::shared_ptr<System> sys);

}  // namespace brelmoth::service
