// The shell scripts of the pod's prepare init container and helper container.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brelmoth::executor::kubernetes {

// Directories inside the pod.
inline constexpr std::string_view kControlDir = "/vorlank/control";
inline constexpr std::string_view kSecretsDir = "/vorlank/secrets";
inline constexpr std::string_view kStatusDir = "/vorlank/status";
// Written by the cleanup; the supervisor and the helper end when it appears.
inline constexpr std::string_view kStopFile = "/vorlank/control/stop";
// From a step's termination request to the kill signal.
inline constexpr int64_t kStepGraceSeconds = 10;

// The build container's program: waits for step files in the control directory, runs each
// step in `shell` (bash when wanted and present, else sh), leaves its exit code in the status
// directory and writes the sentinel line "__VORLANK_STEP__<nonce> <n> <code>"; a step asked to
// end gets the terminate signal, then the kill signal after `grace_seconds`.
std::string supervisorScript(std::string_view shell, std::string_view nonce, int64_t grace_seconds);

// Waits for the stop file, once a second, then exits with 0.
std::string helperScript();

// Creates the project, cache, control, secrets and status directories and opens their
// permissions; a failing mkdir fails the script, failing chmods are ignored.
std::string prepareScript(std::string_view builds_dir, std::string_view project_dir,
                          std::string_view cache_dir);

}  // namespace brelmoth::executor::kubernetes
