/*
 * Prepares the system ID and runner description that coordinator requests carry, and the text of
 * times for messages.
 */
#include "cmd/brelmoth-code-runner/registration_shared.h"

#include "internal/config/system_id.h"
#include "internal/job/job.h"
#include "internal/rt/buildinfo.h"
#include "internal/rt/rfc3339.h"

namespace brelmoth::cli {

std::string formatTime(const api::ZonedTime& t) {
  return rt::FormatRFC3339(t, rt::Fraction::kNone);
}

rt::Result<std::string> systemIDOf(const config::Config& config) {
  if (!config.SystemID.empty()) return config.SystemID;
  // This may create a file in the configuration folder, so a configured ID must return before it.
  return config::LoadOrCreateSystemID(config.Dir);
}

api::Info infoOf(const std::string& name, const std::string& executor, const std::string& shell) {
  return job::Info(name, rt::BuildVersion(), rt::BuildRevision(), executor, shell);
}

}  // namespace brelmoth::cli
