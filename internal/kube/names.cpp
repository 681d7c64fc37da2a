/*
 * Tests names with plain ASCII comparisons, so the locale plays no part. A label key is split at
 * its first slash: the subdomain check judges what comes before, the label value check what comes
 * after.
 */
#include "internal/kube/names.h"

#include <algorithm>

namespace brelmoth::kube {
namespace {

bool lowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool alnum(char c) { return lowerAlnum(c) || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool ValidSubdomain(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  // The bound is <= so that a trailing dot is seen: for "a." start becomes 2, equal to the size,
  // and the empty label there is refused.
  while (start <= name.size()) {
    const size_t dot = std::min(name.find('.', start), name.size());
    const std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63) return false;
    if (!lowerAlnum(label.front()) || !lowerAlnum(label.back())) return false;
    if (!std::all_of(label.begin(), label.end(),
                     [](char c) { return lowerAlnum(c) || c == '-'; })) {
      return false;
    }
    start = dot + 1;
  }
  return true;
}

bool ValidLabelValue(std::string_view value) {
  if (value.empty()) return true;
  if (value.size() > 63) return false;
  if (!alnum(value.front()) || !alnum(value.back())) return false;
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return alnum(c) || c == '-' || c == '_' || c == '.'; });
}

bool ValidLabelKey(std::string_view key) {
  const size_t slash = key.find('/');
  if (slash != std::string_view::npos && !ValidSubdomain(key.substr(0, slash))) return false;
  const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  // An empty value is valid but an empty name is not, hence the extra test.
  return !name.empty() && ValidLabelValue(name);
}

}  // namespace brelmoth::kube
