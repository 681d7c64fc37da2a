// The failures of coordinator calls and the one rule for retrying them.
//
// Every failure of a call is one of: the caller's cancellation (rt::ErrCanceled, returned as
// it is); a TransportError (no usable reply); an Error (a status the call does not accept);
// a decoding error (accepted status, but the body is too large or not the expected JSON); or
// an argument refused before sending. Error and TransportError travel as details of an
// rt::Error; find them with rt::As<api::Error> / rt::As<api::TransportError>. Their texts name
// the method and the endpoint label (an API path or a payload URL's path), never a URL's host
// or query and never a token.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "internal/rt/duration.h"
#include "internal/rt/error.h"

namespace brelmoth::api {

// A reply with a status the call does not accept.
struct Error {
  std::string Method;
  std::string Endpoint;
  int StatusCode = 0;
  std::string Code;     // "code" of the JSON error body, when it had one
  std::string Message;  // its "message" when it had a code, else the status's reason phrase
  // "details" of the error body when it had a code: each value as its JSON text.
  std::map<std::string, std::string> Details;
  std::string RequestID;  // "request_id" of the body, else the reply's X-Request-Id
  rt::Duration RetryAfter{};
  std::string JobStatus;  // the reply's Job-Status header

  // "%s %s: %d[ %s][: %s][ (request_id %s)]" with method, endpoint, status, code, message and
  // request ID.
  std::string Text() const;
  // The entry of Details under `key` when it is a JSON string, else empty.
  std::string DetailString(std::string_view key) const;
};

// A call that got no usable reply. The rt::Error carrying it has `Err` as its cause.
struct TransportError {
  std::string Method;
  std::string Endpoint;
  rt::Error Err;  // its text never holds the request URL
};

// Wraps an api::Error record into an error value whose text is record.Text().
rt::Error MakeError(Error record);
// "%s %s: %v" with method, endpoint and the cause.
rt::Error MakeTransportError(std::string method, std::string endpoint, rt::Error cause);

// The StatusCode / Code of the first api::Error in the chain; 0 / empty when there is none.
int StatusOf(const rt::Error& err);
std::string CodeOf(const rt::Error& err);

// Whether a failed call is worth another attempt, and the least delay before it:
// not after the caller's cancellation; always after a TransportError; after 409 with code
// "CONCURRENT_UPDATE" and after 429, 502, 503 and 504, with their Retry-After.
std::pair<bool, rt::Duration> Retryable(const rt::Error& err);

// "download exceeds the size limit".
extern const rt::Error ErrDownloadTooLarge;

// The standard reason phrase of an HTTP status ("Not Found"), empty when unknown.
std::string_view StatusText(int status);

// A Retry-After value: whole seconds (at most 3600) or an HTTP date (IMF-fixdate, RFC 850 or
// asctime; the time until then, at most 3600 s, 0 when past); 0 for anything else.
rt::Duration ParseRetryAfter(std::string_view value);

}  // namespace brelmoth::api
