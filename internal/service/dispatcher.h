// Running the process as a Windows service: the service control dispatcher connects the process
// to the service control manager and runs a ServiceHandler (service_host.h) between the
// manager's control requests and its status reports.
//
// `run` asks the dispatcher first: only a process that the service control manager started
// serves under it; any other (every process on this system) watches its stop signals instead.
// Implementations: the platform's (NewServiceDispatcher; on this system never a service) and an
// in-memory fake for tests (fake_dispatcher.h).
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "internal/rt/error.h"
#include "internal/service/service_host.h"

namespace brelmoth::service {

// "the service control dispatcher is not available on this system"
extern const rt::Error ErrDispatcherUnavailable;

class ServiceDispatcher {
 public:
  virtual ~ServiceDispatcher() = default;
  // Whether the service control manager started this process; false when that cannot be told.
  virtual bool IsService() = 0;
  // Connects to the service control manager as the service `name` (a service in its own process
  // runs under its installed name whatever this says), runs `handler.Execute` on the
  // dispatcher's thread and reports STOPPED with its result. Blocks until the service has
  // stopped; an error when the dispatcher could not run the service.
  virtual rt::Error Run(std::string_view name, ServiceHandler& handler) = 0;
};

// The service control dispatcher of this platform.
std::shared_ptr<ServiceDispatcher> NewServiceDispatcher();

// Serves under the dispatcher when the process runs as a service: returns the exit code of the
// service run (the serve function's, or 1 when the dispatcher failed), or nullopt when the
// process is not a service and the caller watches its stop signals itself.
std::optional<int> RunAsService(ServiceDispatcher& dispatcher, ServeFunc serve);

}  // namespace brelmoth::service
