/*
 * Converts quantity text to an exact 128-bit count of billionths and back. Parse gathers the
 * digits without their point, turns the suffix into a power of ten or of 1024, and scales once
 * through scaleDigits, so rounding happens in a single place. Parse and Add send their results
 * through cap. String works from the stored count and format, not from the original text, which is
 * why "1000m" reads back as "1".
 */
#include "internal/quantity/quantity.h"

#include <array>
#include <cstdlib>
#include <limits>

namespace brelmoth::quantity {
namespace {

using i128 = __int128;

// Being 128 bits wide, it makes products with an int64_t 128-bit too: the largest, about 9.2e27,
// is far below the type's limit of about 1.7e38.
constexpr i128 kNanoPerUnit = 1000000000;
// The API server caps every quantity at 2^63-1 units.
constexpr i128 kMaxNano = static_cast<i128>(std::numeric_limits<int64_t>::max()) * kNanoPerUnit;

// The index is the power of 1024. Entry 0 serves String, for counts that 1024 does not divide;
// Parse starts at 1.
constexpr std::array<std::string_view, 7> kBinarySuffixes = {"",   "Ki", "Mi", "Gi",
                                                             "Ti", "Pi", "Ei"};

struct DecimalSuffix {
  std::string_view text;
  int exponent;
};
// The exponents run in steps of three, which String relies on when it looks one up. The empty text
// matches a number without a suffix.
constexpr std::array<DecimalSuffix, 10> kDecimalSuffixes = {{{"n", -9},
                                                             {"u", -6},
                                                             {"m", -3},
                                                             {"", 0},
                                                             {"k", 3},
                                                             {"M", 6},
                                                             {"G", 9},
                                                             {"T", 12},
                                                             {"P", 15},
                                                             {"E", 18}}};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Multiplies a decimal digit string by a small factor in place.
void multiplyDigits(std::string& digits, int factor) {
  // Long multiplication from the last digit: "15" times 1024 leaves 0 carry 512, then 6 carry 153,
  // and the loop below puts 153 in front, giving "15360".
  int carry = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    int v = (*it - '0') * factor + carry;
    *it = static_cast<char>('0' + v % 10);
    carry = v / 10;
  }
  while (carry > 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + carry % 10));
    carry /= 10;
  }
}

// ceil(digits * 10^exponent), saturated just above kMaxNano (callers cap it).
i128 scaleDigits(const std::string& digits, int64_t exponent) {
  // Ten times the cap leaves room to notice an excess, while one more multiplication by ten still
  // fits in 128 bits.
  const i128 limit = kMaxNano * 10;
  auto saturatingValue = [&](std::string_view part) {
    i128 v = 0;
    for (char c : part) {
      v = v * 10 + (c - '0');
      if (v > limit) return limit;
    }
    return v;
  };
  if (exponent >= 0) {
    i128 v = saturatingValue(digits);
    // Stops early at zero or past the limit, so a huge exponent neither overflows nor loops for
    // long.
    for (int64_t i = 0; i < exponent && v != 0 && v <= limit; ++i) v *= 10;
    return v > limit ? limit : v;
  }
  // Number of leading digits that survive a negative exponent. "15" with -1 keeps "1" and drops
  // "5", so the result is 2. With nothing kept, a nonzero digit still rounds up to 1.
  int64_t keep = static_cast<int64_t>(digits.size()) + exponent;
  std::string_view whole = keep > 0 ? std::string_view(digits).substr(0, keep) : "";
  std::string_view dropped = keep > 0 ? std::string_view(digits).substr(keep) : digits;
  i128 v = saturatingValue(whole);
  if (dropped.find_first_not_of('0') != std::string_view::npos && v < limit) ++v;
  return v;
}

std::string int128ToString(i128 v) {
  if (v == 0) return "0";
  bool negative = v < 0;
  std::string out;
  while (v != 0) {
    // The remainder takes the sign of v, so the digit's sign is removed here rather than negating
    // v beforehand.
    int digit = static_cast<int>(v % 10);
    out.insert(out.begin(), static_cast<char>('0' + (digit < 0 ? -digit : digit)));
    v /= 10;
  }
  if (negative) out.insert(out.begin(), '-');
  return out;
}

