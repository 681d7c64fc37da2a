/*
 * Runs serve through the dispatcher if the process is a service; nullopt means serve was not run
 * here.
 */
#include "internal/service/dispatcher.h"

#include <utility>

#include "internal/service/service.h"

namespace brelmoth::service {

const rt::Error ErrDispatcherUnavailable(
    "the service control dispatcher is not available on this system");

std::optional<int> RunAsService(ServiceDispatcher& dispatcher, ServeFunc serve) {
  if (!dispatcher.IsService()) return std::nullopt;
  ServiceHandler handler(std::move(serve));
  // A true result from Run gives 1, whatever the handler's code.
  if (dispatcher.Run(kProgramName, handler)) return 1;
  return handler.Code();
}

}  // namespace brelmoth::service
