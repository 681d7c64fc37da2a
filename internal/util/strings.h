// Small text helpers shared by modules that parse user and peer input.
#pragma once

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

}  // namespace brelmoth::util
