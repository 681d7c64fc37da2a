// The Windows service host's handler as a platform-neutral state machine: what it reports to
// the service control manager for each control request, while the serve function runs the
// runner on a thread of its own. The platform's dispatcher (Windows only) feeds the control
// requests in and sends the status reports out; tests drive both queues directly.
//
//   START_PENDING → RUNNING (accepting STOP, SHUTDOWN, PRESHUTDOWN) → STOP_PENDING (check points
//   1, 2, 3, … with a 30 s wait hint, at each stop request and every progress tick) → the
//   serve function's exit code comes back and Execute returns it.
//
// Only the first STOP, SHUTDOWN or PRESHUTDOWN puts a stop name on the serve function's queue
// ("service stop", "service shutdown", "service pre-shutdown"); later ones only report
// progress: the service manager never forces a stop.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "internal/rt/duration.h"
#include "internal/rt/queue.h"
#include "internal/service/scm.h"

namespace brelmoth::service {

// Controls the service accepts, as the service control manager numbers them.
inline constexpr uint32_t kAcceptStop = 0x1;
inline constexpr uint32_t kAcceptShutdown = 0x4;
inline constexpr uint32_t kAcceptPreShutdown = 0x100;

enum class ServiceControl { kStop, kShutdown, kPreShutdown, kInterrogate, kOther };

// The system's exit code that says the service-specific one holds the service's code.
inline constexpr uint32_t kErrorServiceSpecific = 1066;

struct ServiceStatus {
  ServiceState state = ServiceState::kStopped;
  uint32_t accepts = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHintMs = 0;
  // Set in the final STOPPED report only.
  uint32_t win32ExitCode = 0;
  uint32_t serviceSpecificExitCode = 0;
  bool operator==(const ServiceStatus&) const = default;
};

struct ControlRequest {
  ServiceControl control = ServiceControl::kOther;
  ServiceStatus current;  // what INTERROGATE answers with
};

// Runs the runner until a stop name arrives on the queue; returns the exit code.
using ServeFunc = std::function<int(rt::Queue<std::string>& stop_names)>;

class ServiceHandler {
 public:
  explicit ServiceHandler(ServeFunc serve, rt::Duration progress_interval = std::chrono::seconds(5))
      : serve_(std::move(serve)), progress_(progress_interval) {}

  // Runs the service: returns (whether the exit code is service-specific, exit code); a serve
  // function's code other than 0 is service-specific. The caller (the dispatcher) then reports
  // STOPPED. `requests` and `status` must outlive the call.
  std::pair<bool, uint32_t> Execute(rt::Queue<ControlRequest>& requests,
                                    rt::Queue<ServiceStatus>& status);

  // The serve function's exit code once Execute has returned.
  int Code() const { return code_; }

 private:
  ServeFunc serve_;
  rt::Duration progress_;
  int code_ = 0;
};

// The STOPPED report that follows Execute's result: a service-specific exit code, or success.
ServiceStatus StoppedStatus(std::pair<bool, uint32_t> result);

// The stop name of a control: "service stop", "service shutdown" or "service pre-shutdown";
// empty for the others.
std::string StopName(ServiceControl control);

}  // namespace brelmoth::service
