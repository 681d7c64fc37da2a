/*
 * Turns Kubernetes records into JSON and back. The encode and decode overloads handle leaf values
 * with a special wire form, while jsonrec::Write and jsonrec::Read walk the records themselves.
 * Text enters through FromJSON, which has ParseDocument check and parse it before a record is
 * filled; a document that is already parsed enters through DecodeObject, which picks the record
 * type from the kind. Type errors name the path of the value that failed, handed down in the at
 * argument.
 */
#include "internal/kube/codec.h"

#include "internal/jsonrec/depth.h"
#include "internal/rt/crypto.h"

namespace brelmoth::quantity {

jsonrec::ordered_json encode(const Quantity& q) { return q.String(); }

template <class J>
static rt::Error decodeQuantity(const J& in, Quantity& out, std::string_view at) {
  std::string text;
  if (in.is_string()) {
    text = in.template get<std::string>();
  } else if (in.is_number()) {
    // The number's own JSON text goes through the same parser as a string, so 0.5 is parsed as the
    // text 0.5 and is later written as 500m.
    text = in.dump();
  } else {
    return jsonrec::typeError(at, "a quantity");
  }
  auto q = Quantity::Parse(text);
  if (!q) return rt::Wrapf(q.error(), "{}", at);
  // Assigned after parsing has succeeded, so an error leaves the caller's value as it was.
  out = *q;
  return {};
}
rt::Error decode(const jsonrec::json& in, Quantity& out, std::string_view at) {
  return decodeQuantity(in, out, at);
}
rt::Error decode(const jsonrec::ordered_json& in, Quantity& out, std::string_view at) {
  return decodeQuantity(in, out, at);
}

}  // namespace brelmoth::quantity

