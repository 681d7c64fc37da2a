#include "internal/executor/docker/service_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/engine/mux.h"

namespace brelmoth::executor::docker {
namespace {

// A log message as the Engine sends it with time stamps: one frame, "<stamp> <text>".
std::string stamped(uint8_t kind, std::string_view stamp, std::string_view text) {
  return engine::MuxFrame(kind, std::string(stamp) + " " + std::string(text));
}

// Feeds `stream` to `log` in pieces of `step` bytes.
void feed(StampedLog& log, std::string_view stream, size_t step) {
  engine::Demuxer demuxer(log);
  for (size_t i = 0; i < stream.size(); i += step) {
    ASSERT_FALSE(demuxer.Feed(stream.substr(i, step)));
  }
  ASSERT_FALSE(demuxer.Finish());
}

constexpr std::string_view kT1 = "2026-12-17T07:00:00.000000001Z";
constexpr std::string_view kT2 = "2026-12-17T07:00:00.500000000Z";
constexpr std::string_view kT3 = "2026-12-17T07:00:01.000000000Z";

TEST(StampedLogTest, WritesTheTextsWithoutTheirStamps) {
  const std::string stream =
      stamped(1, kT1, "one\n") + stamped(2, kT1, "err\n") + stamped(1, kT2, "") +
      engine::MuxFrame(1, "") + engine::MuxFrame(1, "not stamped\n") +
      stamped(1, "2026-13-01T00:00:00Z", "bad month\n") + stamped(1, kT3, std::string(40, 'x'));
  for (size_t step : {1, 5, 31, 32, 4096}) {
    rt::StringWriter out, err;
    StampedLog log(out, err);
    feed(log, stream, step);
    EXPECT_EQ(out.data(),
              "one\nnot stamped\n2026-13-01T00:00:00Z bad month\n" + std::string(40, 'x'))
        << step;
    EXPECT_EQ(err.data(), "err\n") << step;
    EXPECT_EQ(log.Since(), "");
    log.Resume();
    EXPECT_EQ(log.Since(), "1797490800.000000000");  // a second before the latest stamp
  }
}

TEST(StampedLogTest, AReadAgainFromSinceWritesOnlyWhatIsNew) {
  rt::StringWriter out;
  StampedLog log(out, out);
  // The pieces of one long line share a stamp; the first read ends after two of three.
  feed(log, stamped(1, kT1, "a\n") + stamped(1, kT2, "xx") + stamped(1, kT2, "yy"), 3);
  log.Resume();
  EXPECT_EQ(log.Since(), "1797490799.500000000");
  // What the Engine gives from that time on: the three messages again, then new ones.
  feed(log,
       stamped(1, kT1, "a\n") + stamped(1, kT2, "xx") + stamped(1, kT2, "yy") +
           stamped(1, kT2, "zz\n") + stamped(2, kT3, "last"),
       7);
  EXPECT_EQ(out.data(), "a\nxxyyzz\nlast");
}

// Stamps before 1678 or after 2262 read as the ends of the clock's range; stepping back from
// them for the replay must not overflow.
TEST(StampedLogTest, StampsBeyondTheClocksRangeAreKept) {
  constexpr std::string_view kEarly = "1600-01-01T00:00:00Z", kLate = "2300-01-01T00:00:00.5Z";
  const struct {
    std::string first, replay;
  } cases[] = {
      {stamped(1, kEarly, "a\n") + stamped(1, kT1, "b\n"),
       stamped(1, kT1, "b\n") + stamped(1, kT1, "c\n")},
      {stamped(1, kEarly, "a\n") + stamped(1, kEarly, "b\n"),
       stamped(1, kEarly, "a\n") + stamped(1, kEarly, "b\n") + stamped(1, kEarly, "c\n")},
      {stamped(1, kT1, "a\n") + stamped(1, kLate, "b\n"),
       stamped(1, kLate, "b\n") + stamped(1, kLate, "c\n")},
  };
  for (const auto& c : cases) {
    rt::StringWriter out;
    StampedLog log(out, out);
    feed(log, c.first, 4);
    log.Resume();
    feed(log, c.replay, 4);
    EXPECT_EQ(out.data(), "a\nb\nc\n") << c.first;
  }
}

// Standard error is stamped apart from standard output: a message stamped before the latest
// one can come after it, also after the first read ended.
TEST(StampedLogTest, AMessageStampedBeforeTheLatestIsNotLost) {
  rt::StringWriter out;
  StampedLog log(out, out);
  feed(log, stamped(1, kT1, "token\n") + stamped(1, kT3, "x\n") + stamped(2, kT2, "early\n"), 4);
  log.Resume();
  EXPECT_EQ(log.Since(), "1797490800.000000000");
  feed(log,
       stamped(1, kT1, "token\n") + stamped(1, kT3, "x\n") + stamped(2, kT2, "early\n") +
           stamped(2, kT2, "on error\n") + stamped(1, kT3, "end"),
       5);
  EXPECT_EQ(out.data(), "token\nx\nearly\non error\nend");
}

// The parts of a long line are messages of their own, so a message on standard error can come
// between them; each stream's lines stay whole behind their prefix.
TEST(StampedLogTest, AMessageInsideAnUnfinishedLineOfTheOtherStreamStaysApart) {
  rt::StringWriter job_log;
  PrefixWriter out(job_log, "[service:s] "), err(job_log, "[service:s] ");
  StampedLog log(out, err);
  feed(log,
       stamped(1, kT1, "xx") + stamped(2, kT2, "on error\n") + stamped(1, kT1, "yy\n") +
           stamped(2, kT3, "no line feed"),
       6);
  out.Flush();
  err.Flush();
  EXPECT_EQ(job_log.data(), "[service:s] on error\n[service:s] xxyy\n[service:s] no line feed\n");
}

TEST(StampedLogTest, AReadAgainFromTheBeginningWhenNothingWasSeen) {
  rt::StringWriter out;
  StampedLog log(out, out);
  feed(log, engine::MuxFrame(1, ""), 1);
  log.Resume();
  feed(log, stamped(1, kT1, "all\n"), 1);
  EXPECT_EQ(out.data(), "all\n");
}

}  // namespace
}  // namespace brelmoth::executor::docker
