/*
 * Table-driven checks of parsing, formatting and saturation, with rows placed at the edges of the
 * 64-bit range. Failures are compared by their full message, so a change of wording breaks them as
 * well.
 */
#include "internal/rt/duration.h"

#include <gtest/gtest.h>

namespace brelmoth::rt {
namespace {

using namespace std::chrono_literals;

// The rows cover both signs, both encodings of the micro prefix, a missing digit on either side of
// the dot, and the largest value that still fits.
TEST(DurationTest, Parse) {
  struct Case {
    const char* in;
    Duration want;
  } cases[] = {
      {"0", 0ns},         {"90s", 90s},       {"1h30m", 90min},   {"100ms", 100ms},
      {"+5m", 5min},      {"-1.5h", -90min},  {"1.5us", 1500ns},  {"2\xc2\xb5s", 2us},
      {"3\xce\xbcs", 3us}, {".5s", 500ms},    {"1.s", 1s},        {"1h0m0s", 1h},
      {"9223372036854775807ns", Duration::max()},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    // This has to stop the test on failure, since the next line dereferences the result.
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// The overflow rows reach different checks. "9223372036854775808ns" passes the per-number limit
// and fails only because it is positive. Two such terms would wrap to zero and let the trailing
// "5s" pass as a valid answer, and the last row reaches exactly 2^63 before one more nanosecond
// exceeds it.
TEST(DurationTest, ParseErrors) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"-", R"(time: invalid duration "-")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775808ns9223372036854775808ns5s",
       R"(time: invalid duration "9223372036854775808ns9223372036854775808ns5s")"},
      {"2562047h47m16.854775808s1ns", R"(time: invalid duration "2562047h47m16.854775808s1ns")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

// Duration::min() is the row that would break if the magnitude were computed by signed negation.
TEST(DurationTest, Format) {
  struct Case {
    Duration in;
    const char* want;
  } cases[] = {
      {0ns, "0s"},          {1h, "1h0m0s"},     {2500ms, "2.5s"},   {750ms, "750ms"},
      {1500ns, "1.5\xc2\xb5s"}, {5ns, "5ns"},   {90s, "1m30s"},     {-90min, "-1h30m0s"},
      {Duration::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want);
}

TEST(DurationTest, SecondsSaturate) {
  EXPECT_EQ(SecondsToDuration(3), 3s);
  EXPECT_EQ(SecondsToDuration(INT64_MAX), Duration::max());
  EXPECT_EQ(SecondsToDuration(INT64_MIN), Duration::min());
  EXPECT_EQ(SaturatingAdd(Duration::max(), 1s), Duration::max());
  EXPECT_EQ(SaturatingAdd(Duration::min(), -1s), Duration::min());
}

}  // namespace
}  // namespace brelmoth::rt
