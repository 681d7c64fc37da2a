/*
 * Checks identifier texts against fixed patterns and shortens tokens for display. Each check
 * passes its own function-local static pattern to fullMatch, which hands RE2 the view's bytes
 * without needing a terminating zero. Refspecs and project paths get rules beyond their patterns,
 * since those alone would let ".." through.
 */
#include "internal/api/identifiers.h"

#include <re2/re2.h>

#include <string>

namespace brelmoth::api {
namespace {

// The prefixes are lower-case letters and "_", so they stand for themselves in a pattern.
static_assert(kRunnerTokenPrefix.size() == 5 && kJobTokenPrefix.size() == 5);

bool fullMatch(std::string_view text, const RE2& re) {
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), re);
}

}  // namespace

bool ValidRunnerToken(std::string_view token) {
  static const RE2 re(std::string(kRunnerTokenPrefix) + "[A-Za-z0-9_-]{43}");
  return fullMatch(token, re);
}

bool ValidJobToken(std::string_view token) {
  static const RE2 re(std::string(kJobTokenPrefix) + "[A-Za-z0-9_-]{43}");
  return fullMatch(token, re);
}

bool ValidSystemID(std::string_view id) {
  static const RE2 re("[A-Za-z0-9_.-]{1,64}");
  return fullMatch(id, re);
}

bool ValidCommitID(std::string_view sha) {
  static const RE2 re("[0-9a-f]{40}|[0-9a-f]{64}");
  return fullMatch(sha, re);
}

bool ValidSha256(std::string_view digest) {
  static const RE2 re("[0-9a-f]{64}");
  return fullMatch(digest, re);
}

bool ValidVariableKey(std::string_view key) {
  static const RE2 re("[A-Za-z0-9_]{1,255}");
  return fullMatch(key, re);
}

bool ValidRefspec(std::string_view refspec) {
  static const RE2 re(R"(\+?refs/[A-Za-z0-9._/@{}+-]+(:refs/[A-Za-z0-9._/@{}+-]+)?)");
  // The pattern admits single dots and so would also take "refs/heads/a..b"; the search refuses
  // it.
  return refspec.find("..") == std::string_view::npos && fullMatch(refspec, re);
}

bool ValidProjectPath(std::string_view path) {
  static const RE2 segment_re("[A-Za-z0-9_][A-Za-z0-9_.-]{0,254}");
  if (path.size() > 1024) return false;
  // "a//b" gives "a", then an empty segment, which the pattern refuses; a 21st segment is refused
  // before it is matched.
  for (int segments = 1;; ++segments) {
    size_t slash = path.find('/');
    std::string_view segment = path.substr(0, slash);
    if (segments > 20 || segment.find("..") != std::string_view::npos ||
        !fullMatch(segment, segment_re)) {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

std::string ShortToken(std::string_view token) {
  // Only the runner prefix goes: "bcjt_abcdef" gives "bcjt_abc", and a shorter text comes back
  // whole.
  if (token.starts_with(kRunnerTokenPrefix)) token.remove_prefix(kRunnerTokenPrefix.size());
  return std::string(token.substr(0, 8));
}

}  // namespace brelmoth::api
