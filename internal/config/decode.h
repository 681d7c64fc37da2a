// Module-internal: decodes a TOML text into the records, without checking values.
//
// Errors never quote the text (a token may stand on the offending line): a syntax error names
// its line, column and what is wrong; a type error also names the key (dotted, as
// runners.docker.privileged) and the expected type. Keys that no field takes are reported in
// the order in which they stand in the text.
#pragma once

#include <string_view>

#include "internal/config/config.h"
#include "internal/rt/error.h"

namespace brelmoth::config {

// Decodes `content` into a new Config. Errors: "invalid TOML: ..." for syntax and type errors,
// "unknown configuration keys: a, runners.b" for keys that no field takes.
rt::Result<Config> decodeConfig(std::string_view content);

}  // namespace brelmoth::config
