/*
 * Checks the SPDY frame encoder and decoder against fixed byte strings and against each other.
 * Expected frames are written as hex and converted by two small helpers, so a mismatch shows up as
 * readable text. Header blocks depend on zlib state that carries over from one block to the next,
 * so the header tests keep a single encoder or decoder and process frames in wire order. The
 * remaining tests cover skipped types, lasting errors and size limits.
 */
#include "internal/kube/spdy.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace brelmoth::kube::spdy {
namespace {

// Spaces are dropped first, so a literal may be split anywhere, even inside a byte: "0 1" still
// gives 0x01. A digit left over without a partner is ignored.
std::string unhex(std::string_view hex) {
  std::string out;
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits.push_back(c);
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned so that a byte such as 0x80 shifts to 8 and prints as "80"; a
  // negative char would index before the digit table.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

TEST(SpdyTest, DictionaryIsTheOneOfTheProtocol) {
  auto d = HeaderDictionary();
  ASSERT_EQ(d.size(), 1423u);
  // The dictionary ID that every SPDY/3 header block's zlib header names.
  EXPECT_EQ(adler32(1, reinterpret_cast<const Bytef*>(d.data()), d.size()), 0xe3c6a7c2u);
  // The explicit length is needed because the literal starts with NUL bytes. Four bytes of
  // big-endian length (7) and the seven letters of "options" make 11.
  EXPECT_EQ(d.substr(0, 11), std::string_view("\0\0\0\7options", 11));
  EXPECT_EQ(d.substr(d.size() - 32), "charset=iso-8859-1,utf-,*,enq=0.");
}

// Frames without header blocks, byte for byte in both directions.
TEST(SpdyTest, FramesWithoutHeadersEncodeAndDecodeExactly) {
  struct Case {
    const char* name;
    Frame frame;
    const char* bytes;
  };
  // The SETTINGS case shows the layout: length 0x0c is 12, made of a 4-byte entry count (1) and
  // one 8-byte entry of flags 01, ID 000007 and value 00010000, which is 65536.
  const Case cases[] = {
      {"data", Frame{.type = FrameType::kData, .stream_id = 5, .data = "hi"},
       "000000050000000268 69"},
      {"data fin empty", Frame{.type = FrameType::kData, .flags = kFlagFin, .stream_id = 3},
       "0000000301000000"},
      {"rst", Frame{.type = FrameType::kRstStream, .stream_id = 7, .status = kCancel},
       "80030003000000080000000700000005"},
      {"ping", Frame{.type = FrameType::kPing, .ping_id = 2}, "800300060000000400000002"},
      {"goaway", Frame{.type = FrameType::kGoAway, .stream_id = 9, .status = 0},
       "80030007000000080000000900000000"},
      {"window update",
       Frame{.type = FrameType::kWindowUpdate, .stream_id = 0, .delta = 0x7fffffff},
       "8003000900000008000000007fffffff"},
      {"settings",
       Frame{.type = FrameType::kSettings,
             .settings = {Setting{.flags = 1, .id = 7, .value = 65536}}},
       "800300040000000c00000001010000070 0010000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want;
    for (const char* p = c.bytes; *p; ++p) {
      if (*p != ' ') want.push_back(*p);
    }
    FrameEncoder enc;
    std::string out;
    ASSERT_FALSE(enc.Encode(c.frame, out));
    EXPECT_EQ(hex(out), want);

    FrameDecoder dec;
    dec.Feed(unhex(want));
    auto got = dec.Next();
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, c.frame);
    // An empty buffer proves that the decoder consumed exactly the frame, header and payload.
    EXPECT_EQ(dec.buffered(), 0u);
  }
}

// Header blocks compressed by another zlib user with the dictionary (one context for the
// connection: the second block refers back to the first).
TEST(SpdyTest, ReadsHeaderBlocksOfAnotherCompressor) {
  std::string wire;
  std::string block1 = unhex("78f9e3c6a7c202a62346703a2b294a4dcc851625aca9a08006000000ffff");
  // This block has no zlib header of its own because it continues the stream that block1 opened,
  // so it can only be inflated after block1 and by the same decoder.
  std::string block2 = unhex("02651c4ca9e212607601a5e00adddcd29c924c7039ca9004000000ffff");
  // SYN_STREAM 1, priority 0; then SYN_REPLY 1 with FIN.
  std::string syn = unhex("80030001") + std::string("\x00\x00\x00", 3);
  // Ten bytes precede the block: two 4-byte stream IDs, then priority and slot. With 30 bytes of
  // block1 the length is 40, which fits the low byte, so the two upper length bytes stay zero.
  syn.push_back(static_cast<char>(10 + block1.size()));
  syn += unhex("00000001000000000000") + block1;
  std::string reply = unhex("8003000201000000");
  // Index 7 is the low byte of the 24-bit length. The 4 added to it covers the stream ID in front
  // of the block.
  reply[7] = static_cast<char>(4 + block2.size());
  reply += unhex("00000001") + block2;
  wire = syn + reply;

  FrameDecoder dec;
  // Fed a byte at a time: frames come out only when whole.
  std::vector<Frame> frames;
  for (char c : wire) {
    dec.Feed(std::string_view(&c, 1));
    auto f = dec.Next();
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    if (*f) frames.push_back(std::move(**f));
  }
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].type, FrameType::kSynStream);
  EXPECT_EQ(frames[0].stream_id, 1u);
  EXPECT_EQ(frames[0].headers, (Headers{{"streamtype", "error"}}));
  EXPECT_EQ(frames[1].type, FrameType::kSynReply);
  EXPECT_TRUE(frames[1].fin());
  EXPECT_EQ(frames[1].headers,
            (Headers{{"streamtype", "stdin"}, {"x-multi", std::string("a\0b", 3)}}));
}

