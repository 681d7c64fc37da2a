// Helpers the registration commands share.
#pragma once

#include <string>

#include "internal/api/messages.h"
#include "internal/config/config.h"
#include "internal/rt/duration.h"
#include "internal/rt/error.h"

namespace brelmoth::cli {

// The limit of each coordinator call of these commands.
inline constexpr rt::Duration kCallLimit = std::chrono::seconds(60);

// A time as RFC 3339 to the second.
std::string formatTime(const api::ZonedTime& t);

// The system ID of a loaded configuration: its system_id key, else the system ID file beside
// it.
rt::Result<std::string> systemIDOf(const config::Config& config);

// The runner description of one runner for this build.
api::Info infoOf(const std::string& name, const std::string& executor, const std::string& shell);

}  // namespace brelmoth::cli
