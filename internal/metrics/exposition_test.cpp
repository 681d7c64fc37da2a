/*
 * Checks the exposition writer in two ways: against exact expected text, and by reading its output
 * back with the strict parser. The writer tests fill a Registry, gather it and format the result,
 * so they also cover the step from live metrics to snapshots. The last test turns to the parser
 * itself, feeding it handwritten text without using the writer.
 */
#include "internal/metrics/exposition.h"

#include <gtest/gtest.h>

#include <cmath>

#include "internal/metrics/exposition_parser_test.h"

namespace brelmoth::metrics {
namespace {

// Pins the spelling as well as the value: exponents carry a sign and at least two digits, and
// whole numbers have no decimal point. The last literal, 2^53 + 1, has no double of its own and is
// already rounded to 2^53 before FormatValue sees it.
TEST(Exposition, Values) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {14400, "14400"},
      {0.1, "0.1"},
      {1e21, "1e+21"},
      {1.5e-7, "1.5e-07"},
      {INFINITY, "+Inf"},
      {-INFINITY, "-Inf"},
      {NAN, "NaN"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatValue(c.v), c.want) << c.want;
    // Whatever the form, it reads back as the same number.
    if (std::isfinite(c.v)) {
      EXPECT_EQ(std::strtod(FormatValue(c.v).c_str(), nullptr), c.v);
    }
  }
}

// Puts a backslash, a line feed and quotes into both the help text and a label value, since the
// two escape quotes differently. The families are expected in registration order, which here is
// not alphabetical.
TEST(Exposition, WritesFamiliesByteForByte) {
  Registry registry;
  auto counter =
      CounterVec::New("jobs_total", "Jobs \\ finished\nby \"state\".", {"runner", "reason"});
  auto gauge = GaugeVec::New("limit", "Limit.", {});
  // The second bound computes to 60. The observation of 45 lies above 10 and below 60, so the
  // cumulative buckets read 0, 1 and 1.
  auto hist = HistogramVec::New("dur_seconds", "Duration.", {"runner"}, {10, 0.5e1 * 12});
  registry.MustRegister(counter);
  registry.MustRegister(gauge);
  registry.MustRegister(hist);
  counter->WithLabelValues({"a\"b\\c\nd", ""}).Add(3);
  gauge->WithLabelValues({}).Set(4);
  hist->WithLabelValues({"x"}).Observe(45);

  auto families = registry.Gather();
  // Stops the test here on failure, as the lines below dereference the result.
  ASSERT_TRUE(families);
  EXPECT_EQ(FormatText(*families),
            "# HELP jobs_total Jobs \\\\ finished\\nby \"state\".\n"
            "# TYPE jobs_total counter\n"
            "jobs_total{runner=\"a\\\"b\\\\c\\nd\",reason=\"\"} 3\n"
            "# HELP limit Limit.\n"
            "# TYPE limit gauge\n"
            "limit 4\n"
            "# HELP dur_seconds Duration.\n"
            "# TYPE dur_seconds histogram\n"
            "dur_seconds_bucket{runner=\"x\",le=\"10\"} 0\n"
            "dur_seconds_bucket{runner=\"x\",le=\"60\"} 1\n"
            "dur_seconds_bucket{runner=\"x\",le=\"+Inf\"} 1\n"
            "dur_seconds_sum{runner=\"x\"} 45\n"
            "dur_seconds_count{runner=\"x\"} 1\n");

  // Parsing undoes the escaping, so the strings compared below are the ones first given to the
  // registry.
  auto parsed = testing::TextParser::Parse(FormatText(*families));
  ASSERT_EQ(parsed.size(), 3u);
  EXPECT_EQ(parsed[0].help, "Jobs \\ finished\nby \"state\".");
  EXPECT_EQ(parsed[0].samples[0].Label("runner"), "a\"b\\c\nd");
}

// Without family labels the bucket lines need braces for le alone, with no leading comma, while
// _sum and _count have no braces at all.
TEST(Exposition, HistogramWithoutLabelsStillGetsLe) {
  Registry registry;
  auto hist = HistogramVec::New("h", "H.", {}, {1});
  registry.MustRegister(hist);
  hist->WithLabelValues({}).Observe(0.25);
  auto families = registry.Gather();
  ASSERT_TRUE(families);
  EXPECT_EQ(FormatText(*families),
            "# HELP h H.\n# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_bucket{le=\"+Inf\"} 1\n"
            "h_sum 0.25\nh_count 1\n");
}

// The checking parser must itself refuse what the format forbids, or the tests that rely on
// it prove nothing.
TEST(ExpositionParser, RefusesWhatTheFormatForbids) {
  const char* bad[] = {
      "a 1",                                              // no final line feed
      "a{b=\"1\"} x\n",                                   // not a number
      "a{b=1} 1\n",                                       // unquoted label value
      "a{b=\"1\",b=\"2\"} 1\n",                           // duplicate label
      "a{b=\"\\t\"} 1\n",                                 // unknown escape
      "a{__b=\"1\"} 1\n",                                 // reserved label name
      "1a 1\n",                                           // bad metric name
      "# TYPE a gauge\na 1\n# TYPE b gauge\nb 1\na 2\n",  // family split
      "a 1\na 1\n",                                       // duplicate series
      "a 1\n# TYPE a gauge\n",                            // TYPE after samples
      "# TYPE a gauge\n# TYPE a gauge\n",                 // two TYPE lines
      "# TYPE a summarised\n",                            // unknown type
      "# HELP a x\\y\n",                                  // bad escape in help
      "# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\nh_count 1\n",
      "# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_count 1\n",     // no +Inf bucket
      "# TYPE h histogram\nh_bucket{le=\"+Inf\"} 2\nh_count 1\n",  // count differs
      "# TYPE h histogram\nh 1\n",  // histogram sample without suffix
      "a 1\r\n",                    // carriage return
  };
  // EXPECT rather than ASSERT, so one accepted text does not hide the others; the text is printed
  // to tell which it was.
  for (const char* text : bad) {
    EXPECT_THROW(testing::TextParser::Parse(text), std::runtime_error) << text;
  }
  // The counterpart, so that a parser refusing everything would not pass: a free comment, a blank
  // line, a trailing comma in the labels, an infinity and a timestamp are all allowed.
  EXPECT_NO_THROW(testing::TextParser::Parse("# some comment\n\na{b=\"1\",} -Inf 123\n"));
}

}  // namespace
}  // namespace brelmoth::metrics
