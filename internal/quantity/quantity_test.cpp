/*
 * Exercises Quantity through its public interface. One table checks canonical text and thousandths
 * for accepted input, a list covers refused input, and the last test covers comparison, addition
 * and the factory functions.
 */
#include "internal/quantity/quantity.h"

#include <gtest/gtest.h>

#include <limits>

namespace brelmoth::quantity {
namespace {

TEST(QuantityTest, ParsesAndWritesCanonicalText) {
  struct Case {
    const char* text;
    const char* canonical;
    int64_t milli;
  };
  // The thousandths are checked apart from the text, so a wrong count cannot hide behind a
  // plausible string. "1n" and "1u" give 1 because MilliValue rounds up, and the last row hits
  // both the cap and the int64_t limit.
  const Case cases[] = {
      {"0", "0", 0},
      {"1", "1", 1000},
      {"500m", "500m", 500},
      {"0.5", "500m", 500},
      {".5", "500m", 500},
      {"1.", "1", 1000},
      {"1000m", "1", 1000},
      {"1500m", "1500m", 1500},
      {"+2", "2", 2000},
      {"-250m", "-250m", -250},
      {"2Gi", "2Gi", (int64_t{2} << 30) * 1000},
      {"1024Mi", "1Gi", (int64_t{1} << 30) * 1000},
      {"1.5Gi", "1536Mi", (int64_t{1536} << 20) * 1000},
      {"512Ki", "512Ki", int64_t{512} * 1024 * 1000},
      {"0.5Ki", "512", 512000},
      {"100Ki", "100Ki", int64_t{100} * 1024 * 1000},
      {"1k", "1k", 1000000},
      {"4G", "4G", int64_t{4000000000} * 1000},
      {"1e3", "1e3", 1000000},
      {"1E3", "1e3", 1000000},
      {"1.5e3", "1500", 1500000},
      {"12e-3", "12e-3", 12},
      {"1n", "1n", 1},
      {"1u", "1u", 1},
      {"0.1n", "1n", 1},  // finer than 10^-9 rounds up
      {"100000000000000000000", "9223372036854775807", std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) {
    auto q = Quantity::Parse(c.text);
    // Stops the test on a failed parse, before q is dereferenced below.
    ASSERT_TRUE(q) << c.text << ": " << q.error().Message();
    EXPECT_EQ(q->String(), c.canonical) << c.text;
    EXPECT_EQ(q->MilliValue(), c.milli) << c.text;
  }
}

TEST(QuantityTest, RefusesWhatTheApiServerRefuses) {
  // "1K" fails because only "k" and "Ki" are known, and "1 Gi" because the space becomes part of
  // the suffix.
  for (const char* text : {"", "four", "1Z", "1e", "1ee3", "1K", "1 Gi", "Gi", "1.2.3", "--1", "+",
                           ".", "1i", "0x10", "nan", "inf", "1e3.5", " 1"}) {
    EXPECT_FALSE(Quantity::Parse(text)) << text;
  }
}

TEST(QuantityTest, CompareAndAdd) {
  // Dereferences the result unchecked, so pass only text that parses.
  auto q = [](const char* text) { return *Quantity::Parse(text); };
  EXPECT_EQ(q("1"), q("1000m"));
  EXPECT_EQ(q("1Ki"), q("1024"));
  EXPECT_LT(q("4G"), q("4Gi"));
  EXPECT_GT(q("1.5"), q("1"));
  EXPECT_EQ(q("500m").Add(q("1500m")).String(), "2");
  EXPECT_EQ(q("1Gi").Add(q("1Gi")).String(), "2Gi");
  // The sum keeps the binary format, but 2^30 + 1 is not divisible by 1024, so no suffix is
  // written.
  EXPECT_EQ(q("1Gi").Add(q("1")).String(), "1073741825");
  EXPECT_EQ(q("9223372036854775807").Add(q("1")).Value(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(q("1500m").Value(), 2);  // rounded up
  EXPECT_EQ(Quantity::FromMilli(250).String(), "250m");
  EXPECT_EQ(Quantity::FromUnits(2048, Quantity::Format::kBinarySI).String(), "2Ki");
  EXPECT_TRUE(Quantity().IsZero());
}

}  // namespace
}  // namespace brelmoth::quantity
