// The Engine's multiplexed stream (internal/engine/mux.h), fed whole and in pieces.
#include <string>

#include "fuzz/fuzz_util.h"
#include "internal/engine/mux.h"

namespace {

using namespace brelmoth;

// Records the frames with their boundaries.
class Frames : public engine::FrameWriter {
 public:
  // Begin, Payload and End write markers around the bytes, so a frame of kind 1 holding "ab" reads
  // "<1>ab</>" whether its payload came in one piece or two.
  rt::Error Begin(uint8_t kind) override {
    text_ += "<" + std::to_string(kind) + ">";
    return {};
  }
  rt::Error Payload(std::string_view piece) override {
    fuzz::Check(!piece.empty(), "an empty payload piece");
    text_.append(piece);
    return {};
  }
  rt::Error End() override {
    text_ += "</>";
    return {};
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

struct Outcome {
  std::string out, err, frames, error;
};

// Runs two demuxers side by side over the same cuts, one splitting into two writers and one
// reporting frames, and requires the same error from both.
Outcome demux(std::string_view in, size_t step) {
  Outcome o;
  rt::StringWriter out, err;
  engine::Demuxer split(out, err);
  Frames frames;
  engine::Demuxer framed(frames);
  rt::Error e1, e2;
  for (size_t i = 0; i < in.size(); i += step) {
    // Each demuxer stops at its own first error while the other carries on, so a disagreement
    // shows up in the check after the loop.
    if (!e1) e1 = split.Feed(in.substr(i, step));
    if (!e2) e2 = framed.Feed(in.substr(i, step));
  }
  if (!e1) e1 = split.Finish();
  if (!e2) e2 = framed.Finish();
  fuzz::Check(e1.Message() == e2.Message(), "the two demuxers disagree");
  o.out = out.data();
  o.err = err.data();
  o.frames = frames.text();
  o.error = e1.Message();
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::Bytes(data, size);
  // A step past the end gives a single Feed, or none for empty input, where only Finish runs.
  const Outcome whole = demux(in, in.size() + 1);
  const Outcome pieces = demux(in, fuzz::PieceSize(in));
  fuzz::Check(whole.out == pieces.out && whole.err == pieces.err, "output depends on the cuts");
  fuzz::Check(whole.frames == pieces.frames, "frames depend on the cuts");
  fuzz::Check(whole.error == pieces.error, "the error depends on the cuts");
  return 0;
}
