/*
 * Checks that Demuxer gives the same result wherever the stream is cut, and that it stops with the
 * right error. MuxFrame builds the input, feedInPieces cuts it and finishes with Finish, and
 * string writers or a FrameLog record what came out.
 */
#include "internal/engine/mux.h"

#include <gtest/gtest.h>

namespace brelmoth::engine {
namespace {

// Splits into pieces of `step` bytes so that headers and payloads are cut at every offset.
rt::Error feedInPieces(Demuxer& d, std::string_view bytes, size_t step) {
  for (size_t i = 0; i < bytes.size(); i += step) {
    if (rt::Error e = d.Feed(bytes.substr(i, step))) return e;
  }
  return d.Finish();
}

TEST(Demuxer, SplitsFramesCutAnywhere) {
  std::string stream = MuxFrame(1, "out one\n") + MuxFrame(2, "err\n") + MuxFrame(1, "") +
                       MuxFrame(0, "in") + MuxFrame(1, std::string(70000, 'x'));
  // Steps 7, 8 and 9 lie around the header size; 1 << 20 passes the whole stream of 70054 bytes in
  // one call.
  for (size_t step : {1, 3, 7, 8, 9, 4096, 1 << 20}) {
    rt::StringWriter out, err;
    Demuxer d(out, err);
    ASSERT_FALSE(feedInPieces(d, stream, step)) << step;
    EXPECT_EQ(out.data(), "out one\nin" + std::string(70000, 'x')) << step;
    EXPECT_EQ(err.data(), "err\n") << step;
  }
}

// Records frames as "<kind>[<payload>]".
struct FrameLog : FrameWriter {
  rt::Error Begin(uint8_t kind) override {
    text += std::to_string(kind) + "[";
    return {};
  }
  // Adds no mark between pieces, so the text is the same for any step.
  rt::Error Payload(std::string_view piece) override {
    text += piece;
    return {};
  }
  rt::Error End() override {
    text += "]";
    return {};
  }
  std::string text;
};

TEST(Demuxer, KeepsFrameBoundariesForAFrameWriter) {
  std::string stream = MuxFrame(1, "out one\n") + MuxFrame(2, "err\n") + MuxFrame(1, "") +
                       MuxFrame(0, "in") + MuxFrame(1, std::string(70000, 'x'));
  for (size_t step : {1, 3, 8, 9, 1 << 20}) {
    FrameLog frames;
    Demuxer d(frames);
    ASSERT_FALSE(feedInPieces(d, stream, step)) << step;
    EXPECT_EQ(frames.text, "1[out one\n]2[err\n]1[]0[in]1[" + std::string(70000, 'x') + "]")
        << step;
  }
  FrameLog frames;
  Demuxer d(frames);
  rt::Error e = d.Feed(MuxFrame(1, "a") + MuxFrame(3, "gone"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "gone");
  // No "3[" appears: a kind 3 frame reaches the caller as an error and never the FrameWriter.
  EXPECT_EQ(frames.text, "1[a]");
}

TEST(Demuxer, Failures) {
  // The last two streams end early in different places: 5 bytes stop inside the header, 10 bytes
  // hold the header and two of three payload bytes.
  struct Case {
    std::string stream;
    std::string want;
  } cases[] = {
      {MuxFrame(3, "no such exec"), "no such exec"},
      {MuxFrame(1, "a") + MuxFrame(3, "") + MuxFrame(1, "b"),
       "the engine ended the stream with an error"},
      {MuxFrame(9, "x"), "unknown stream kind 9"},
      {MuxFrame(1, "abc").substr(0, 5), "the stream ended inside a frame"},
      {MuxFrame(1, "abc").substr(0, 10), "the stream ended inside a frame"},
  };
  for (const Case& c : cases) {
    rt::StringWriter out, err;
    Demuxer d(out, err);
    rt::Error e = feedInPieces(d, c.stream, 2);
    ASSERT_TRUE(e) << c.want;
    EXPECT_EQ(e.Message(), c.want);
  }
}

TEST(Demuxer, WriterFailureStops) {
  struct Failing : rt::Writer {
    rt::Error Write(std::string_view) override { return rt::Error("log closed"); }
  } failing;
  rt::StringWriter out;
  // The failing writer takes the error side, so the frame must be of kind 2 to reach it.
  Demuxer d(out, failing);
  rt::Error e = d.Feed(MuxFrame(2, "x"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "log closed");
}

}  // namespace
}  // namespace brelmoth::engine
