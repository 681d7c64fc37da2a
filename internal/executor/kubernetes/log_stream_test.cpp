#include "internal/executor/kubernetes/log_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace brelmoth::executor::kubernetes {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::string_view kNonce = "0123456789abcdef";

// Gives its text in reads of at most `step` bytes, then ends or fails with `fail`.
class ScriptedReader : public rt::Reader {
 public:
  ScriptedReader(std::string text, size_t step, rt::Error fail = {})
      : text_(std::move(text)), step_(step), fail_(std::move(fail)) {}
  rt::Result<size_t> Read(char* buf, size_t n) override {
    if (at_ == text_.size()) {
      if (fail_) return rt::Fail(fail_);
      return 0;
    }
    const size_t k = std::min({n, step_, text_.size() - at_});
    text_.copy(buf, k, at_);
    at_ += k;
    return k;
  }

 private:
  std::string text_;
  size_t step_;
  rt::Error fail_;
  size_t at_ = 0;
};

// Keeps each write apart.
struct Writes : rt::Writer {
  rt::Error Write(std::string_view bytes) override {
    writes.emplace_back(bytes);
    return {};
  }
  std::string Joined() const {
    std::string out;
    for (const std::string& w : writes) out += w;
    return out;
  }
  std::vector<std::string> writes;
};

// One scripted stream per open: its text and how it ends (or, with `refuse`, the opening's
// failure).
struct Stream {
  std::string text;
  rt::Error fail;
  rt::Error refuse;
};

class LogStreamTest : public ::testing::Test {
 protected:
  LogStreamer make(int64_t attempts = 5) {
    return LogStreamer(LogStreamer::Params{
        .out = &out_,
        .nonce = std::string(kNonce),
        .reconnect_attempts = attempts,
        .open = [this](const rt::Scope&,
                       const kube::LogOptions& o) -> rt::Result<std::unique_ptr<rt::Reader>> {
          opened_.push_back(o);
          if (streams_.empty()) return rt::Fail(rt::Error("no more streams"));
          Stream s = std::move(streams_.front());
          streams_.pop_front();
          if (s.refuse) return rt::Fail(s.refuse);
          return std::unique_ptr<rt::Reader>(
              std::make_unique<ScriptedReader>(std::move(s.text), 7, s.fail));
        },
        .on_sentinel =
            [this](int64_t step, int64_t code) {
              sentinels_.push_back({step, code});
            },
        .pod_gone = [this] { return pod_gone_; },
    });
  }

  Writes out_;
  std::deque<Stream> streams_;
  std::vector<kube::LogOptions> opened_;
  std::vector<std::pair<int64_t, int64_t>> sentinels_;
  bool pod_gone_ = false;
};

std::string warning(std::string_view text) {
  return "\x1b[0;33mWARNING: " + std::string(text) + "\x1b[0;m\n";
}

