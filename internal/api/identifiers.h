// Text forms of the identifiers the coordinator hands out and other modules check.
//
// Each check is a whole-text match; the expressions are compiled once, on first use, and are
// safe to use from any thread.
#pragma once

#include <string>
#include <string_view>

namespace brelmoth::api {

// Fixed five-character prefixes of the two token kinds.
inline constexpr std::string_view kRunnerTokenPrefix = "bcrt_";
inline constexpr std::string_view kJobTokenPrefix = "bcjt_";

// The runner-token prefix followed by exactly 43 characters of [A-Za-z0-9_-].
bool ValidRunnerToken(std::string_view token);
// The job-token prefix followed by exactly 43 characters of [A-Za-z0-9_-].
bool ValidJobToken(std::string_view token);
// 1 to 64 characters of [A-Za-z0-9_.-].
bool ValidSystemID(std::string_view id);
// A git commit ID: 40 or 64 lower-case hexadecimal digits.
bool ValidCommitID(std::string_view sha);
// A SHA-256 digest: 64 lower-case hexadecimal digits.
bool ValidSha256(std::string_view digest);
// An environment-safe variable key: 1 to 255 characters of [A-Za-z0-9_].
bool ValidVariableKey(std::string_view key);
// "+refs/a:refs/b" style refspecs of the characters git accepts in reference names; a refspec
// holding ".." is refused too.
bool ValidRefspec(std::string_view refspec);
// 1 to 20 "/"-separated segments, at most 1024 bytes, each segment of the form
// [A-Za-z0-9_][A-Za-z0-9_.-]{0,254} and without "..".
bool ValidProjectPath(std::string_view path);

// The token without the runner-token prefix (when it has it), cut to its first 8 characters.
// Names the runner in job logs, job variables, project directories and container labels.
std::string ShortToken(std::string_view token);

}  // namespace brelmoth::api
