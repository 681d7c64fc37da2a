// The shell scripts of the pod's prepare init container and helper container.
#pragma once

#include <string>
#include <string_view>

namespace brelmoth::executor::kubernetes {

// Directories inside the pod.
inline constexpr std::string_view kControlDir = "/vorlank/control";
inline constexpr std::string_view kSecretsDir = "/vorlank/secrets";
inline constexpr std::string_view kStatusDir = "/vorlank/status";
// Written by the cleanup; the supervisor and the helper end when it appears.
inline constexpr std::string_view kStopFile = "/vorlank/control/stop";

// Waits for the stop file, once a second, then exits with 0.
std::string helperScript();

// Creates the project, cache, control, secrets and status directories and opens their
// permissions; a failing mkdir fails the script, failing chmods are ignored.
std::string prepareScript(std::string_view builds_dir, std::string_view project_dir,
                          std::string_view cache_dir);

}  // namespace brelmoth::executor::kubernetes
