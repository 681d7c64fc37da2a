/*
 * Converts between duration text and signed 64-bit nanosecond counts. Parsing adds up
 * number-and-unit pairs as an unsigned magnitude and applies the sign only at the end, while
 * formatting splits the unsigned magnitude into units and fills a buffer from right to left.
 * Working unsigned lets the smallest duration, whose magnitude of 2^63 has no positive
 * counterpart, pass through both directions. The arithmetic helpers clamp to the ends of the range
 * where the exact result would not fit.
 */
#include "internal/rt/duration.h"

#include <limits>

#include "internal/rt/quote.h"

namespace brelmoth::rt {
namespace {

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // one past the largest positive

Error invalid(std::string_view text) {
  return Error("time: invalid duration " + Quote(text));
}

// Zero means "unknown unit"; no real unit has that value, so the parser can divide by the result
// once it has ruled zero out. Microseconds have two non-ASCII spellings because the micro sign and
// the Greek letter mu are different code points that look alike.
uint64_t unitValue(std::string_view unit) {
  if (unit == "ns") return kNanosecond;
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return kMicrosecond;
  if (unit == "ms") return kMillisecond;
  if (unit == "s") return kSecond;
  if (unit == "m") return kMinute;
  if (unit == "h") return kHour;
  return 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is already gone, so "-0" and "+0" are accepted too. Any other number without a unit,
  // even "00", fails further down.
  if (s == "0") return Duration(0);
  if (s.empty()) return Fail(invalid(text));

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return Fail(invalid(text));
    // Integer part.
    uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && isDigit(s[i])) {
      // At or below this bound, whole * 10 + 9 still fits in 64 bits. The flag has to stick,
      // because a wrapped value could look small again after further digits.
      if (whole > (std::numeric_limits<uint64_t>::max() - 9) / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      ++i;
    }
    if (overflow || whole > kMaxMagnitude) return Fail(invalid(text));
    bool had_whole = i > 0;
    s.remove_prefix(i);
    // Fraction.
    uint64_t frac = 0;
    double scale = 1;
    bool had_frac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      i = 0;
      while (i < s.size() && isDigit(s[i])) {
        // Once another digit might not fit, frac and scale stop growing together, so their ratio
        // stays right and only excess precision is lost. The remaining digits are still consumed.
        if (frac <= (std::numeric_limits<uint64_t>::max() - 9) / 10 / 10) {
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
        ++i;
      }
      had_frac = i > 0;
      s.remove_prefix(i);
    }
    // One side of the dot may be empty, so "1.s" and ".5s" pass, but ".s" has no digits at all.
    if (!had_whole && !had_frac) return Fail(invalid(text));
    // Unit.
    i = 0;
    while (i < s.size() && s[i] != '.' && !isDigit(s[i])) ++i;
    if (i == 0) return Fail(Error("time: missing unit in duration " + Quote(text)));
    // The unit runs up to the next digit or dot, so a space or an inner sign becomes part of it
    // and makes it unknown.
    std::string_view unit_text = s.substr(0, i);
    uint64_t unit = unitValue(unit_text);
    if (unit == 0) {
      return Fail(Error("time: unknown unit " + Quote(unit_text) + " in duration " + Quote(text)));
    }
    s.remove_prefix(i);
    // Dividing the limit avoids a product that could wrap. For "3000000h" the quotient is 2562047,
    // so the number is refused before multiplying.
    if (whole > kMaxMagnitude / unit) return Fail(invalid(text));
    uint64_t value = whole * unit;
    if (frac > 0) {
      // For "1.5h", frac is 5 and scale is 10, which adds half of kHour to the whole hour. The
      // cast truncates, so "0.5ns" contributes nothing.
      value += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (value > kMaxMagnitude) return Fail(invalid(text));
    }
    // Two halves of the range would wrap an unchecked sum back to a small value.
    if (value > kMaxMagnitude - total) return Fail(invalid(text));
    total += value;
  }
  // A magnitude of exactly 2^63 is valid only with a minus sign.
  if (!negative && total > kMaxMagnitude - 1) return Fail(invalid(text));
  // 2^63 does not fit in int64_t as a positive value, so the minimum is returned directly instead
  // of by negation.
  if (negative) return Duration(total == kMaxMagnitude ? std::numeric_limits<int64_t>::min()
                                                       : -static_cast<int64_t>(total));
  return Duration(static_cast<int64_t>(total));
}

namespace {

// Writes v/10^prec with trailing fractional zeros removed into the end of buf; returns the new
// start position. Mirrors the classic fixed-point rendering of durations.
size_t formatFraction(char* buf, size_t w, uint64_t& v, int prec) {
  // Digits come out lowest first, and print stays false until the first non-zero one, so a zero
  // fraction leaves no dot either. With v = 2500 and prec = 3 this writes ".5" and leaves v = 2
  // for the caller to print as the whole part.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t formatInt(char* buf, size_t w, uint64_t v) {
  // The loop below writes nothing for zero, yet "1h0m0s" needs its zeros.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(Duration d) {
  // The longest result, "-2562047h47m16.854775808s", takes 25 bytes.
  char buf[40];
  size_t w = sizeof buf;
  int64_t n = d.count();
  bool negative = n < 0;
  // Negating as unsigned is defined even for the minimum, where it gives 2^63.
  uint64_t u = negative ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  // Below one second a single unit is used, chosen so that the whole part is not zero: 1500ns
  // becomes "1.5µs", not "0.0015ms".
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < kMicrosecond) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < kMillisecond) {
      prec = 3;
      // "µ" is two bytes in UTF-8.
      buf[--w] = '\xB5';
      // The lead byte is stored second because the buffer fills backwards.
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = formatFraction(buf, w, u, prec);
    w = formatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // This leaves u in whole seconds. Larger units appear only when needed, but smaller ones are
    // kept even when zero, so 5400 seconds gives "1h30m0s".
    w = formatFraction(buf, w, u, 9);
    w = formatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = formatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = formatInt(buf, w, u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Duration SecondsToDuration(int64_t seconds) {
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (seconds > kLimit) return Duration::max();
  if (seconds < -kLimit) return Duration::min();
  return std::chrono::seconds(seconds);
}

Duration SaturatingAdd(Duration a, Duration b) {
  int64_t out;
  if (__builtin_add_overflow(a.count(), b.count(), &out)) {
    // A sum can overflow only when both operands have the same sign, so the sign of b alone tells
    // which end was passed.
    return b.count() > 0 ? Duration::max() : Duration::min();
  }
  return Duration(out);
}

}  // namespace brelmoth::rt
