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

// Takes a multiplexed stream's payloads with their frame boundaries: for each frame of kind 0,
// 1 or 2 in order, Begin, its payload in pieces as they arrive (none for an empty frame), and
// End. An error stops the stream with it.
class FrameWriter {
 public:
  virtual ~FrameWriter() = default;
  virtual rt::Error Begin(uint8_t kind) = 0;
  virtual rt::Error Payload(std::string_view piece) = 0;
  virtual rt::Error End() = 0;
};

// Splits a multiplexed stream fed in pieces cut anywhere (inside a header or a payload) into
// its output and error writers, passing payload bytes on as they arrive. Kinds 0 and 1 go to
// `out`, 2 to `err`; a kind 3 frame is the Engine's own error and ends the stream with it (an
// empty one too, with a text of its own). Not thread-safe.
class Demuxer {
 public:
  Demuxer(rt::Writer& out, rt::Writer& err) : out_(&out), err_(&err) {}
  // Passes whole frames to `frames` instead, for a reader that needs their boundaries.
  explicit Demuxer(FrameWriter& frames) : frames_(&frames) {}

  // Passes on the payloads in `bytes`; fails with a writer's error, a kind 3 message, or an
  // unknown kind ("unknown stream kind %d").
  rt::Error Feed(std::string_view bytes);
  // The stream ended: fails when it ended inside a frame ("the stream ended inside a frame").
  rt::Error Finish() const;

 private:
  rt::Error payload(std::string_view part);

  rt::Writer* out_ = nullptr;
  rt::Writer* err_ = nullptr;
  FrameWriter* frames_ = nullptr;
  char header_[8] = {};
  size_t header_len_ = 0;
  uint8_t kind_ = 0;
  uint32_t left_ = 0;   // payload bytes still to come in the current frame
  std::string system_;  // payload of a kind 3 frame
};

// Reads `in` to its end and splits it as Demuxer does.
rt::Error Demux(rt::Reader& in, rt::Writer& out, rt::Writer& err);
rt::Error Demux(rt::Reader& in, FrameWriter& frames);

// One frame in the multiplexed format (for tests and fakes).
std::string MuxFrame(uint8_t kind, std::string_view payload);

}  // namespace brelmoth::engine
