/*
 * Builds the log line from the two expiry times alone, with the word null standing in when the new
 * token has no expiry.
 */
#include "internal/api/messages.h"

#include <fmt/format.h>

#include "internal/rt/rfc3339.h"

namespace brelmoth::api {

std::string FormatForLog(const ResetTokenResponse& response) {
  return fmt::format("token_expires_at={} previous_token_expires_at={}",
                     response.TokenExpiresAt ? rt::FormatRFC3339(*response.TokenExpiresAt) : "null",
                     rt::FormatRFC3339(response.PreviousTokenExpiresAt));
}

}  // namespace brelmoth::api
