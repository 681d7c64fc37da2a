// The Windows service manager: installs, starts, stops, reports and removes the runner's service
// through the service control manager layer (scm.h). Platform-neutral; on this system the
// platform's layer refuses to connect, and tests use the fake.
//
// Every operation closes the handles it opened before it returns. Stop waits on the Clock it is
// given, so tests run the wait on a fake clock.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/rt/duration.h"
#include "internal/service/scm.h"
#include "internal/service/service.h"

namespace brelmoth::service {

// The time source of waits.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point Now() = 0;
  virtual void Sleep(rt::Duration d) = 0;
};

// The steady clock and a real sleep.
class SteadyClock : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() override;
  void Sleep(rt::Duration d) override;
};

// The service to create, made from the options.
struct WindowsServiceSpec {
  std::string Name;
  std::string DisplayName;  // "BRELMOTH Code runner", with " (<Name>)" for any other name
  std::string Description;
  std::string Executable;
  std::vector<std::string> Args;
  std::string User;
  std::string Password;
  bool DelayedAutoStart = true;
  std::chrono::seconds RestartDelay{10};
  std::chrono::seconds PreShutdownTimeout{0};
};

// Checks the options for a Windows service (absolute paths, elevation, account name) and makes
// the service definition.
rt::Result<WindowsServiceSpec> WindowsService(const Options& options);

// True for "C:\..." or "C:/..." (more than two characters) and for network paths ("\\...").
bool isWindowsAbs(std::string_view path);

// One argument quoted by the usual Windows command-line rules, so that the program's argument
// parser gets it back unchanged.
std::string windowsArg(std::string_view arg);

// The pre-shutdown timeout in milliseconds, clamped to the 32-bit field.
uint32_t preShutdownMilliseconds(std::chrono::seconds timeout);

class Windows : public Manager {
 public:
  Windows(std::shared_ptr<ServiceControlManager> scm, std::shared_ptr<Clock> clock,
          rt::Duration poll);

  rt::Error Install(const Options& options) override;
  rt::Error Start(const Options& options) override;
  // "running", "stopped", "starting", "stopping", "not installed" or "state <n>".
  rt::Result<std::string> Status(const Options& options) override;
  // Sends STOP and waits up to stopSeconds for the service to stop, checking every Poll.
  rt::Error Stop(const Options& options) override;
  rt::Error Uninstall(const Options& options) override;

  rt::Duration Poll;

 private:
  // Member order closes the service handle before the connection.
  struct Opened {
    std::unique_ptr<ScmConnection> connection;
    std::unique_ptr<ServiceHandle> service;
  };
  rt::Result<std::unique_ptr<ScmConnection>> connect();
  // ErrNotInstalled wrapped with the name when the service does not exist.
  rt::Result<Opened> open(const std::string& name);

  std::shared_ptr<ServiceControlManager> scm_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace brelmoth::service
