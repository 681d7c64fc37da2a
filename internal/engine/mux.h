// The Engine's multiplexed stream format: the output of a container without a terminal, as
// attachments and logs give it. Each frame is an 8-byte header (stream kind: 0 stdin, 1 stdout,
// 2 stderr, 3 a system error message; three zero bytes; the payload's length as a 32-bit
// big-endian number) followed by the payload.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/rt/error.h"
#include "internal/rt/io.h"

namespace brelmoth::engine {

// Splits a multiplexed stream fed in pieces cut anywhere (inside a header or a payload) into
// its output and error writers, passing payload bytes on as they arrive. Kinds 0 and 1 go to
// `out`, 2 to `err`; a kind 3 frame is the Engine's own error and ends the stream with it. Not
// thread-safe.
class Demuxer {
 public:
  Demuxer(rt::Writer& out, rt::Writer& err) : out_(out), err_(err) {}

  // Passes on the payloads in `bytes`; fails with a writer's error, a kind 3 message, or an
  // unknown kind ("unknown stream kind %d").
  rt::Error Feed(std::string_view bytes);
  // The stream ended: fails when it ended inside a frame ("the stream ended inside a frame").
  rt::Error Finish() const;

 private:
  rt::Writer& out_;
  rt::Writer& err_;
  char header_[8] = {};
  size_t header_len_ = 0;
  uint8_t kind_ = 0;
  uint32_t left_ = 0;   // payload bytes still to come in the current frame
  std::string system_;  // payload of a kind 3 frame
};

// Reads `in` to its end and splits it as Demuxer does.
rt::Error Demux(rt::Reader& in, rt::Writer& out, rt::Writer& err);

// One frame in the multiplexed format (for tests and fakes).
std::string MuxFrame(uint8_t kind, std::string_view payload);

}  // namespace brelmoth::engine
