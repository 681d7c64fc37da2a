#include "internal/config/units.h"

#include <cctype>
#include <limits>
#include <string>

namespace brelmoth::config {
namespace {

using i128 = __int128;
constexpr i128 kMaxInt64 = std::numeric_limits<int64_t>::max();

struct Decimal {
  std::string_view whole;
  std::string_view fraction;
};

// Splits "12.5" into its digit runs; nullopt unless the text is digits with at most one ".",
// and at least one digit.
std::optional<Decimal> splitDecimal(std::string_view text) {
  size_t dot = text.find('.');
  Decimal d{text.substr(0, dot),
            dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1)};
  auto digitsOnly = [](std::string_view s) {
    for (char c : s) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  if (!digitsOnly(d.whole) || !digitsOnly(d.fraction)) return std::nullopt;
  if (d.whole.empty() && d.fraction.empty()) return std::nullopt;
  return d;
}

// floor(decimal * multiplier), or nullopt beyond int64.
std::optional<int64_t> scale(const Decimal& d, i128 multiplier) {
  i128 whole = 0;
  for (char c : d.whole) {
    whole = whole * 10 + (c - '0');
    if (whole > kMaxInt64) return std::nullopt;
  }
  i128 value = whole * multiplier;
  if (value > kMaxInt64) return std::nullopt;
  // Digits past the 18th change the product by less than 10^-18 * multiplier, below the
  // resolution of every multiplier used here (at most 2^50), so they are dropped.
  std::string_view fraction = d.fraction.substr(0, 18);
  i128 numerator = 0, denominator = 1;
  for (char c : fraction) numerator = numerator * 10 + (c - '0'), denominator *= 10;
  value += numerator * multiplier / denominator;
  if (value > kMaxInt64) return std::nullopt;
  return static_cast<int64_t>(value);
}

std::optional<i128> sizeMultiplier(std::string_view unit) {
  std::string u;
  for (char c : unit) u += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (u.empty() || u == "b") return 1;
  static constexpr std::string_view kLetters = "kmgtp";
  size_t power = kLetters.find(u[0]);
  if (power == std::string_view::npos) return std::nullopt;
  std::string_view rest = std::string_view(u).substr(1);
  if (!rest.empty() && rest != "b" && rest != "ib") return std::nullopt;
  return static_cast<i128>(1) << (10 * (power + 1));
}

}  // namespace

std::optional<int64_t> parseSize(std::string_view text) {
  size_t end = 0;
  while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '.')) ++end;
  std::string_view number = text.substr(0, end);
  std::string_view unit = text.substr(end);
  if (unit.starts_with(' ')) {
    unit.remove_prefix(1);
    if (unit.empty()) return std::nullopt;  // one blank only before a unit
  }
  auto decimal = splitDecimal(number);
  auto multiplier = sizeMultiplier(unit);
  if (!decimal || !multiplier) return std::nullopt;
  return scale(*decimal, *multiplier);
}

std::optional<int64_t> parseNanoCPUs(std::string_view text) {
  auto decimal = splitDecimal(text);
  if (!decimal) return std::nullopt;
  return scale(*decimal, 1000000000);
}

}  // namespace brelmoth::config
