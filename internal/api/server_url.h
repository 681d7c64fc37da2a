// Rules for the coordinator's URL and for URLs that reach the runner from a job payload.
#pragma once

#include <string_view>

#include "internal/rt/error.h"
#include "internal/util/url.h"

namespace brelmoth::api {

// Checks a configured server URL and returns it parsed: white space and every trailing "/"
// trimmed, scheme in lower case, no user information, query or fragment, a host, and https
// (or plain http to a loopback host only). Errors, first failure wins: "invalid server URL: %w",
// "server URL must not contain credentials", "server URL must not contain a query or fragment",
// "server URL must be absolute (https://host)", "plain http is only allowed for loopback
// hosts; use https", "unsupported server URL scheme %q".
rt::Result<util::Url> ValidateServerURL(std::string_view text);

// True for "localhost" in any letter case and for IP literals of loopback addresses
// (127.0.0.0/8, also IPv4-mapped, and ::1), without brackets or port; false for every other
// name, even one that resolves to a loopback address.
bool IsLoopbackHost(std::string_view host);

// Same scheme and host (ignoring letter case) and the same effective port (the explicit one,
// else 443 for https and 80 otherwise).
bool SameOrigin(const util::Url& a, const util::Url& b);

}  // namespace brelmoth::api
