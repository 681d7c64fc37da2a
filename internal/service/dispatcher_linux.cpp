// This system has no service control manager: no process runs as a Windows service.
#include "internal/service/dispatcher.h"

namespace brelmoth::service {
namespace {

class NotAService : public ServiceDispatcher {
 public:
  bool IsService() override { return false; }
  rt::Error Run(std::string_view, ServiceHandler&) override { return ErrDispatcherUnavailable; }
};

}  // namespace

std::shared_ptr<ServiceDispatcher> NewServiceDispatcher() {
  return std::make_shared<NotAService>();
}

}  // namespace brelmoth::service
