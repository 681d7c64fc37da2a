// SPDY/3.1 frames to bytes and back: the framing of a Kubernetes command-execution stream.
//
// Every frame starts with 8 bytes. A control frame: 1 bit set, 15 bits version (3), 16 bits
// type, 8 bits flags, 24 bits length. A data frame: 1 bit clear, 31 bits stream ID, 8 bits
// flags, 24 bits length. Header blocks (SYN_STREAM, SYN_REPLY, HEADERS) are compressed with
// zlib, one compression context per direction for the whole connection, primed with the SPDY/3
// dictionary (HeaderDictionary) and flushed with Z_SYNC_FLUSH after each block; a
// FrameEncoder and a FrameDecoder therefore each belong to one direction of one connection.
//
// Neither class is thread-safe; the caller serialises access (exec_stream.h writes under one
// lock and reads from one task).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/rt/error.h"

namespace brelmoth::kube::spdy {

inline constexpr uint16_t kVersion = 3;

enum class FrameType : uint16_t {
  kData = 0,  // not a control type: a data frame
  kSynStream = 1,
  kSynReply = 2,
  kRstStream = 3,
  kSettings = 4,
  kPing = 6,
  kGoAway = 7,
  kHeaders = 8,
  kWindowUpdate = 9,
};

inline constexpr uint8_t kFlagFin = 0x01;             // data, SYN_STREAM, SYN_REPLY, HEADERS
inline constexpr uint8_t kFlagUnidirectional = 0x02;  // SYN_STREAM

// RST_STREAM status codes.
inline constexpr uint32_t kProtocolError = 1;
inline constexpr uint32_t kInvalidStream = 2;
inline constexpr uint32_t kRefusedStream = 3;
inline constexpr uint32_t kCancel = 5;
inline constexpr uint32_t kStreamInUse = 8;
inline constexpr uint32_t kStreamAlreadyClosed = 9;

// The receive window every stream and the session start with.
inline constexpr uint32_t kInitialWindow = 64 * 1024;

// The largest payload a frame can carry (24-bit length).
inline constexpr size_t kMaxFrameLength = (1u << 24) - 1;
// Limits on what a decoded header block may expand to.
inline constexpr size_t kMaxHeaderBlock = 1 << 20;

// Header names travel in lower case; a value may hold several values separated by NUL bytes.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Setting {
  uint8_t flags = 0;
  uint32_t id = 0;  // 24 bits
  uint32_t value = 0;
  bool operator==(const Setting&) const = default;
};

// One frame; the fields a type does not use stay zero or empty.
struct Frame {
  FrameType type = FrameType::kData;
  uint8_t flags = 0;
  uint32_t stream_id = 0;      // data, SYN_STREAM, SYN_REPLY, RST_STREAM, HEADERS, WINDOW_UPDATE;
                               // GOAWAY: the last good stream ID
  uint32_t associated_id = 0;  // SYN_STREAM
  uint8_t priority = 0;        // SYN_STREAM: 0 (highest) to 7
  uint8_t slot = 0;            // SYN_STREAM
  uint32_t status = 0;         // RST_STREAM, GOAWAY
  uint32_t ping_id = 0;        // PING
  uint32_t delta = 0;          // WINDOW_UPDATE
  std::vector<Setting> settings;  // SETTINGS
  Headers headers;                // SYN_STREAM, SYN_REPLY, HEADERS
  std::string data;               // data frames

  bool fin() const { return (flags & kFlagFin) != 0; }
  bool operator==(const Frame&) const = default;
};

// The zlib preset dictionary of SPDY/3 header blocks (1423 bytes).
std::string_view HeaderDictionary();

// Frames to bytes, for the sending direction of one connection.
class FrameEncoder {
 public:
  FrameEncoder();
  ~FrameEncoder();
  FrameEncoder(const FrameEncoder&) = delete;
  FrameEncoder& operator=(const FrameEncoder&) = delete;

  // Appends the frame's bytes to `out`. Fails on a payload over kMaxFrameLength, a stream ID
  // over 31 bits, or a compressor failure (after which the encoder is unusable).
  rt::Error Encode(const Frame& frame, std::string& out);

 private:
  struct Zlib;
  std::unique_ptr<Zlib> z_;
};

// Bytes to frames, for the receiving direction of one connection.
class FrameDecoder {
 public:
  FrameDecoder();
  ~FrameDecoder();
  FrameDecoder(const FrameDecoder&) = delete;
  FrameDecoder& operator=(const FrameDecoder&) = delete;

  // Adds received bytes.
  void Feed(std::string_view bytes);
  // The next whole frame, or nothing while its bytes are still missing. Control frames of a
  // type this side does not know are skipped, as the protocol asks. An error (another version,
  // a malformed frame or header block, a frame over `max_frame`) is final: the connection is
  // unusable.
  rt::Result<std::optional<Frame>> Next();
  // Bytes fed but not yet decoded.
  size_t buffered() const { return buf_.size() - pos_; }

  size_t max_frame = kMaxFrameLength;

 private:
  rt::Result<std::optional<Frame>> control(uint16_t type, uint8_t flags, std::string_view body);
  rt::Result<spdy::Headers> headerBlock(std::string_view compressed);

  struct Zlib;
  std::unique_ptr<Zlib> z_;
  std::string buf_;
  size_t pos_ = 0;
  rt::Error failed_;
};

}  // namespace brelmoth::kube::spdy
