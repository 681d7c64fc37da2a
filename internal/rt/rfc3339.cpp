/*
 * Converts between nanosecond times with a zone offset and RFC 3339 text. Both directions keep
 * whole seconds apart from a fraction of 0 to 999,999,999 nanoseconds, so that offset arithmetic
 * has room near the ends of the range. Formatting adds the offset to get the local clock fields;
 * parsing checks the form, reads the fields and subtracts the offset. Text that breaks the form
 * gives an error that quotes it.
 */
#include "internal/rt/rfc3339.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "internal/rt/quote.h"

namespace brelmoth::rt {
namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::hh_mm_ss;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::year_month_day;

void appendFraction(std::string& out, int64_t nanos, Fraction fraction) {
  switch (fraction) {
    case Fraction::kNone:
      return;
    case Fraction::kMillis:
      // Cuts instead of rounding: 1,999,999 nanoseconds give ".001".
      fmt::format_to(std::back_inserter(out), ".{:03}", nanos / 1'000'000);
      return;
    case Fraction::kTrimmed: {
      if (nanos == 0) return;
      // Padding to nine places keeps the leading zeros: 50,000,000 becomes "050000000" and is
      // trimmed to "05". Zero has returned already, so a digit other than 0 is there to be found.
      std::string digits = fmt::format("{:09}", nanos);
      digits.erase(digits.find_last_not_of('0') + 1);
      out.push_back('.');
      out.append(digits);
      return;
    }
  }
}

// Reads exactly n decimal digits at text[pos...]; -1 when they are not all digits.
int digits(std::string_view text, size_t pos, size_t n) {
  if (pos + n > text.size()) return -1;
  int value = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

std::string FormatRFC3339(const ZonedTime& t, Fraction fraction) {
  // The form has no seconds in its offset. The same whole minutes shift the clock fields below, so
  // the text still names the same instant.
  int offset_minutes = t.offset_seconds / 60;
  // Whole seconds apart from the fraction, so that the offset cannot overflow a time near the
  // ends of the range.
  const int64_t count = t.time.time_since_epoch().count();
  int64_t whole = count / 1'000'000'000, nanos = count % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 can leave a negative remainder: -1 ns
  // gives 0 and -1, which becomes second -1 and 999,999,999 ns.
  if (nanos < 0) nanos += 1'000'000'000, --whole;
  std::chrono::sys_seconds local =
      std::chrono::sys_seconds(seconds(whole)) + std::chrono::minutes(offset_minutes);
  // floor goes to the earlier midnight before 1970 too, so the time of day is never negative.
  auto day = floor<days>(local);
  year_month_day date(day);
  hh_mm_ss<seconds> clock(local - day);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(date.year()),
                                unsigned(date.month()), unsigned(date.day()), clock.hours().count(),
                                clock.minutes().count(), clock.seconds().count());
  appendFraction(out, nanos, fraction);
  if (offset_minutes == 0) {
    out.push_back('Z');
  } else {
    // The sign is printed apart, as -30 / 60 is 0 and would lose it: -30 gives "-00:30".
    int m = std::abs(offset_minutes);
    fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", offset_minutes < 0 ? '-' : '+', m / 60,
                   m % 60);
  }
  return out;
}

std::string FormatRFC3339(std::chrono::system_clock::time_point t, Fraction fraction) {
  return FormatRFC3339(ZonedTime{std::chrono::time_point_cast<nanoseconds>(t), 0}, fraction);
}

Result<ZonedTime> ParseRFC3339(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return Fail(Errorf("parse time {}: {}", Quote(text), why));
  };
  // "YYYY-MM-DDThh:mm:ss" is 19 bytes, at the least followed by "Z".
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':') {
    return fail("not in the form YYYY-MM-DDThh:mm:ssZ");
  }
  int year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  int hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) {
    return fail("not in the form YYYY-MM-DDThh:mm:ssZ");
  }
  year_month_day date{std::chrono::year(year), std::chrono::month(unsigned(month)),
                      std::chrono::day(unsigned(day))};
  // This also refuses month 13, and February 29 outside leap years.
  if (!date.ok()) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  if (second > 59) return fail("second out of range");

  size_t pos = 19;
  int64_t nanos = 0;
  // The length check above makes index 19 valid.
  if (text[pos] == '.') {
    size_t start = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    size_t n = pos - start;
    if (n == 0) return fail("bad fraction of a second");
    n = std::min<size_t>(n, 9);  // finer digits than nanoseconds are dropped
    // At most nine digits fit an int. For ".5" this reads 5, and eight multiplications by ten make
    // it 500,000,000.
    nanos = digits(text, start, n);
    for (size_t i = n; i < 9; ++i) nanos *= 10;
  }

  int offset = 0;
  // Takes all that is left, so text after the zone fails as a bad offset.
  std::string_view zone = text.substr(pos);
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int oh = digits(zone, 1, 2), om = digits(zone, 4, 2);
    if (oh < 0 || om < 0) return fail("bad zone offset");
    if (oh > 23 || om > 59) return fail("zone offset out of range");
    // "-05:30" gives -(5 * 60 + 30) * 60 = -19,800 seconds.
    offset = (oh * 60 + om) * 60 * (zone[0] == '-' ? -1 : 1);
  } else {
    return fail("bad zone offset");
  }

  // Seconds hold every year of the form; nanoseconds only about 1678 to 2262, so times beyond
  // those are pinned to the nearest end of the range.
  const std::chrono::sys_seconds whole = std::chrono::sys_days(date) + std::chrono::hours(hour) +
                                         std::chrono::minutes(minute) + seconds(second) -
                                         seconds(offset);
  // Rounded inward, so that both bounds can be turned back into nanoseconds without overflow.
  const std::chrono::sys_seconds latest = floor<seconds>(SysTime::max());
  const std::chrono::sys_seconds earliest = std::chrono::ceil<seconds>(SysTime::min());
  // In the last whole second the fraction may only use what SysTime::max() has left, or the sum at
  // the end would overflow.
  if (whole > latest || (whole == latest && nanoseconds(nanos) > SysTime::max() - latest)) {
    return ZonedTime{SysTime::max(), offset};
  }
  if (whole < earliest) return ZonedTime{SysTime::min(), offset};
  return ZonedTime{SysTime(whole) + nanoseconds(nanos), offset};
}

}  // namespace brelmoth::rt
