/*
 * Checks the RFC 3339 parser and formatter against tables of literal texts. A valid text is
 * parsed, compared as instant and offset, then formatted again, so one row covers both directions.
 * Instants outside the nanosecond range and texts that must fail have tables of their own.
 */
#include "internal/rt/rfc3339.h"

#include <gtest/gtest.h>

namespace brelmoth::rt {
namespace {

using namespace std::chrono;

// The sum is in 64-bit nanoseconds, so the fields must name an instant inside the range of
// SysTime. Year 9999 would overflow here, so rows that saturate name SysTime::min() or
// SysTime::max() instead.
SysTime at(int y, unsigned m, unsigned d, int hh, int mm, int ss, int64_t ns = 0) {
  return sys_days(year(y) / m / d) + hours(hh) + minutes(mm) + seconds(ss) + nanoseconds(ns);
}

TEST(RFC3339Test, ParsesAndKeepsTheOffset) {
  struct Case {
    const char* text;
    SysTime utc;
    int offset;
    const char* written;  // with Fraction::kTrimmed
  };
  // The instant is the written local time minus the offset: 01:30 at -05:30 is 07:00 UTC, and the
  // offset is -(5 * 3600 + 30 * 60) = -19800. The 1969 row lies before the epoch, where the count
  // is negative but the fraction must still read .75.
  const Case cases[] = {
      {"2026-12-17T07:00:00Z", at(2026, 12, 17, 7, 0, 0), 0, "2026-12-17T07:00:00Z"},
      {"2026-12-17T08:00:00.5+01:00", at(2026, 12, 17, 7, 0, 0, 500'000'000), 3600,
       "2026-12-17T08:00:00.5+01:00"},
      {"2026-12-17t01:30:00.000000001-05:30", at(2026, 12, 17, 7, 0, 0, 1), -19800,
       "2026-12-17T01:30:00.000000001-05:30"},
      {"2024-02-29T23:59:59.1234567891z", at(2024, 2, 29, 23, 59, 59, 123456789), 0,
       "2024-02-29T23:59:59.123456789Z"},
      {"2026-01-01T00:30:00+01:00", at(2025, 12, 31, 23, 30, 0), 3600, "2026-01-01T00:30:00+01:00"},
      {"1969-12-31T23:59:59.75Z", at(1969, 12, 31, 23, 59, 59, 750'000'000), 0,
       "1969-12-31T23:59:59.75Z"},
      {"2026-12-17T07:00:00-00:00", at(2026, 12, 17, 7, 0, 0), 0, "2026-12-17T07:00:00Z"},
  };
  for (const Case& c : cases) {
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().Message();
    EXPECT_EQ(t->time, c.utc) << c.text;
    EXPECT_EQ(t->offset_seconds, c.offset) << c.text;
    EXPECT_EQ(FormatRFC3339(*t), c.written);
  }
}

TEST(RFC3339Test, FractionForms) {
  // 5'000'000 ns is 5 ms, so the zeros in front must survive: .005, not .5.
  ZonedTime t{at(2026, 12, 17, 8, 0, 0, 5'000'000), 3600};
  EXPECT_EQ(FormatRFC3339(t, Fraction::kNone), "2026-12-17T09:00:00+01:00");
  EXPECT_EQ(FormatRFC3339(t, Fraction::kMillis), "2026-12-17T09:00:00.005+01:00");
  EXPECT_EQ(FormatRFC3339(t, Fraction::kTrimmed), "2026-12-17T09:00:00.005+01:00");
  EXPECT_EQ(FormatRFC3339(ZonedTime{at(2026, 12, 17, 8, 0, 0)}, Fraction::kMillis),
            "2026-12-17T08:00:00.000Z");
  // system_clock times are written in UTC.
  system_clock::time_point sys = system_clock::time_point(duration_cast<system_clock::duration>(
      at(2026, 12, 17, 7, 0, 0, 250'000'000).time_since_epoch()));
  EXPECT_EQ(FormatRFC3339(sys, Fraction::kMillis), "2026-12-17T07:00:00.250Z");
  EXPECT_EQ(FormatRFC3339(sys), "2026-12-17T07:00:00.25Z");
}

TEST(RFC3339Test, TimesBeyondTheRangeSaturate) {
  struct Case {
    const char* text;
    SysTime want;
  };
  // SysTime::max() is 2262-04-11T23:47:16.854775807Z. The +02:00 row is past that in local time
  // but inside it in UTC, so the limit applies after the offset is taken off.
  const Case cases[] = {
      {"9999-12-31T23:59:59Z", SysTime::max()},
      {"2262-04-11T23:47:16.854775808Z", SysTime::max()},  // one past the last instant
      {"2262-04-12T01:47:16+02:00", at(2262, 4, 11, 23, 47, 16)},
      {"0001-01-01T00:00:00Z", SysTime::min()},
      {"1677-09-21T00:12:43.145224192Z", SysTime::min()},  // the first instant itself
  };
  for (const Case& c : cases) {
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().Message();
    EXPECT_EQ(t->time, c.want) << c.text;
  }
  // A pinned time keeps its offset and is written without overflow.
  auto far = ParseRFC3339("9999-12-31T23:59:59+14:00");
  ASSERT_TRUE(far);
  EXPECT_EQ(far->offset_seconds, 14 * 3600);
  EXPECT_GT(far->time, at(2262, 1, 1, 0, 0, 0));
  // 23:47:16 plus 14 hours is 13:47:16 on the next day, a local time that SysTime itself can't
  // hold.
  EXPECT_EQ(FormatRFC3339(*far, Fraction::kNone), "2262-04-12T13:47:16+14:00");
  EXPECT_EQ(FormatRFC3339(ZonedTime{SysTime::min(), -3600}, Fraction::kNone),
            "1677-09-20T23:12:43-01:00");
}

TEST(RFC3339Test, Rejects) {
  struct Case {
    const char* text;
    const char* reason;
  };
  // A text that stops before the zone fails on its form, while a wrong character in the zone's
  // place is a zone error. Month 13 shares the message for a bad day.
  const Case cases[] = {
      {"", "not in the form YYYY-MM-DDThh:mm:ssZ"},
      {"2026-12-17 07:00:00Z", "not in the form YYYY-MM-DDThh:mm:ssZ"},
      {"2026-12-17T07:00:00", "not in the form YYYY-MM-DDThh:mm:ssZ"},
      {"2026-1a-17T07:00:00Z", "not in the form YYYY-MM-DDThh:mm:ssZ"},
      {"+026-12-17T07:00:00Z", "not in the form YYYY-MM-DDThh:mm:ssZ"},
      {"2026-02-29T07:00:00Z", "day out of range"},
      {"2026-13-01T07:00:00Z", "day out of range"},
      {"2026-12-17T24:00:00Z", "hour out of range"},
      {"2026-12-17T07:60:00Z", "minute out of range"},
      {"2026-12-31T23:59:60Z", "second out of range"},
      {"2026-12-17T07:00:00.Z", "bad fraction of a second"},
      {"2026-12-17T07:00:00+0100", "bad zone offset"},
      {"2026-12-17T07:00:00+01:00x", "bad zone offset"},
      {"2026-12-17T07:00:00 ", "bad zone offset"},
      {"2026-12-17T07:00:00+24:00", "zone offset out of range"},
  };
  for (const Case& c : cases) {
    auto t = ParseRFC3339(c.text);
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error().Message(), fmt::format("parse time \"{}\": {}", c.text, c.reason));
  }
}

}  // namespace
}  // namespace brelmoth::rt
