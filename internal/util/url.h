// URLs: parsing, reference resolution (RFC 3986) and percent-encoding.
//
// Url keeps every component in the escaped form it was written in, so String() gives back
// what was parsed and a path can be sent as it stands; PathUnescape gives the decoded form
// where one is needed. Parsing checks percent-escapes, ports and control characters and
// reports failures without echoing the input, since URLs may carry credentials or signed
// query parameters.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/rt/error.h"

namespace brelmoth::util {

struct Url {
  std::string scheme;          // as written ("HTTPS" stays "HTTPS"); empty for a relative reference
  std::string opaque;          // the rest of "scheme:rest" when rest does not begin with "/"
  bool has_user = false;       // user information present (even when empty, as in "http://@h")
  std::string user;            // the escaped user information, "name" or "name:password"
  bool has_authority = false;  // "//" present
  std::string host;            // host name without brackets or port; IPv6 literals bare
  bool has_port = false;       // ":" after the host present (even with no digits, as in "h:")
  std::string port;            // digits after ":"; empty when none
  std::string path;            // escaped path
  bool has_query = false;      // "?" present (even with an empty query)
  std::string raw_query;       // escaped query without "?"
  bool has_fragment = false;   // "#" present
  std::string fragment;        // escaped fragment without "#"

  bool IsAbsolute() const { return !scheme.empty(); }
  // Host with brackets around an IPv6 literal and ":port" when present, as it goes into a URL.
  std::string HostPort() const;
  // The whole URL in its escaped form.
  std::string String() const;
};

// Parses an absolute URL or a relative reference. Errors: "invalid control character in URL",
// "missing protocol scheme", "first path segment in URL cannot contain colon",
// `invalid URL escape "%zz"`, `invalid port ":x" after host`, "invalid IPv6 host",
// `invalid character ":" in host name` (a colon belongs only inside brackets or before the port).
rt::Result<Url> ParseUrl(std::string_view text);

// Resolves `ref` against `base` by RFC 3986 section 5.2 (dot segments removed).
Url ResolveReference(const Url& base, const Url& ref);

// Percent-encoding of a query component (application/x-www-form-urlencoded): every byte but
// ASCII letters, digits and "-_.~" becomes "%XX" (upper-case hex), a blank becomes "+".
std::string QueryEscape(std::string_view text);
// Percent-encoding of one path segment: like QueryEscape but "$&+:=@" stay, a blank is "%20".
std::string PathEscape(std::string_view text);

// Decodes "%XX" escapes (and "+" as a blank in the query form). Error: `invalid URL escape
// "%zz"`.
rt::Result<std::string> QueryUnescape(std::string_view text);
rt::Result<std::string> PathUnescape(std::string_view text);

// A query in form encoding, "k=v&k2=v2", with the pairs sorted by key (stable for equal
// keys) and both sides query-escaped.
std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> pairs);

}  // namespace brelmoth::util