TEST(SpdyTest, HeaderFramesRoundTripThroughOneContextPerDirection) {
  FrameEncoder enc;
  FrameDecoder dec;
  std::vector<Frame> sent = {
      Frame{.type = FrameType::kSynStream,
            .stream_id = 1,
            .priority = 7,
            .headers = {{"streamtype", "error"}}},
      Frame{.type = FrameType::kSynStream,
            .flags = kFlagFin | kFlagUnidirectional,
            .stream_id = 3,
            .associated_id = 1,
            .headers = {{"streamtype", "stdin"}}},
      Frame{
          .type = FrameType::kHeaders, .stream_id = 3, .headers = {{"a", std::string(9000, 'x')}}},
      Frame{.type = FrameType::kSynReply, .stream_id = 3, .headers = {}},
  };
  std::string wire;
  // All frames are encoded before any is decoded, so the decoder has to inflate the blocks in the
  // order they were compressed. The set includes a highly compressible 9000-byte value and an
  // empty header list.
  for (const Frame& f : sent) ASSERT_FALSE(enc.Encode(f, wire));
  dec.Feed(wire);
  for (const Frame& f : sent) {
    auto got = dec.Next();
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, f);
  }
}

TEST(SpdyTest, UnknownControlFramesAreSkipped) {
  FrameDecoder dec;
  // The first frame has type 10 and a 2-byte body. A single call to Next must step over all 10 of
  // its bytes and return the PING behind it.
  dec.Feed(unhex("8003000a00000002abcd") + unhex("800300060000000400000001"));
  auto f = dec.Next();
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE(f->has_value());
  EXPECT_EQ((*f)->type, FrameType::kPing);
}

TEST(SpdyTest, MalformedInputIsAFinalError) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  // Each length field agrees with the bytes that follow, so the decoder has a whole frame and must
  // reject its content instead of waiting. The SETTINGS case, for example, announces two entries
  // in a 4-byte body that holds only the count.
  const Case cases[] = {
      {"version 2", unhex("800200060000000400000001"), "spdy: a frame of another protocol version"},
      {"short rst", unhex("80030003000000040000000 1"), "spdy: a control frame is too short"},
      {"header block not zlib", unhex("8003000200000008000000010102030 4"),
       "spdy: a header block is not valid zlib data"},
      {"short settings", unhex("80030004000000040000000 2"), "spdy: a short SETTINGS frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameDecoder dec;
    dec.Feed(c.bytes);
    auto f = dec.Next();
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().Message(), c.error);
    // The bytes added here are a valid PING, so the second failure comes from the earlier error
    // and not from the new input.
    dec.Feed(unhex("800300060000000400000001"));
    EXPECT_FALSE(dec.Next().has_value());  // stays failed
  }
}

TEST(SpdyTest, OversizedFramesAreRefusedBeforeTheyArrive) {
  FrameDecoder dec;
  dec.max_frame = 1024;
  // Only the 8-byte header is fed. Its length 0x100000 exceeds the limit of 1024, and the error
  // must come now, not after a payload has been buffered.
  dec.Feed(unhex("0000000100100000"));  // data, 1 MiB announced
  auto f = dec.Next();
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().Message(), "spdy: a frame is larger than allowed");
}

TEST(SpdyTest, EncoderRefusesWhatTheWireCannotCarry) {
  FrameEncoder enc;
  std::string out;
  // Bit 31 of the first word marks a control frame, so a stream ID that uses it would change the
  // kind of frame.
  EXPECT_TRUE(enc.Encode(Frame{.type = FrameType::kData, .stream_id = 0x80000000u}, out));
  EXPECT_TRUE(enc.Encode(
      Frame{.type = FrameType::kData, .data = std::string(kMaxFrameLength + 1, 'x')}, out));
  // A refused frame must leave nothing in the output, or a partial header would corrupt the stream
  // for later frames.
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace brelmoth::kube::spdy
