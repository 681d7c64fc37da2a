// Renewal of one runner's expiring authentication token while the daemon runs.
//
// TokenRenewal::Rotate is the runner's renewal task: it waits until a lead time before the
// token's expiry, asks the coordinator for a new token (ResetToken), stores it and hands it to
// the runner's client, and repeats with the new expiry until its scope ends or the new token
// does not expire. Two resets are at least kMinTokenResetGap apart (see there). A failed reset
// is retried every 5 minutes; when the following verify is
// answered 401 the old token is gone too and the runner is disabled. A reset cut short by the
// end of the scope is no failed reset: nothing is counted, logged or verified.
//
// Storing a new token (Reset, on success):
//   1. the configuration's rewrite lock is taken (before the record lock, so a job start never
//      waits for another process that holds the file); the wait for it ends with the scope,
//      and the new token is then used without being stored (logged as a write failure);
//   2. under `RecordMu`: the token is written to the runner's token file or replaces the old
//      one in the configuration file; the client gets it; the record's Token (when not empty)
//      and ResolvedToken become it. A job start that copies the record under the same lock
//      sees either the whole change or none of it;
//   3. a write failure is logged (error) and the new token is used anyway, since the
//      coordinator has already replaced the old one.
// No token value is ever logged; only the expiry times are.
//
// Ownership: the client, the record, its lock and the metrics are borrowed and must outlive
// the object. One renewal task per runner; Rotate and Reset run on that task only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/api/client.h"
#include "internal/api/messages.h"
#include "internal/config/config.h"
#include "internal/daemon/metrics.h"
#include "internal/log/log.h"
#include "internal/rt/duration.h"
#include "internal/rt/error.h"
#include "internal/rt/scope.h"

namespace brelmoth::daemon {

// Bounds of the lead time derived from the token's lifetime, and the retry delay.
inline constexpr rt::Duration kMinTokenRenewLead = std::chrono::seconds(60);
inline constexpr rt::Duration kMaxTokenRenewLead = std::chrono::hours(24);
inline constexpr rt::Duration kTokenRenewRetryDelay = std::chrono::minutes(5);
// The least time between two resets, whatever the lead time asks: a token that lives shorter
// than its lead would otherwise be reset, and the configuration rewritten, in a tight loop.
// Half the new token's remaining lifetime, within these bounds, so that a short-lived token
// is still renewed before it expires.
inline constexpr rt::Duration kMinTokenResetGap = std::chrono::seconds(10);
inline constexpr rt::Duration kMaxTokenResetGap = std::chrono::seconds(60);

// The reason a runner is disabled with when a reset failed and the old token no longer works.
inline constexpr std::string_view kTokenResetUnknownReason =
    "the token reset outcome is unknown and the previous token no longer works; create a new "
    "token and register again";

// How long before the expiry the token is renewed: `renew_before` when positive, else a
// quarter of `remaining`, at most 24 h and at least 60 s.
rt::Duration TokenRenewLead(rt::Duration renew_before, rt::Duration remaining);

// Stores a new token in the configuration. The daemon uses the configuration module's
// rewrite lock and ReplaceToken; tests record or fail.
struct TokenStore {
  // Takes the configuration file's rewrite lock; the handle releases it when destroyed. Waiting
  // for it ends with the scope.
  std::function<rt::Result<std::shared_ptr<void>>(const rt::Scope& scope,
                                                  std::string_view config_path)>
      Lock;
  // Writes the new token to the runner's token file, or in place of the old token in the
  // configuration file.
  std::function<rt::Error(std::string_view config_path, const config::Runner& runner,
                          std::string_view old_token, std::string_view new_token)>
      Replace;
};

// The store over the configuration file itself.
TokenStore ConfigTokenStore();

struct TokenRenewalOptions {
  api::Client* Client = nullptr;     // the runner's client, shared with its workers
  config::Runner* Record = nullptr;  // the runner's record; token fields guarded by RecordMu
  std::mutex* RecordMu = nullptr;    // the runner state's lock
  std::string ConfigPath;            // empty: the token is kept in memory only
  std::string SystemID;              // for the verify after a failed reset
  api::Info Info;                    // likewise
  rt::Duration RenewBefore{};        // fixed lead time when positive
  const daemon::Metrics* Metrics = nullptr;  // TokenResets is counted
  log::Logger Logger;                        // the daemon's logger
  TokenStore Store;                          // needed when ConfigPath is set
  // Disables the runner with a reason (only the first call acts).
  std::function<void(std::string_view reason)> Disable;
  // The wall clock (expiry times are wall-clock times) and the wait between attempts.
  std::function<std::chrono::system_clock::time_point()> Now = [] {
    return std::chrono::system_clock::now();
  };
  std::function<rt::Error(const rt::Scope&, rt::Duration)> Sleep = rt::Sleep;
};

class TokenRenewal {
 public:
  explicit TokenRenewal(TokenRenewalOptions options);

  // The renewal task: returns when the scope ends or the token no longer expires.
  void Rotate(const rt::Scope& scope, std::chrono::system_clock::time_point expiry);

  // One reset. Success: the new expiry (none when the new token does not expire). Failure:
  // std::nullopt in the outer optional.
  std::optional<std::optional<std::chrono::system_clock::time_point>> Reset(const rt::Scope& scope);

 private:
  void store(const rt::Scope& scope, const api::ResetTokenResponse& reset,
             const std::string& old_token);
  void count(std::string_view result);

  TokenRenewalOptions o_;
};

}  // namespace brelmoth::daemon