TEST(ParseSentinelTest, Table) {
  const std::string p = "__VORLANK_STEP__" + std::string(kNonce);
  struct Case {
    std::string text;
    std::optional<std::pair<int64_t, int64_t>> want;
  };
  const Case cases[] = {
      {p + " 3 0", std::pair<int64_t, int64_t>{3, 0}},
      {p + " 12 137", std::pair<int64_t, int64_t>{12, 137}},
      {p + "  4\t 1 \r", std::pair<int64_t, int64_t>{4, 1}},
      {p + " 3", std::nullopt},
      {p + " 3 0 x", std::nullopt},
      {p + " 3 x", std::nullopt},
      {p + " 3 0x1", std::nullopt},
      {p + " 99999999999999999999 0", std::nullopt},
      {p + "3 0", std::nullopt},
      {"__VORLANK_STEP__fedcba9876543210 3 0", std::nullopt},
      {"x" + p + " 3 0", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = parseSentinel(c.text, kNonce);
    if (!c.want) {
      EXPECT_FALSE(got) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(got->step, c.want->first) << c.text;
    EXPECT_EQ(got->code, c.want->second) << c.text;
  }
}

TEST(LineReaderTest, LinesPiecesAndTheEnd) {
  rt::Error boom("connection reset");
  ScriptedReader src("ab\n" + std::string(10, 'x') + "\nrest", 3, boom);
  LineReader r(src, /*buffer=*/4);
  LogLine l = r.readLine(6);
  EXPECT_EQ(l.bytes, "ab\n");
  EXPECT_TRUE(l.complete);
  l = r.readLine(6);  // cut at the limit: no error, not complete
  EXPECT_EQ(l.bytes, "xxxxxx");
  EXPECT_FALSE(l.complete || l.ended || l.err);
  l = r.readLine(6);
  EXPECT_EQ(l.bytes, "xxxx\n");
  EXPECT_TRUE(l.complete);
  l = r.readLine(6);
  EXPECT_EQ(l.bytes, "rest");
  EXPECT_TRUE(l.err.SameAs(boom));
}

// The follower reconnects from the whole second of its last line and drops what it has
// passed on already: earlier lines, and as many lines of exactly that stamp as it wrote.
TEST_F(LogStreamTest, AReconnectDropsTheReplayedLines) {
  const std::string first =
      "2026-12-17T12:00:02.900Z zero\n"
      "2026-12-17T12:00:03.100Z one\n"
      "2026-12-17T12:00:03.700Z two\n"
      "2026-12-17T12:00:03.700Z three\n"
      "2026-12-17T12:00:03.800Z par";  // cut mid-line: comes again
  streams_.push_back({.text = first, .fail = rt::Error("unexpected EOF")});
  // The server replays from 12:00:03.
  streams_.push_back({.text = "2026-12-17T12:00:03.100Z one\n"
                              "2026-12-17T12:00:03.700Z two\n"
                              "2026-12-17T12:00:03.700Z three\n"
                              "2026-12-17T12:00:03.700Z four\n"
                              "2026-12-17T12:00:03.800Z partial\n"
                              "no stamp\n"
                              "2026-12-17T13:00:04+01:00 five\n"});
  LogStreamer s = make();
  LogStreamer::StreamResult r = s.Follow(rt::Scope());
  EXPECT_TRUE(r.received);
  EXPECT_EQ(r.err.Message(), "unexpected EOF");
  EXPECT_FALSE(opened_[0].SinceTime);
  r = s.Follow(rt::Scope());
  EXPECT_TRUE(r.received);
  EXPECT_FALSE(r.err);
  ASSERT_EQ(opened_.size(), 2u);
  EXPECT_EQ(opened_[1].Container, "build");
  EXPECT_TRUE(opened_[1].Follow && opened_[1].Timestamps);
  EXPECT_EQ(rt::FormatRFC3339(*opened_[1].SinceTime), "2026-12-17T12:00:03Z");
  EXPECT_EQ(out_.Joined(), "zero\none\ntwo\nthree\nfour\npartial\nno stamp\nfive\n");

  // A stream whose lines are all repeats: the lines with the last stamp were passed on once.
  streams_.push_back({.text = "2026-12-17T13:00:04+01:00 five\n"});
  r = s.Follow(rt::Scope());
  EXPECT_TRUE(r.received);
  EXPECT_EQ(out_.Joined(), "zero\none\ntwo\nthree\nfour\npartial\nno stamp\nfive\n");
}

// stdout and stderr are stamped apart, so a live stream can step back in time a little.
// Such a line is new; only a reconnect's replay is dropped, and its repeats of it too.
TEST_F(LogStreamTest, ALiveLineStampedBeforeThePreviousOneIsWritten) {
  const std::string first =
      "2026-12-17T12:00:01.500Z $ echo err >&2\n"
      "2026-12-17T12:00:01.400Z err\n"
      "2026-12-17T12:00:01.600Z \n";
  streams_.push_back({.text = first, .fail = rt::Error("unexpected EOF")});
  streams_.push_back({.text = first + "2026-12-17T12:00:01.300Z late\n"
                                      "2026-12-17T12:00:02Z next\n"});
  LogStreamer s = make();
  s.Follow(rt::Scope());
  EXPECT_EQ(out_.Joined(), "$ echo err >&2\nerr\n\n");
  s.Follow(rt::Scope());
  // "late" is lost: a replay cannot tell it apart from a repeat. "next" is the first new line.
  EXPECT_EQ(out_.Joined(), "$ echo err >&2\nerr\n\nnext\n");
  streams_.push_back({.text = "2026-12-17T12:00:02Z next\n2026-12-17T12:00:02.500Z out\n"
                              "2026-12-17T12:00:02.400Z err\n"});
  s.Drain(rt::Scope());
  EXPECT_EQ(out_.Joined(), "$ echo err >&2\nerr\n\nnext\nout\nerr\n");
}

TEST_F(LogStreamTest, ALongLineGoesOutInPiecesAndARepeatedOneNotAtAll) {
  const std::string stamp = "2026-12-17T12:00:00.5Z ";
  const std::string big(700 * 1024, 'x');
  const std::string text = stamp + big + "\n2026-12-17T12:00:01Z next\n";
  streams_.push_back({.text = text});
  streams_.push_back({.text = text + "2026-12-17T12:00:02Z new\n"});
  LogStreamer s = make();
  ASSERT_TRUE(s.Follow(rt::Scope()).received);
  ASSERT_EQ(out_.writes.size(), 3u);
  EXPECT_EQ(out_.writes[0], std::string(kLogLineLimit - stamp.size(), 'x'));
  EXPECT_EQ(out_.writes[1], std::string(big.size() - out_.writes[0].size(), 'x') + "\n");
  EXPECT_EQ(out_.writes[2], "next\n");
  // The replay drops the long line whole, not only its first piece.
  ASSERT_TRUE(s.Follow(rt::Scope()).received);
  EXPECT_EQ(out_.Joined(), big + "\nnext\nnew\n");
}

// A stream cut while a long line pauses after its first piece: the replay writes exactly the
// bytes not yet written, and the reconnect's warning waits for the line's end. A second cut
// inside the same line, and the final read, continue it likewise.
TEST_F(LogStreamTest, ALongLineCutMidwayIsNeitherLostNorRepeated) {
  const std::string stamp = "2026-12-17T12:00:00.5Z ";
  const std::string xs(614400, 'x'), ys(102400, 'y');
  streams_.push_back({.text = stamp + xs, .fail = rt::Error("unexpected EOF")});
  streams_.push_back({.text = stamp + xs + ys + "\n2026-12-17T12:00:01Z next\n"});
  LogStreamer s = make(/*attempts=*/1);
  s.Run(rt::Scope());
  const std::string resumed = warning(
      "the job log stream ended (unexpected EOF); resuming from the last line received (attempt "
      "1 of 1)");
  const std::string gave_up = warning(
      "the job log stream could not be resumed after 1 attempts: output may be missing from here "
      "on. The job's exit status is taken from the pod, not from this log.");
  EXPECT_EQ(out_.Joined(), xs + ys + "\n" + resumed + "next\n" + gave_up);

  // Cut twice inside one line of three pieces, then ended by the final read.
  out_.writes.clear();
  const std::string zs(1200 * 1024, 'z');
  const std::string line = "2026-12-17T12:00:02Z " + zs;
  streams_.push_back({.text = line.substr(0, 600 * 1024), .fail = rt::Error("reset")});
  streams_.push_back({.text = line.substr(0, 1100 * 1024), .fail = rt::Error("reset")});
  streams_.push_back({.text = line + "!\n"});
  s.Follow(rt::Scope());
  s.Follow(rt::Scope());
  s.Drain(rt::Scope());
  EXPECT_EQ(out_.Joined(), zs + "!\n");
}

TEST_F(LogStreamTest, SentinelsOfThisJobAreHandedOverAndOthersWritten) {
  streams_.push_back({.text = "2026-12-17T12:00:00Z out\n"
                              "2026-12-17T12:00:00.1Z \n"
                              "2026-12-17T12:00:00.1Z __VORLANK_STEP__0123456789abcdef 1 0\n"
                              "2026-12-17T12:00:00.2Z __VORLANK_STEP__fedcba9876543210 1 0\n"
                              "2026-12-17T12:00:00.3Z __VORLANK_STEP__0123456789abcdef 2 42\n"});
  LogStreamer s = make();
  s.Follow(rt::Scope());
  EXPECT_EQ(out_.Joined(), "out\n\n__VORLANK_STEP__fedcba9876543210 1 0\n");
  EXPECT_THAT(sentinels_,
              ElementsAre(std::pair<int64_t, int64_t>{1, 0}, std::pair<int64_t, int64_t>{2, 42}));
}

// The final read continues where the follower stood and also writes a last line without
// line feed.
TEST_F(LogStreamTest, TheFinalReadWritesOnlyWhatWasNotWritten) {
  streams_.push_back({.text = "2026-12-17T12:00:01Z one\n2026-12-17T12:00:02Z two\n"
                              "2026-12-17T12:00:03Z thr",
                      .fail = rt::Error("stream reset")});
  streams_.push_back({.text = "2026-12-17T12:00:02Z two\n2026-12-17T12:00:03Z three\n"
                              "2026-12-17T12:00:04Z four"});
  LogStreamer s = make();
  s.Follow(rt::Scope());
  EXPECT_EQ(out_.Joined(), "one\ntwo\n");
  s.Drain(rt::Scope());
  ASSERT_EQ(opened_.size(), 2u);
  EXPECT_FALSE(opened_[1].Follow);
  EXPECT_EQ(rt::FormatRFC3339(*opened_[1].SinceTime), "2026-12-17T12:00:02Z");
  EXPECT_EQ(out_.Joined(), "one\ntwo\nthree\nfour");
  // A final read that cannot open is silent.
  s.Drain(rt::Scope());
  EXPECT_EQ(out_.Joined(), "one\ntwo\nthree\nfour");
}

TEST_F(LogStreamTest, NoReconnectsAllowedStopsAtTheFirstEnd) {
  streams_.push_back({.text = "2026-12-17T12:00:01Z one\n"});
  LogStreamer s = make(/*attempts=*/0);
  s.Run(rt::Scope());
  EXPECT_EQ(opened_.size(), 1u);
  EXPECT_TRUE(s.truncated());
  EXPECT_EQ(out_.Joined(),
            "one\n" + warning("the job log stream could not be resumed after 0 attempts: output "
                              "may be missing from here on. The job's exit status is taken from "
                              "the pod, not from this log."));
}

// A failed reconnect warns; a stream that gives a line resets the count (else the second
// stream would be the last); a stream that ends normally does not warn.
TEST_F(LogStreamTest, ReconnectsCountOnlyInARowWithoutALine) {
  streams_.push_back({.refuse = rt::Error("refused")});
  streams_.push_back({.text = "2026-12-17T12:00:01Z one\n"});
  streams_.push_back({.text = "2026-12-17T12:00:02Z tw", .fail = rt::Error("reset")});
  LogStreamer s = make(/*attempts=*/1);
  s.Run(rt::Scope());
  EXPECT_EQ(opened_.size(), 3u);
  EXPECT_EQ(out_.Joined(),
            warning("the job log stream ended (refused); resuming from the last line received "
                    "(attempt 1 of 1)") +
                "one\n" +
                warning("the job log stream could not be resumed after 1 attempts: output may be "
                        "missing from here on. The job's exit status is taken from the pod, not "
                        "from this log."));
}

TEST_F(LogStreamTest, StopsWhenThePodIsGoneOrTheScopeEnds) {
  pod_gone_ = true;
  streams_.push_back({.refuse = rt::Error("refused")});
  LogStreamer s = make();
  s.Run(rt::Scope());
  EXPECT_EQ(opened_.size(), 1u);
  EXPECT_EQ(out_.Joined(), "");

  rt::Scope ended = rt::Scope().Child();
  ended.Cancel();
  s.Run(ended);
  EXPECT_EQ(opened_.size(), 1u);
}

}  // namespace
}  // namespace brelmoth::executor::kubernetes
