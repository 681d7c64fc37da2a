// The Windows service control manager, as the Windows service manager uses it: connect, open or
// create a service, query its state, start it, send it STOP, set its recovery actions and
// pre-shutdown timeout, and mark it for deletion.
//
// Ownership: a connection and a service handle are closed when their objects are destroyed;
// a service handle may outlive the connection that opened it. Implementations here: the
// platform's (NewServiceControlManager; on this system connecting always fails) and an in-memory
// fake for tests (fake_scm.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/rt/error.h"

namespace brelmoth::service {

// "the service control manager is not available on this system"
extern const rt::Error ErrScmUnavailable;
// The named service does not exist (system error 1060).
extern const rt::Error ErrServiceDoesNotExist;

// A service's current state, numbered as the service control manager numbers it.
enum class ServiceState : uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
  kContinuePending = 5,
  kPausePending = 6,
  kPaused = 7,
};

// A service to create: always in its own process, started automatically, errors ignored.
struct ServiceDefinition {
  std::string Name;
  std::string DisplayName;
  std::string Description;
  std::string CommandLine;  // the program and its arguments, quoted for the command line
  std::string User;         // empty: the local system account
  std::string Password;
  bool DelayedAutoStart = false;
};

// What happens when the service fails.
struct RecoveryActions {
  std::vector<std::chrono::milliseconds> RestartDelays;  // one restart action per entry
  std::chrono::seconds ResetPeriod{0};  // the failure count starts again after this long
  bool OnNonCrashFailures = false;      // a stop with a non-zero exit code is a failure too
};

class ServiceHandle {
 public:
  virtual ~ServiceHandle() = default;
  virtual rt::Result<ServiceState> Query() = 0;
  // Starts the service without arguments.
  virtual rt::Error Start() = 0;
  // Sends the STOP control.
  virtual rt::Error SendStop() = 0;
  virtual rt::Error SetRecovery(const RecoveryActions& actions) = 0;
  virtual rt::Error SetPreShutdownTimeout(uint32_t milliseconds) = 0;
  // Marks the service for deletion; it goes when its last handle is closed.
  virtual rt::Error Delete() = 0;
};

class ScmConnection {
 public:
  virtual ~ScmConnection() = default;
  // ErrServiceDoesNotExist (in the chain) when no service has that name.
  virtual rt::Result<std::unique_ptr<ServiceHandle>> Open(const std::string& name) = 0;
  virtual rt::Result<std::unique_ptr<ServiceHandle>> Create(const ServiceDefinition& service) = 0;
};

class ServiceControlManager {
 public:
  virtual ~ServiceControlManager() = default;
  // Connects to the local service control manager with the rights to create services.
  virtual rt::Result<std::unique_ptr<ScmConnection>> Connect() = 0;
};

// The service control manager of this platform.
std::shared_ptr<ServiceControlManager> NewServiceControlManager();

}  // namespace brelmoth::service
