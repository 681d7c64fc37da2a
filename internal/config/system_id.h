// The machine's system ID: its identity towards the coordinator and on the resources it
// creates, kept in the file `.runner_system_id` beside the configuration.
#pragma once

#include <string>
#include <string_view>

#include "internal/rt/error.h"

namespace brelmoth::config {

inline constexpr std::string_view kSystemIDFile = ".runner_system_id";

// Reads the machine's system ID from `.runner_system_id` in `folder`, creating the file with a
// new ID ("s_" and 12 lower-case hex digits, a line feed, mode 0600) when it is missing. The new
// file appears complete or not at all; when another process created it first, its ID is used.
// A file with an invalid ID is an error and is never replaced.
rt::Result<std::string> LoadOrCreateSystemID(std::string_view folder);

}  // namespace brelmoth::config
