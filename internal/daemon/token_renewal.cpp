#include "internal/daemon/token_renewal.h"

#include <algorithm>
#include <utility>

#include "internal/api/errors.h"
#include "internal/rt/rfc3339.h"

namespace brelmoth::daemon {

namespace {

using SystemTime = std::chrono::system_clock::time_point;

// An expiry time for the log: RFC 3339 as the coordinator wrote it, or null when the token
// does not expire.
log::Value expiryValue(const std::optional<api::ZonedTime>& t) {
  if (!t) return log::Value(rt::Error());  // "no error" is written as null
  return log::Value(rt::FormatRFC3339(*t));
}

}  // namespace

rt::Duration TokenRenewLead(rt::Duration renew_before, rt::Duration remaining) {
  if (renew_before > rt::Duration::zero()) return renew_before;
  return std::clamp(remaining / 4, kMinTokenRenewLead, kMaxTokenRenewLead);
}

TokenRenewal::TokenRenewal(TokenRenewalOptions options) : o_(std::move(options)) {}

void TokenRenewal::Rotate(const rt::Scope& scope, SystemTime expiry) {
  rt::Duration remaining = std::chrono::duration_cast<rt::Duration>(expiry - o_.Now());
  rt::Duration least_wait{};  // none before the first reset
  while (!scope.Done()) {
    rt::Duration lead = TokenRenewLead(o_.RenewBefore, remaining);
    auto wait = std::chrono::duration_cast<rt::Duration>(expiry - lead - o_.Now());
    wait = std::max(wait, least_wait);
    if (wait > rt::Duration::zero() && o_.Sleep(scope, wait)) return;
    if (scope.Done()) return;

    auto renewed = Reset(scope);
    if (!renewed) {
      if (scope.Done() || o_.Sleep(scope, kTokenRenewRetryDelay)) return;
      continue;  // expiry unchanged: the next attempt follows at once
    }
    if (!*renewed) return;  // the new token does not expire
    expiry = **renewed;
    remaining = std::chrono::duration_cast<rt::Duration>(expiry - o_.Now());
    least_wait = std::clamp(remaining / 2, kMinTokenResetGap, kMaxTokenResetGap);
  }
}

std::optional<std::optional<SystemTime>> TokenRenewal::Reset(const rt::Scope& scope) {
  std::string old_token = o_.Client->Token();
  auto reset = o_.Client->ResetToken(scope);
  if (!reset) {
    // Ended by our own stop: the outcome is the caller's, not a failed renewal.
    if (scope.Done()) return std::nullopt;
    count(kResetError);
    auto verified = o_.Client->Verify(scope, {.SystemID = o_.SystemID, .Info = o_.Info});
    if (!verified && api::StatusOf(verified.error()) == 401) {
      if (o_.Disable) o_.Disable(kTokenResetUnknownReason);
    } else {
      o_.Logger.Warn("runner token reset failed; the previous token still works, retrying later",
                     {{"runner", o_.Record->Name}, {"error", reset.error()}});
    }
    return std::nullopt;
  }
  store(scope, *reset, old_token);
  if (!reset->TokenExpiresAt) return std::optional<SystemTime>();
  return std::chrono::time_point_cast<SystemTime::duration>(reset->TokenExpiresAt->time);
}

void TokenRenewal::store(const rt::Scope& scope, const api::ResetTokenResponse& reset,
                         const std::string& old_token) {
  // The file lock first: waiting for it (another process may hold it for long) must not keep
  // job starts from taking the record lock.
  rt::Error write_err;
  rt::Result<std::shared_ptr<void>> file_lock;
  if (!o_.ConfigPath.empty()) {
    file_lock = o_.Store.Lock(scope, o_.ConfigPath);
    if (!file_lock) write_err = file_lock.error();
  }

  std::lock_guard<std::mutex> record_lock(*o_.RecordMu);
  if (!o_.ConfigPath.empty() && !write_err) {
    write_err = o_.Store.Replace(o_.ConfigPath, *o_.Record, old_token, reset.Token);
  }
  if (write_err) {
    o_.Logger.Error(
        "the new runner token could not be written to the configuration; update the "
        "configuration by hand before the previous token expires",
        {{"runner", o_.Record->Name},
         {"error", write_err},
         {"previous_token_expires_at", expiryValue(reset.PreviousTokenExpiresAt)}});
  }
  o_.Client->SetToken(reset.Token);
  if (!o_.Record->Token.empty()) o_.Record->Token = reset.Token;
  o_.Record->ResolvedToken = reset.Token;
  count(kResetSuccess);
  o_.Logger.Info("runner token reset",
                 {{"runner", o_.Record->Name},
                  {"token_expires_at", expiryValue(reset.TokenExpiresAt)},
                  {"previous_token_expires_at", expiryValue(reset.PreviousTokenExpiresAt)}});
}

void TokenRenewal::count(std::string_view result) {
  if (o_.Metrics) o_.Metrics->TokenResets->WithLabelValues({o_.Record->Name, result}).Inc();
}

}  // namespace brelmoth::daemon