int64_t saturatingCeilDiv(i128 v, i128 divisor) {
  i128 q = v / divisor;
  // Division truncates toward zero, so a remainder moves the quotient one step outward: 1.5 gives
  // 2 and -1.5 gives -2.
  if (v % divisor != 0) q += v > 0 ? 1 : -1;
  if (q > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (q < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(q);
}

}  // namespace

// The bound is symmetric. Two capped counts add up to about 1.8e28 at most, so Add can sum first
// and cap afterwards.
i128 Quantity::cap(i128 nano) {
  if (nano > kMaxNano) return kMaxNano;
  if (nano < -kMaxNano) return -kMaxNano;
  return nano;
}

rt::Result<Quantity> Quantity::Parse(std::string_view text) {
  if (text.empty()) return rt::Fail(rt::Error("quantity is empty"));
  size_t pos = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    ++pos;
  }
  std::string digits;
  int64_t fraction_digits = 0;
  bool any_digit = false;
  while (pos < text.size() && isDigit(text[pos])) digits += text[pos++], any_digit = true;
  // Digits may stand on either side of the point, so ".5" and "1." are accepted; "." alone fails
  // the any_digit check.
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    while (pos < text.size() && isDigit(text[pos])) {
      digits += text[pos++];
      ++fraction_digits;
      any_digit = true;
    }
  }
  if (!any_digit) return rt::Fail(rt::Error("quantity has an invalid number"));
  // Leading zeros carry no value, so fraction_digits stays as it is. An all-zero number becomes
  // "0", which keeps digits from being empty.
  size_t first = digits.find_first_not_of('0');
  digits = first == std::string::npos ? "0" : digits.substr(first);

  std::string_view suffix = text.substr(pos);
  Format format = Format::kDecimalSI;
  int64_t exponent = 0;  // power of ten
  int binary_power = 0;  // power of 1024
  bool known = false;
  // The whole suffix is compared, and before the exponent form is tried, so "1E" means 10^18 while
  // "1E3" falls through to the exponent branch.
  for (const auto& s : kDecimalSuffixes) {
    if (suffix == s.text) exponent = s.exponent, known = true;
  }
  for (size_t i = 1; !known && i < kBinarySuffixes.size(); ++i) {
    if (suffix == kBinarySuffixes[i]) {
      format = Format::kBinarySI;
      binary_power = static_cast<int>(i);
      known = true;
    }
  }
  if (!known && suffix.size() > 1 && (suffix[0] == 'e' || suffix[0] == 'E')) {
    std::string_view e = suffix.substr(1);
    bool e_negative = false;
    // The suffix has at least two characters here, so e[0] exists. Removing a sign can empty e, as
    // in "1e+", which the next test refuses.
    if (e[0] == '+' || e[0] == '-') e_negative = e[0] == '-', e.remove_prefix(1);
    if (!e.empty() && e.find_first_not_of("0123456789") == std::string_view::npos) {
      // Clamping at each digit keeps a long exponent from overflowing int64_t.
      for (char c : e) exponent = std::min<int64_t>(exponent * 10 + (c - '0'), 100000);
      if (e_negative) exponent = -exponent;
      format = Format::kDecimalExponent;
      known = true;
    }
  }
  if (!known) return rt::Fail(rt::Error("quantity has an unknown suffix"));

  // The binary factor is applied to the exact digits before any rounding. For "1.5Gi", "15" is
  // multiplied by 1024 three times and the point is accounted for below.
  for (int i = 0; i < binary_power; ++i) multiplyDigits(digits, 1024);
  // Each fraction digit lowers the power by one and the 9 converts units to billionths: "1.5k" is
  // 15 * 10^(3-1+9), or 1500 units. The sign comes afterwards, so negative values round away from
  // zero.
  i128 nano = scaleDigits(digits, exponent - fraction_digits + 9);
  if (negative) nano = -nano;
  // Below one unit a binary suffix would only confuse: such values read back in decimal.
  if (format == Format::kBinarySI && nano > 0 && nano < kNanoPerUnit) format = Format::kDecimalSI;
  return Quantity(cap(nano), format);
}

// Widening before the multiplication keeps the product exact for every int64_t.
Quantity Quantity::FromUnits(int64_t units, Format format) {
  return Quantity(static_cast<i128>(units) * kNanoPerUnit, format);
}

Quantity Quantity::FromMilli(int64_t milli) {
  return Quantity(static_cast<i128>(milli) * 1000000, Format::kDecimalSI);
}

// Formats are ignored, so "1Ki" equals "1024".
int Quantity::Compare(const Quantity& other) const {
  return nano_ < other.nano_ ? -1 : (nano_ > other.nano_ ? 1 : 0);
}

Quantity Quantity::Add(const Quantity& other) const {
  return Quantity(cap(nano_ + other.nano_), format_);
}

int64_t Quantity::Value() const { return saturatingCeilDiv(nano_, kNanoPerUnit); }

int64_t Quantity::MilliValue() const { return saturatingCeilDiv(nano_, 1000000); }

std::string Quantity::String() const {
  if (nano_ == 0) return "0";
  Format format = format_;
  if (format == Format::kBinarySI) {
    // Binary suffixes are used only for whole units of magnitude 1024 or more, so "0.5Ki" is
    // written "512".
    bool small = nano_ > -1024 * kNanoPerUnit && nano_ < 1024 * kNanoPerUnit;
    if (small || nano_ % kNanoPerUnit != 0) format = Format::kDecimalSI;
  }
  if (format == Format::kBinarySI) {
    // Divides while the count stays whole: 1610612736 becomes 1572864, then 1536, which 1024 does
    // not divide, so the text is "1536Mi".
    i128 units = nano_ / kNanoPerUnit;
    size_t power = 0;
    while (power + 1 < kBinarySuffixes.size() && units % 1024 == 0) units /= 1024, ++power;
    return int128ToString(units) + std::string(kBinarySuffixes[power]);
  }
  // Trailing zeros move into the exponent. The early return for zero matters here, since this loop
  // would never end on it.
  i128 mantissa = nano_;
  int exponent = -9;
  while (mantissa % 10 == 0) mantissa /= 10, ++exponent;
  // Lowers the exponent to a multiple of three; adding 3 keeps the remainder non-negative for
  // negative exponents. For 1500 units, mantissa 15 and exponent 2 become 1500 and 0.
  switch (((exponent % 3) + 3) % 3) {
    case 1:
      mantissa *= 10, exponent -= 1;
      break;
    case 2:
      mantissa *= 100, exponent -= 2;
      break;
  }
  std::string number = int128ToString(mantissa);
  if (format == Format::kDecimalExponent) {
    return exponent == 0 ? number : number + "e" + std::to_string(exponent);
  }
  // Within the cap the exponent is now a multiple of three from -9 to 18, and the table has each
  // of them.
  for (const auto& s : kDecimalSuffixes) {
    if (s.exponent == exponent) return number + std::string(s.text);
  }
  return number + "e" + std::to_string(exponent);
}

}  // namespace brelmoth::quantity
