// Durations in the forms users type and read: "90s", "1h30m", "100ms" in, "1h0m0s", "2.5s",
// "750ms" out. Conversions from whole seconds saturate instead of overflowing.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/rt/error.h"

namespace brelmoth::rt {

using Duration = std::chrono::nanoseconds;

// Parses a signed sequence of decimal numbers with optional fractions and a unit each
// (ns, us, µs, μs, ms, s, m, h), such as "300ms", "-1.5h" or "2h45m"; "0" needs no unit.
// Errors: `time: invalid duration "x"`, `time: missing unit in duration "x"`,
// `time: unknown unit "u" in duration "x"`.
Result<Duration> ParseDuration(std::string_view text);

// "1h0m0s", "2.5s", "750ms", "1.5µs", "0s"; negative durations have a leading "-".
std::string FormatDuration(Duration d);

// Whole seconds as a Duration, saturating at the largest and smallest representable values.
Duration SecondsToDuration(int64_t seconds);

// Adds two durations, saturating instead of overflowing.
Duration SaturatingAdd(Duration a, Duration b);

}  // namespace brelmoth::rt
