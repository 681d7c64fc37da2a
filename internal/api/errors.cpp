/*
 * Turns failed HTTP calls into rt::Error values and answers questions about them later. MakeError
 * and MakeTransportError attach a typed record to the error, and StatusOf, CodeOf and Retryable
 * find that record again with rt::As, so callers need not parse the text. ParseRetryAfter turns a
 * header value into a bounded wait, the same kind of value that Retryable hands back from a
 * record's RetryAfter. Nothing here sleeps or resends; the caller acts on the answer.
 */
#include "internal/api/errors.h"

#include <time.h>

#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>

#include "internal/rt/scope.h"
#include "internal/util/strings.h"

namespace brelmoth::api {
namespace {

// Caps both forms of Retry-After, so a reply cannot ask for a wait of more than an hour.
constexpr rt::Duration kMaxRetryAfter = std::chrono::seconds(3600);

std::optional<std::chrono::system_clock::time_point> parseHttpDate(const std::string& text) {
  // IMF-fixdate, the obsolete RFC 850 form and the asctime form, in that order.
  for (const char* format :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %d %H:%M:%S %Y"}) {
    // A fresh zeroed tm for each format, because a failed strptime may already have filled some
    // fields.
    struct tm tm {};
    const char* end = strptime(text.c_str(), format, &tm);
    // The whole text must match: trailing characters reject the format even when the date itself
    // parsed.
    if (end == nullptr || *end != '\0') continue;
    // timegm reads the fields as UTC; mktime would shift the result by the local time zone.
    time_t seconds = timegm(&tm);
    if (seconds == static_cast<time_t>(-1)) continue;
    return std::chrono::system_clock::from_time_t(seconds);
  }
  return std::nullopt;
}

}  // namespace

const rt::Error ErrDownloadTooLarge("download exceeds the size limit");

std::string Error::Text() const {
  // Empty parts drop out with their punctuation: "GET /jobs: 503" alone, or "GET /jobs: 409
  // CONCURRENT_UPDATE: busy (request_id r1)" with all of them.
  std::string text = fmt::format("{} {}: {}", Method, Endpoint, StatusCode);
  if (!Code.empty()) text += " " + Code;
  if (!Message.empty()) text += ": " + Message;
  if (!RequestID.empty()) text += " (request_id " + RequestID + ")";
  return text;
}

std::string Error::DetailString(std::string_view key) const {
  auto it = Details.find(std::string(key));
  if (it == Details.end()) return "";
  // With exceptions turned off, bad JSON gives a discarded value, which is not a string and so
  // ends as empty. The stored text "\"abc\"" comes back as abc, while 42 gives empty.
  nlohmann::json value = nlohmann::json::parse(it->second, nullptr, false);
  return value.is_string() ? value.get<std::string>() : "";
}

rt::Error MakeError(Error record) {
  // The text must be built before record is moved from on the next line.
  std::string text = record.Text();
  return rt::Error::WithDetail(std::move(text), std::move(record));
}

rt::Error MakeTransportError(std::string method, std::string endpoint, rt::Error cause) {
  std::string text = fmt::format("{} {}: {}", method, endpoint, cause.Message());
  // The record takes a copy of cause, since the next line moves the original into the error's
  // chain.
  TransportError record{std::move(method), std::move(endpoint), cause};
  return rt::Error::WithDetail(std::move(text), std::move(record), std::move(cause));
}

int StatusOf(const rt::Error& err) {
  const Error* e = rt::As<Error>(err);
  return e != nullptr ? e->StatusCode : 0;
}

std::string CodeOf(const rt::Error& err) {
  const Error* e = rt::As<Error>(err);
  return e != nullptr ? e->Code : "";
}

std::pair<bool, rt::Duration> Retryable(const rt::Error& err) {
  // Cancellation is tested before the record types, so an error that matches both is not retried.
  if (!err || rt::Is(err, rt::ErrCanceled)) return {false, {}};
  if (rt::As<TransportError>(err) != nullptr) return {true, {}};
  const Error* e = rt::As<Error>(err);
  if (e == nullptr) return {false, {}};
  switch (e->StatusCode) {
    case 409:
      // Other conflicts are final; only this code marks a 409 as worth repeating.
      if (e->Code == "CONCURRENT_UPDATE") return {true, e->RetryAfter};
      return {false, {}};
    case 429:
    case 502:
    case 503:
    case 504:
      return {true, e->RetryAfter};
    default:
      return {false, {}};
  }
}

rt::Duration ParseRetryAfter(std::string_view value) {
  value = util::TrimSpace(value);
  // Must precede the digit test, since all_of is true for an empty range.
  if (value.empty()) return {};
  // A sign or a decimal point fails this test, so "-5" and "1.5" go on to the date parser and end
  // as zero.
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int64_t seconds = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // A digit string too big for int64_t is still a request for a long wait, so it gives the cap,
    // not zero.
    if (ec == std::errc::result_out_of_range) return kMaxRetryAfter;
    // "120" gives 120 s and "7200" gives 3600 s.
    return std::min<rt::Duration>(rt::SecondsToDuration(seconds), kMaxRetryAfter);
  }
  auto when = parseHttpDate(std::string(value));
  if (!when) return {};
  // Measured against the local wall clock, so a skewed clock lengthens or shortens the wait.
  auto until = *when - std::chrono::system_clock::now();
  if (until <= std::chrono::system_clock::duration::zero()) return {};
  return std::min<rt::Duration>(std::chrono::duration_cast<rt::Duration>(until), kMaxRetryAfter);
}

// The views point at string literals, so they stay valid for the whole run.
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

}  // namespace brelmoth::api
