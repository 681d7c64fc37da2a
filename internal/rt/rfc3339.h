// RFC 3339 date-times: "2026-12-17T07:00:00Z", "2026-12-17T08:00:00.5+01:00".
//
// A ZonedTime is an instant plus the zone offset it was written with, so a parsed text can be
// written back with the same offset. Offsets are whole minutes within ±23:59; an offset of 0
// is written "Z".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/rt/error.h"

namespace brelmoth::rt {

using SysTime = std::chrono::sys_time<std::chrono::nanoseconds>;

struct ZonedTime {
  SysTime time;            // the instant
  int offset_seconds = 0;  // east of UTC

  bool operator==(const ZonedTime&) const = default;
};

// How many fraction digits are written after the seconds.
enum class Fraction {
  kNone,     // "2026-12-17T07:00:00Z" (the fraction is dropped, not rounded)
  kMillis,   // always 3 digits: "2026-12-17T07:00:00.500Z"
  kTrimmed,  // up to 9 digits without trailing zeros, none for whole seconds: "…T07:00:00.5Z"
};

std::string FormatRFC3339(const ZonedTime& t, Fraction fraction = Fraction::kTrimmed);
// The instant in UTC ("Z").
std::string FormatRFC3339(std::chrono::system_clock::time_point t,
                          Fraction fraction = Fraction::kTrimmed);

// Parses "YYYY-MM-DDThh:mm:ss[.fraction](Z|±hh:mm)". "T" and "Z" may be lower case; the
// fraction has 1 to 9 digits; fields are checked against the calendar (leap seconds are
// rejected). Instants beyond the range of SysTime (about the years 1678 to 2262) become
// SysTime::min() or SysTime::max(), keeping the offset. Errors name the text: `parse time "x":
// <reason>`.
Result<ZonedTime> ParseRFC3339(std::string_view text);

}  // namespace brelmoth::rt
