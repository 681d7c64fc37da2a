/*
 * Picks the service manager by an exact, case-sensitive match on the operating system's name. The
 * systemd and launchd managers take over the given System; the Windows branch leaves sys untouched
 * and builds its own control-manager layer and clock.
 */
#include "internal/service/service.h"

#include <fmt/format.h>

#include "internal/service/launchd.h"
#include "internal/service/systemd.h"
#include "internal/service/windows.h"

namespace brelmoth::service {

rt::Result<std::unique_ptr<Manager>> New(std::string_view os, std::shared_ptr<System> sys) {
  if (os == "linux") return std::make_unique<Systemd>(std::move(sys));
  if (os == "darwin") return std::make_unique<Launchd>(std::move(sys));
  if (os == "windows") {
    return std::make_unique<Windows>(NewServiceControlManager(), std::make_shared<SteadyClock>(),
                                     std::chrono::seconds(1));
  }
  return rt::Fail(rt::Errorf(
      "services are not supported on {}: start \"brelmoth-code-runner run\" with your init system",
      os));
}

}  // namespace brelmoth::service
