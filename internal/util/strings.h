// Small text helpers shared by modules that parse user and peer input.
#pragma once

#include <string>
#include <string_view>

namespace brelmoth::util {

// ASCII white space: blank, tab, line feed, vertical tab, form feed, carriage return.
inline constexpr std::string_view kASCIISpace = " \t\n\v\f\r";

// `s` without leading and trailing ASCII white space.
constexpr std::string_view TrimSpace(std::string_view s) {
  const size_t begin = s.find_first_not_of(kASCIISpace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kASCIISpace) - begin + 1);
}

// An ASCII letter in lower case; any other byte as it is.
constexpr char ToLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `s` with its ASCII letters in lower case (schemes, header names, hex digests, kinds).
inline std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLower(c);
  return out;
}

// Whether `a` and `b` are equal ignoring ASCII case (header names, host names, keys).
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLower(a[i]) != ToLower(b[i])) return false;
  }
  return true;
}

}  // namespace brelmoth::util
