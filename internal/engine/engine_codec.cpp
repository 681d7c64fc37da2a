/*
 * Turns Engine records into JSON text and Engine replies back into records, and reads the progress
 * lines of an image pull. Replies and progress lines pass a nesting check before they reach the
 * parser, which runs with exceptions off, so bad text comes back as an rt::Error, or as an empty
 * string from ErrorMessage. PullProgress keeps an unfinished line in partial_ between Feed calls,
 * so Finish has to follow the last Feed to judge a line that has no newline.
 */
#include "internal/engine/engine_codec.h"

#include "internal/jsonrec/depth.h"
#include "internal/jsonrec/record_json.h"

namespace brelmoth::engine {
namespace {

// A progress line longer than this is not the Engine's.
constexpr size_t kMaxProgressLine = 1 << 20;

}  // namespace

template <class R>
std::string EncodeJSON(const R& record) {
  return jsonrec::encode(record).dump();
}

template <class R>
rt::Error DecodeJSON(std::string_view body, R& record, std::string_view at) {
  // The depth check has to come before the parse, since its purpose is to keep deeply nested text
  // away from the parser.
  if (rt::Error err = jsonrec::CheckDepth(body)) return rt::Wrapf(err, "{}", at);
  auto parsed = jsonrec::json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return rt::Errorf("{}: the Engine's reply is not JSON", at);
  return jsonrec::decode(parsed, record, at);
}

// The header only declares the two templates, so a record type used by another source file needs
// its line here or the program does not link.
#define BRELMOTH_ENGINE_CODEC(R)                \
  template std::string EncodeJSON<R>(const R&); \
  template rt::Error DecodeJSON<R>(std::string_view, R&, std::string_view);
BRELMOTH_ENGINE_CODEC(ContainerConfig)
BRELMOTH_ENGINE_CODEC(HostConfig)
BRELMOTH_ENGINE_CODEC(NetworkCreate)
BRELMOTH_ENGINE_CODEC(NetworkCreateResponse)
BRELMOTH_ENGINE_CODEC(VolumeCreate)
BRELMOTH_ENGINE_CODEC(Volume)
BRELMOTH_ENGINE_CODEC(VolumeList)
BRELMOTH_ENGINE_CODEC(ContainerCreateResponse)
BRELMOTH_ENGINE_CODEC(ContainerInspect)
BRELMOTH_ENGINE_CODEC(ImageInspect)
BRELMOTH_ENGINE_CODEC(WaitResponse)
BRELMOTH_ENGINE_CODEC(ExecConfig)
BRELMOTH_ENGINE_CODEC(ExecInspect)
BRELMOTH_ENGINE_CODEC(AuthConfig)
BRELMOTH_ENGINE_CODEC(std::vector<NetworkSummary>)
BRELMOTH_ENGINE_CODEC(std::vector<ContainerSummary>)
#undef BRELMOTH_ENGINE_CODEC

std::string EncodeContainerCreate(const ContainerConfig& config, const HostConfig& host,
                                  const NetworkingConfig& networking) {
  jsonrec::ordered_json body = jsonrec::Write(config);
  body["HostConfig"] = jsonrec::Write(host);
  body["NetworkingConfig"] = jsonrec::Write(networking);
  return body.dump();
}

std::string EncodeLabelFilter(const ListFilter& filter) {
  if (filter.Labels.empty()) return "";
  jsonrec::ordered_json labels = jsonrec::ordered_json::object();
  // A label listed twice sets the same key again, so the filter holds it once.
  for (const std::string& label : filter.Labels) labels[label] = true;
  jsonrec::ordered_json out;
  out["label"] = std::move(labels);
  return out.dump();
}

std::string ErrorMessage(std::string_view body) {
  if (jsonrec::CheckDepth(body)) return "";
  auto parsed = jsonrec::json::parse(body, nullptr, false);
  ErrorResponse e;
  if (parsed.is_discarded() || jsonrec::Read(parsed, e, "error")) return "";
  return e.message.or_else("");
}

rt::Error PullProgress::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    size_t eol = bytes.find('\n');
    if (eol == std::string_view::npos) {
      partial_.append(bytes);
      // Stops a stream that sends no newline from growing partial_ without end.
      if (partial_.size() > kMaxProgressLine) return rt::Error("pull progress line too long");
      return {};
    }
    partial_.append(bytes.substr(0, eol));
    bytes.remove_prefix(eol + 1);
    if (rt::Error e = line(partial_)) return e;
    partial_.clear();
  }
  return {};
}

rt::Error PullProgress::Finish() {
  rt::Error e = line(partial_);
  partial_.clear();
  return e;
}

rt::Error PullProgress::line(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  // Blank lines, and a Finish with nothing pending, count as success.
  if (text.empty()) return {};
  if (rt::Error err = jsonrec::CheckDepth(text)) return rt::Wrap(err, "pull progress");
  auto parsed = jsonrec::json::parse(text, nullptr, false);
  PullMessage m;
  if (parsed.is_discarded() || jsonrec::Read(parsed, m, "pull")) {
    return rt::Error("the Engine's pull progress is not JSON");
  }
  // The detailed message wins; the plain error text is used only when the detail is absent or
  // empty.
  if (!m.errorDetail.value.message.or_else("").empty()) {
    return rt::Error(m.errorDetail.value.message.value);
  }
  if (!m.error.or_else("").empty()) return rt::Error(m.error.value);
  return {};
}

}  // namespace brelmoth::engine
