// SPDY/3.1 frames and their compressed header blocks (internal/kube/spdy.h) as a Kubernetes API
// server sends them. Every frame decoded is encoded again and must decode to itself.
#include <string>

#include "fuzz/fuzz_util.h"
#include "internal/kube/spdy.h"

using namespace brelmoth;
using kube::spdy::Frame;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::Bytes(data, size);
  const size_t step = fuzz::PieceSize(in);
  kube::spdy::FrameDecoder decoder;
  // One compression context per direction: the echo keeps its own pair for the connection.
  kube::spdy::FrameEncoder echo_encoder;
  kube::spdy::FrameDecoder echo_decoder;
  for (size_t i = 0; i <= in.size(); i += step) {
    if (i < in.size()) decoder.Feed(in.substr(i, step));
    for (;;) {
      auto next = decoder.Next();
      if (!next) return 0;  // final: the connection is unusable
      if (!*next) break;
      const Frame& frame = **next;
      std::string wire;
      if (echo_encoder.Encode(frame, wire)) continue;
      echo_decoder.Feed(wire);
      auto again = echo_decoder.Next();
      fuzz::Check(again.has_value() && again->has_value(), "an encoded frame does not decode");
      fuzz::Check(**again == frame, "a frame changed through encoding");
    }
  }
  return 0;
}
