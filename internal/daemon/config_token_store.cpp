/*
 * Fills a TokenStore with the configuration module's rewrite lock and its token replacement.
 */
#include <memory>

#include "internal/config/rewrite.h"
#include "internal/daemon/token_renewal.h"

namespace brelmoth::daemon {

TokenStore ConfigTokenStore() {
  return {
      .Lock = [](const rt::Scope& scope,
                 std::string_view config_path) -> rt::Result<std::shared_ptr<void>> {
        auto lock = config::RewriteLock::Acquire(config_path, scope);
        if (!lock) return rt::Fail(lock.error());
        // The type-erased pointer still runs RewriteLock's destructor, so the lock object lives
        // until the last copy is dropped.
        return std::make_shared<config::RewriteLock>(std::move(*lock));
      },
      .Replace = config::ReplaceToken,
  };
}

}  // namespace brelmoth::daemon