namespace brelmoth::kube {

using jsonrec::json;
using jsonrec::ordered_json;

ordered_json encode(const Bytes& b) { return rt::Base64Encode(b.raw); }

template <class J>
static rt::Error decodeBytes(const J& in, Bytes& out, std::string_view at) {
  if (!in.is_string()) return jsonrec::typeError(at, "a Base64 string");
  auto raw = rt::Base64Decode(in.template get<std::string>());
  // Text that does not decode gives the same message as a value of the wrong type.
  if (!raw) return jsonrec::typeError(at, "a Base64 string");
  out.raw = std::move(*raw);
  return {};
}
rt::Error decode(const json& in, Bytes& out, std::string_view at) {
  return decodeBytes(in, out, at);
}
rt::Error decode(const ordered_json& in, Bytes& out, std::string_view at) {
  return decodeBytes(in, out, at);
}

ordered_json encode(const IntOrString& v) {
  if (v.is_string) return v.str;
  return v.num;
}

template <class J>
static rt::Error decodeIntOrString(const J& in, IntOrString& out, std::string_view at) {
  if (in.is_string()) {
    out = IntOrString::String(in.template get<std::string>());
    return {};
  }
  int64_t n = 0;
  // The integer decoder's error is replaced by one that names both accepted forms.
  if (auto err = jsonrec::decode(in, n, at))
    return jsonrec::typeError(at, "an integer or a string");
  out = IntOrString::Int(n);
  return {};
}
rt::Error decode(const json& in, IntOrString& out, std::string_view at) {
  return decodeIntOrString(in, out, at);
}
rt::Error decode(const ordered_json& in, IntOrString& out, std::string_view at) {
  return decodeIntOrString(in, out, at);
}

ordered_json encode(const Json& v) {
  // Empty text means no value was stored and is written as null.
  if (v.text.empty()) return nullptr;
  return ordered_json::parse(v.text, nullptr, /*allow_exceptions=*/false);
}
rt::Error decode(const json& in, Json& out, std::string_view) {
  out.text = ordered_json(in).dump();
  return {};
}
rt::Error decode(const ordered_json& in, Json& out, std::string_view) {
  out.text = in.dump();
  return {};
}

namespace {

template <class T>
constexpr std::string_view pathOf() {
  switch (KindOf<T>) {
    case Kind::kNamespace:
      return "namespace";
    case Kind::kPod:
      return "pod";
    case Kind::kSecret:
      return "secret";
    case Kind::kEvent:
      return "event";
    case Kind::kNetworkPolicy:
      return "networkPolicy";
    case Kind::kResourceQuota:
      return "resourceQuota";
    case Kind::kLimitRange:
      return "limitRange";
    case Kind::kServiceAccount:
      return "serviceAccount";
    case Kind::kPersistentVolumeClaim:
      return "persistentVolumeClaim";
  }
  return "object";
}

// Steps through the alternatives of Object until the index equals the kind's number, so Kind and
// Object must list their types in the same order. For kind 2, decodeAt<0> and decodeAt<1> pass the
// call on and decodeAt<2> reads the record. A kind past the last alternative ends in the error
// branch; if constexpr keeps variant_alternative_t from being asked for an index that does not
// exist.
template <size_t I = 0>
rt::Result<Object> decodeAt(Kind kind, const ordered_json& in) {
  if constexpr (I < std::variant_size_v<Object>) {
    using T = std::variant_alternative_t<I, Object>;
    if (static_cast<size_t>(kind) != I) return decodeAt<I + 1>(kind, in);
    T out;
    if (auto err = jsonrec::Read(in, out, pathOf<T>())) return rt::Fail(err);
    return Object(std::move(out));
  } else {
    return rt::Fail(rt::Error("unknown object kind"));
  }
}

}  // namespace

ordered_json EncodeObject(const Object& object) {
  return std::visit(
      [](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        auto out = jsonrec::Write(o);
        // apiVersion and kind lead, as the server writes them.
        ordered_json head = ordered_json::object();
        // A version or kind the record carries wins over the one from the resource table.
        head["apiVersion"] = o.APIVersion.present() ? o.APIVersion.value : APIVersionOf(KindOf<T>);
        head["kind"] =
            o.Kind.present() ? o.Kind.value : std::string(ResourceOf(KindOf<T>).KindName);
        // The remaining fields keep the order in which Write produced them.
        for (auto it = out.begin(); it != out.end(); ++it) {
          if (it.key() != "apiVersion" && it.key() != "kind") head[it.key()] = it.value();
        }
        return head;
      },
      object);
}

rt::Result<Object> DecodeObject(Kind kind, const ordered_json& in) { return decodeAt(kind, in); }

rt::Result<ordered_json> ParseDocument(std::string_view text) {
  if (rt::Error err = jsonrec::CheckDepth(text)) return rt::Fail(err);
  // With exceptions off, bad JSON comes back as a discarded value inside a successful result, so a
  // caller has to test is_discarded() as FromJSON does.
  return ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
}

template <class R>
std::string ToJSON(const R& record) {
  return jsonrec::Write(record).dump();
}

template <class R>
rt::Error FromJSON(std::string_view text, R& out, std::string_view at) {
  // Cleared before parsing, so fields missing from the text do not keep old values and a failed
  // call has already dropped the earlier contents.
  out = R{};
  auto doc = ParseDocument(text);
  if (!doc) return rt::Wrapf(doc.error(), "{}", at);
  if (doc->is_discarded()) return rt::Errorf("{}: not valid JSON", at);
  return jsonrec::Read(*doc, out, at);
}

// The two templates are defined in this source file, so a record type needs an entry below before
// other files can link against its ToJSON and FromJSON.
#define BRELMOTH_KUBE_JSON(R)               \
  template std::string ToJSON<R>(const R&); \
  template rt::Error FromJSON<R>(std::string_view, R&, std::string_view)
BRELMOTH_KUBE_JSON(Namespace);
BRELMOTH_KUBE_JSON(Pod);
BRELMOTH_KUBE_JSON(PodSpec);
BRELMOTH_KUBE_JSON(Container);
BRELMOTH_KUBE_JSON(Secret);
BRELMOTH_KUBE_JSON(Event);
BRELMOTH_KUBE_JSON(NetworkPolicy);
BRELMOTH_KUBE_JSON(ResourceQuota);
BRELMOTH_KUBE_JSON(LimitRange);
BRELMOTH_KUBE_JSON(ServiceAccount);
BRELMOTH_KUBE_JSON(PersistentVolumeClaim);
BRELMOTH_KUBE_JSON(SelfSubjectAccessReview);
BRELMOTH_KUBE_JSON(VersionInfo);
BRELMOTH_KUBE_JSON(Status);
BRELMOTH_KUBE_JSON(ObjectMeta);
BRELMOTH_KUBE_JSON(Affinity);
#undef BRELMOTH_KUBE_JSON

}  // namespace brelmoth::kube
