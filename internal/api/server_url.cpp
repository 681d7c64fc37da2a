/*
 * Decides which URLs are acceptable as a server address and whether two URLs share an origin.
 * Validation trims the text, parses it once and checks the parsed parts in a fixed order, so the
 * first broken rule gives the error. Its plain http branch relies on the loopback test, which
 * judges the host text alone and resolves no names.
 */
#include "internal/api/server_url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "internal/rt/quote.h"
#include "internal/util/strings.h"

namespace brelmoth::api {
namespace {

std::string effectivePort(const util::Url& url) {
  if (!url.port.empty()) return url.port;
  return util::EqualFold(url.scheme, "https") ? "443" : "80";
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (util::EqualFold(host, "localhost")) return true;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

rt::Result<util::Url> ValidateServerURL(std::string_view text) {
  text = util::TrimSpace(text);
  while (text.ends_with('/')) text.remove_suffix(1);
  auto parsed = util::ParseUrl(text);
  if (!parsed) return rt::Fail(rt::Wrap(parsed.error(), "invalid server URL"));
  util::Url url = std::move(*parsed);
  if (url.has_user) return rt::Fail(rt::Error("server URL must not contain credentials"));
  if (url.has_query || url.has_fragment) {
    return rt::Fail(rt::Error("server URL must not contain a query or fragment"));
  }
  if (url.host.empty()) return rt::Fail(rt::Error("server URL must be absolute (https://host)"));
  std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (url.scheme == "http") {
    if (!IsLoopbackHost(url.host)) {
      return rt::Fail(rt::Error("plain http is only allowed for loopback hosts; use https"));
    }
    return url;
  }
  if (url.scheme == "https") return url;
  return rt::Fail(rt::Errorf("unsupported server URL scheme {}", rt::Quote(url.scheme)));
}

bool SameOrigin(const util::Url& a, const util::Url& b) {
  return util::EqualFold(a.scheme, b.scheme) && util::EqualFold(a.host, b.host) &&
         effectivePort(a) == effectivePort(b);
}

}  // namespace brelmoth::api
