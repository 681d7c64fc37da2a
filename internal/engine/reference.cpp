/*
 * Parses image names into domain, path, tag and digest, filling in the parts a short name leaves
 * out. ParseReference first refuses empty text and bare IDs, lets splitDomain settle the domain
 * and the default namespace, and only then matches the completed text against the grammar. The
 * pattern and the length limit therefore apply to the normalised name, not to what was typed.
 */
#include "internal/engine/reference.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "internal/rt/quote.h"

namespace brelmoth::engine {
namespace {

constexpr size_t kMaxNameLength = 255;
constexpr std::array<std::string_view, 3> kLegacyRegistries = {
    "index.docker.io", "registry-1.docker.io", "registry.hub.docker.com"};

// The reference grammar in the header, as one anchored expression with three groups: name,
// tag, digest.
const RE2& referencePattern() {
  // Compiled once, on the first call; the language makes that initialisation thread-safe.
  static const RE2 pattern(
      R"(((?:(?:(?:[a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9])(?:\.(?:[a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9]))*|\[[a-fA-F0-9:]+\])(?::[0-9]+)?/)?)"
      R"([a-z0-9]+(?:(?:[._]|__|-+)[a-z0-9]+)*(?:/[a-z0-9]+(?:(?:[._]|__|-+)[a-z0-9]+)*)*))"
      R"((?::([\w][\w.-]{0,127}))?)"
      R"((?:@([A-Za-z][A-Za-z0-9]*(?:[-_+.][A-Za-z][A-Za-z0-9]*)*:[0-9a-fA-F]{32,}))?)");
  return pattern;
}

bool isHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool hasUpper(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

rt::Error invalid(std::string_view text, std::string_view why) {
  return rt::Errorf("invalid image reference {}: {}", rt::Quote(text), why);
}

// The domain, and the rest, as the first component decides.
std::pair<std::string, std::string> splitDomain(std::string_view text) {
  size_t slash = text.find('/');
  std::string_view first = text.substr(0, slash);
  // A slash is required, so in "alpine:3.24" the colon starts a tag. "group/image" has no sign of
  // a host and goes to the default registry.
  bool is_domain =
      slash != std::string_view::npos && (first.find_first_of(".:") != std::string_view::npos ||
                                          first == "localhost" || hasUpper(first));
  std::string domain = is_domain ? std::string(first) : std::string(kDefaultRegistry);
  std::string rest(is_domain ? text.substr(slash + 1) : text);
  if (std::find(kLegacyRegistries.begin(), kLegacyRegistries.end(), domain) !=
      kLegacyRegistries.end()) {
    domain = kDefaultRegistry;
  }
  // Must follow the legacy mapping, so that "index.docker.io/alpine" gains "library/" too.
  if (domain == kDefaultRegistry && rest.find('/') == std::string::npos) {
    rest = "library/" + rest;
  }
  return {domain, rest};
}

}  // namespace

std::string Reference::Name() const { return Domain + "/" + Path; }

std::string Reference::String() const {
  std::string s = Name();
  if (!Tag.empty()) s += ":" + Tag;
  if (!Digest.empty()) s += "@" + Digest;
  return s;
}

rt::Result<Reference> ParseReference(std::string_view text) {
  if (text.empty()) return rt::Fail(rt::Error("invalid image reference: empty"));
  if (isHex64(text)) {
    return rt::Fail(invalid(text, "a 64-character hexadecimal string is an ID, not a name"));
  }
  auto [domain, rest] = splitDomain(text);
  // Stops before the tag or digest, which may hold upper-case letters.
  std::string_view name_part = std::string_view(rest).substr(0, rest.find_first_of(":@"));
  if (hasUpper(name_part)) return rt::Fail(invalid(text, "repository name must be lowercase"));

  std::string full = domain + "/" + rest;
  std::string name, tag, digest;
  if (!RE2::FullMatch(full, referencePattern(), &name, &tag, &digest)) {
    return rt::Fail(invalid(text, "invalid reference format"));
  }
  // Counts the added parts: "x/" and 250 letters become 262 characters with "docker.io/" in front.
  if (name.size() > kMaxNameLength) {
    return rt::Fail(invalid(text, "repository name must not be more than 255 characters"));
  }
  Reference ref;
  ref.Domain = domain;
  // Neither a tag nor a digest can hold a slash, so the matched name reaches past the domain and
  // its slash, which are cut off here.
  ref.Path = name.substr(domain.size() + 1);
  ref.Tag = tag;
  ref.Digest = digest;
  return ref;
}

Reference WithDefaultTag(Reference ref) {
  if (ref.Tag.empty() && ref.Digest.empty()) ref.Tag = "latest";
  return ref;
}

bool IsImageID(std::string_view text) {
  if (text.starts_with("sha256:")) text.remove_prefix(7);
  return isHex64(text);
}

}  // namespace brelmoth::engine
