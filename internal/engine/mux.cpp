/*
 * Takes a framed byte stream apart and builds single frames. Feed is a state machine that keeps
 * its place between calls: header_ fills up to eight bytes, then left_ counts the payload down,
 * and header_len_ goes back to 0 when the frame is done. payload() routes each piece by kind.
 * Demux drives it with 32 KiB reads and calls Finish at the end of input, stopping at the first
 * error.
 */
#include "internal/engine/mux.h"

#include <algorithm>

namespace brelmoth::engine {
namespace {

constexpr size_t kHeaderSize = 8;
constexpr uint8_t kSystemErr = 3;
// The most of a kind 3 message kept; the Engine sends one short line.
constexpr size_t kSystemLimit = 64 * 1024;
constexpr char kEmptySystemError[] = "the engine ended the stream with an error";

}  // namespace

rt::Error Demuxer::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    // Collects the header across calls: if 3 bytes came last time, take is at most 5 now.
    if (left_ == 0 && header_len_ < kHeaderSize) {
      size_t take = std::min(kHeaderSize - header_len_, bytes.size());
      std::copy_n(bytes.data(), take, header_ + header_len_);
      header_len_ += take;
      bytes.remove_prefix(take);
      if (header_len_ < kHeaderSize) break;
      kind_ = static_cast<uint8_t>(header_[0]);
      if (kind_ > kSystemErr) return rt::Errorf("unknown stream kind {}", kind_);
      // Goes through uint8_t because char may be signed: 0x80 would otherwise widen to 0xFFFFFF80
      // and spoil the higher bytes. Length bytes 0, 0, 1, 4 give 260.
      auto byte = [&](int i) { return static_cast<uint32_t>(static_cast<uint8_t>(header_[i])); };
      left_ = byte(4) << 24 | byte(5) << 16 | byte(6) << 8 | byte(7);
      if (frames_ != nullptr && kind_ != kSystemErr) {
        if (rt::Error e = frames_->Begin(kind_)) return e;
        // An empty frame never reaches payload(), which otherwise calls End.
        if (left_ == 0) {
          if (rt::Error e = frames_->End()) return e;
        }
      }
      if (left_ == 0) header_len_ = 0;
      // An empty kind 3 frame ends the stream as well, though it has no message to give.
      if (left_ == 0 && kind_ == kSystemErr) return rt::Error(kEmptySystemError);
      continue;
    }
    std::string_view part = bytes.substr(0, left_);
    bytes.remove_prefix(part.size());
    left_ -= static_cast<uint32_t>(part.size());
    if (rt::Error e = payload(part)) return e;
    if (left_ == 0) header_len_ = 0;
  }
  return {};
}

rt::Error Demuxer::payload(std::string_view part) {
  if (kind_ == kSystemErr) {
    // The inner min keeps the subtraction from wrapping below zero. With 65530 bytes held and 10
    // arriving, 6 are kept and the rest dropped.
    system_.append(part.substr(0, kSystemLimit - std::min(kSystemLimit, system_.size())));
    return left_ == 0 ? rt::Error(system_) : rt::Error();
  }
  if (frames_ == nullptr) return (kind_ == 2 ? err_ : out_)->Write(part);
  if (rt::Error e = frames_->Payload(part)) return e;
  return left_ == 0 ? frames_->End() : rt::Error();
}

rt::Error Demuxer::Finish() const {
  if (header_len_ != 0 || left_ != 0) return rt::Error("the stream ended inside a frame");
  return {};
}

namespace {

rt::Error demux(rt::Reader& in, Demuxer& demuxer) {
  char buf[32 * 1024];
  while (true) {
    auto got = in.Read(buf, sizeof buf);
    if (!got) return got.error();
    if (*got == 0) return demuxer.Finish();
    if (rt::Error e = demuxer.Feed(std::string_view(buf, *got))) return e;
  }
}

}  // namespace

rt::Error Demux(rt::Reader& in, rt::Writer& out, rt::Writer& err) {
  Demuxer demuxer(out, err);
  return demux(in, demuxer);
}

rt::Error Demux(rt::Reader& in, FrameWriter& frames) {
  Demuxer demuxer(frames);
  return demux(in, demuxer);
}

std::string MuxFrame(uint8_t kind, std::string_view payload) {
  auto n = static_cast<uint32_t>(payload.size());
  std::string frame = {static_cast<char>(kind),
                       0,
                       0,
                       0,
                       static_cast<char>(n >> 24),
                       static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8),
                       static_cast<char>(n)};
  frame.append(payload);
  return frame;
}

}  // namespace brelmoth::engine
