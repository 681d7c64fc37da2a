#include "internal/api/messages.h"

#include <fmt/format.h>
#include <time.h>

namespace brelmoth::api {

std::string FormatTime(Time t) {
  auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  int64_t nanos = (since_epoch - seconds).count();
  time_t whole = static_cast<time_t>(seconds.count());
  struct tm tm {};
  gmtime_r(&whole, &tm);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    std::string fraction = fmt::format("{:09}", nanos);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += "." + fraction;
  }
  return text + "Z";
}

std::string FormatForLog(const ResetTokenResponse& response) {
  return fmt::format("token_expires_at={} previous_token_expires_at={}",
                     response.TokenExpiresAt ? FormatTime(*response.TokenExpiresAt) : "null",
                     FormatTime(response.PreviousTokenExpiresAt));
}

}  // namespace brelmoth::api
