// CheckVersion: the oldest git this module's command lines work with is 2.24.
#include <re2/re2.h>

#include <charconv>
#include <cstdint>

#include "internal/gitsrc/command.h"
#include "internal/gitsrc/gitsrc.h"
#include "internal/rt/quote.h"

namespace brelmoth::gitsrc {
namespace {

constexpr uint64_t kMinMajor = 2;
constexpr uint64_t kMinMinor = 24;

// The match is unanchored, so it takes the leftmost pair of numbers joined by a dot: "git version
// 2.39.5.windows.1" gives 2 and 39, and the rest is ignored. The static compiles the pattern once,
// on first use.
const RE2& versionPattern() {
  static const RE2 pattern(R"((\d+)\.(\d+))");
  return pattern;
}

// Digits beyond the range of the type are still a number larger than any minimum.
uint64_t number(std::string_view digits) {
  uint64_t value = 0;
  auto [_, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The pattern captures digits only, so overflow is the one error left. from_chars then leaves
  // value at 0, which would pass for a very old version.
  return ec == std::errc() ? value : UINT64_MAX;
}

}  // namespace

VersionCheck CheckVersion(const rt::Scope& scope, std::string_view git_binary) {
  Options opts{.GitBinary = std::string(git_binary)};
  rt::Result<std::string> out = output(scope, opts, "", {"--version"});
  if (!out)
    return {"", rt::Error::WithCause(fmt::format("git is not available: {}", out.error()),
                                     out.error())};
  std::string version = trimSpace(*out);
  // Both pieces point into version, which must stay unchanged until number() has read them.
  re2::StringPiece major, minor;
  if (!RE2::PartialMatch(version, versionPattern(), &major, &minor)) {
    return {version, rt::Errorf("cannot parse git version {}", rt::Quote(version))};
  }
  uint64_t ma = number({major.data(), major.size()});
  uint64_t mi = number({minor.data(), minor.size()});
  // The minor counts only when the majors are equal: 3.0 passes although 0 < 24, while 2.23 fails.
  if (ma < kMinMajor || (ma == kMinMajor && mi < kMinMinor)) {
    return {version, rt::Errorf("git {}.{} or later is required, found {}", kMinMajor, kMinMinor,
                                rt::Quote(version))};
  }
  return {version, {}};
}

}  // namespace brelmoth::gitsrc
