#include <memory>

#include "internal/config/rewrite.h"
#include "internal/daemon/token_renewal.h"

namespace brelmoth::daemon {

TokenStore ConfigTokenStore() {
  return {
      .Lock = [](std::string_view config_path) -> rt::Result<std::shared_ptr<void>> {
        auto lock = config::RewriteLock::Acquire(config_path);
        if (!lock) return rt::Fail(lock.error());
        return std::make_shared<config::RewriteLock>(std::move(*lock));
      },
      .Replace = config::ReplaceToken,
  };
}

}  // namespace brelmoth::daemon
