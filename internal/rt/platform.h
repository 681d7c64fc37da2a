// Build constants naming the platform this binary was built for. Everything that reports an
// operating system or architecture (version line, User-Agent, runner description, job
// variables, service-manager selection) reads these; nothing hard-codes them.
#pragma once

#include <string_view>

namespace brelmoth::rt {

#if defined(__linux__)
inline constexpr std::string_view kOS = "linux";
#elif defined(__APPLE__)
inline constexpr std::string_view kOS = "darwin";
#elif defined(_WIN32)
inline constexpr std::string_view kOS = "windows";
#else
#error "unsupported operating system"
#endif

#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kArch = "arm64";
#else
#error "unsupported architecture"
#endif

}  // namespace brelmoth::rt
