// The Kubernetes API server's replies (internal/kube/codec.h): each read as every object kind
// and reply record, written and read again.
#include <variant>

#include "fuzz/fuzz_util.h"
#include "internal/kube/codec.h"

namespace {

using namespace brelmoth;

template <class R>
void roundTrip(std::string_view text) {
  fuzz::RoundTrip<R>(
      text, [](std::string_view t, R& r) { return kube::FromJSON(t, r, "reply"); },
      [](const R& r) { return kube::ToJSON(r); });
}

// An object as the client reads one (client_http.cpp).
rt::Error readObject(kube::Kind kind, std::string_view text, kube::Object& out) {
  auto doc = kube::ParseDocument(text);
  if (!doc) return doc.error();
  if (doc->is_discarded()) return rt::Error("not JSON");
  auto object = kube::DecodeObject(kind, *doc);
  if (!object) return object.error();
  out = std::move(*object);
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Bytes(data, size);
  for (size_t i = 0; i < std::variant_size_v<kube::Object>; ++i) {
    const auto kind = static_cast<kube::Kind>(i);
    fuzz::RoundTrip<kube::Object>(
        text, [kind](std::string_view t, kube::Object& o) { return readObject(kind, t, o); },
        [](const kube::Object& o) { return kube::EncodeObject(o).dump(); });
  }
  roundTrip<kube::Pod>(text);
  roundTrip<kube::Status>(text);
  roundTrip<kube::VersionInfo>(text);
  roundTrip<kube::SelfSubjectAccessReview>(text);
  return 0;
}
