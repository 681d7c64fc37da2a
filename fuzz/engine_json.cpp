// The Docker Engine's replies (internal/engine/engine_codec.h): each read as every reply
// record, written and read again; error bodies and the pull progress stream.
#include "fuzz/fuzz_util.h"
#include "internal/engine/engine_codec.h"

namespace {

using namespace brelmoth;

// The literal "reply" is only the label handed to DecodeJSON; a decoding error means R does not
// fit and the round trip is skipped.
template <class R>
void roundTrip(std::string_view text) {
  fuzz::RoundTrip<R>(
      text, [](std::string_view t, R& r) { return engine::DecodeJSON(t, r, "reply"); },
      [](const R& r) { return engine::EncodeJSON(r); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Bytes(data, size);
  roundTrip<engine::ContainerInspect>(text);
  roundTrip<engine::ImageInspect>(text);
  roundTrip<engine::ExecInspect>(text);
  roundTrip<engine::ContainerCreateResponse>(text);
  roundTrip<engine::NetworkCreateResponse>(text);
  roundTrip<engine::Volume>(text);
  roundTrip<engine::VolumeList>(text);
  roundTrip<engine::WaitResponse>(text);
  roundTrip<std::vector<engine::NetworkSummary>>(text);
  roundTrip<std::vector<engine::ContainerSummary>>(text);
  (void)engine::ErrorMessage(text);

  // The step depends only on the input's length, so a failure replays identically: 30 bytes give 1
  // + 30 % 13 = 5, hence six feeds.
  const size_t step = fuzz::PieceSize(text);
  engine::PullProgress whole, pieces;
  rt::Error whole_error = whole.Feed(text);
  // Finish runs only after a clean Feed, so the first error is the one kept for the comparison.
  if (!whole_error) whole_error = whole.Finish();
  rt::Error pieces_error;
  // Stops feeding at the first error, as the whole feed does, so both sides report their earliest
  // failure.
  for (size_t i = 0; i < text.size() && !pieces_error; i += step) {
    pieces_error = pieces.Feed(text.substr(i, step));
  }
  if (!pieces_error) pieces_error = pieces.Finish();
  fuzz::Check(whole_error.Message() == pieces_error.Message(), "the error depends on the cuts");
  return 0;
}
