// The coordinator's replies (internal/api/json_codec.h), each read as every reply record,
// written and read again.
#include "fuzz/fuzz_util.h"
#include "internal/api/json_codec.h"
#include "internal/jsonrec/record_json.h"

namespace {

using namespace brelmoth;

// Text that Decode refuses for R ends the round trip without a failure; text it takes must dump to
// a form that decodes again and dumps identically.
template <class R>
void roundTrip(std::string_view text) {
  fuzz::RoundTrip<R>(
      text, [](std::string_view t, R& r) { return api::json::Decode(t, r); },
      [](const R& r) { return api::json::Dump(jsonrec::Write(r)); });
}

}  // namespace

// Each record gets the same bytes independently, so a refusal by one does not keep the next from
// being tried.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Bytes(data, size);
  roundTrip<api::VerifyResponse>(text);
  roundTrip<api::ResetTokenResponse>(text);
  roundTrip<api::JobUpdateResponse>(text);
  roundTrip<api::ArtifactsAuthorizeResponse>(text);
  roundTrip<api::ArtifactUploadResponse>(text);
  roundTrip<api::CacheUploadResponse>(text);
  roundTrip<api::ReleaseResponse>(text);
  return 0;
}
