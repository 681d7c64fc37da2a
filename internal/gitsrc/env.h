// The environment of every git command. Internal to gitsrc; exposed for its tests.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/gitsrc/gitsrc.h"

namespace brelmoth::gitsrc {

// The runner's environment `parent` without git, askpass and runner variables, then the fixed
// settings and the GIT_CONFIG_* entries for `opts`. Where a name occurs twice the last entry
// wins, so an inherited GCM_INTERACTIVE cannot override ours.
std::vector<std::string> baseEnv(const Options& opts, std::span<const std::string> parent);

// The runner process's own environment, in order.
std::vector<std::string> processEnv();

// The URL prefix the credential header applies to: `url` without user information, query and
// fragment, its path ending in "/". Text that does not parse as a URL comes back unchanged.
std::string credentialScope(std::string_view url);

}  // namespace brelmoth::gitsrc
