// This system has no service control manager: every connection attempt fails.
#include "internal/service/scm.h"

namespace brelmoth::service {
namespace {

class Unavailable : public ServiceControlManager {
 public:
  rt::Result<std::unique_ptr<ScmConnection>> Connect() override {
    return rt::Fail(ErrScmUnavailable);
  }
};

}  // namespace

std::shared_ptr<ServiceControlManager> NewServiceControlManager() {
  return std::make_shared<Unavailable>();
}

}  // namespace brelmoth::service
