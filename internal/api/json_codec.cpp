/*
 * Turns API records into JSON text and replies back into records, leaving the field-by-field work
 * to jsonrec::Write, WriteSome and Read. A reply goes through decodeText: depth check, parse
 * without exceptions, then the field table; only a failed parse is scanned again, by SyntaxProbe,
 * to learn the byte for the message. Job requests have a second path, EncodeJobRequest, which
 * splices cached text with freshly encoded fields.
 */
#include "internal/api/json_codec.h"

#include "internal/jsonrec/record_json.h"

namespace brelmoth::api::json {
namespace {

using nlohmann::json;

// Finds where a document stops being valid JSON, without exceptions.
struct SyntaxProbe : nlohmann::json_sax<json> {
  size_t error_byte = 0;
  // Every value handler returns true to keep the parse going; only parse_error records something
  // and stops it.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    error_byte = position;
    return false;
  }
};

rt::Error syntaxError(std::string_view text) {
  SyntaxProbe probe;
  // The last argument makes the parse strict, so text after a complete document is an error as
  // well.
  json::sax_parse(text.begin(), text.end(), &probe, nlohmann::detail::input_format_t::json, true);
  // Reading past the end counts as one more byte: "{" fails at position 2 with size 1, while "{x"
  // fails at byte 2 of 2.
  if (probe.error_byte > text.size()) return rt::Error("unexpected end of JSON input");
  return rt::Errorf("invalid JSON at byte {}", probe.error_byte);
}

// Parses `text` and reads it into `out` by the record's field table. A null document reads as
// an empty one, like a null member.
template <jsonrec::Record R>
rt::Error decodeText(std::string_view text, R& out) {
  // The depth check comes before the parse, so a too deeply nested text is refused before a tree
  // is built from it.
  if (rt::Error err = CheckDepth(text)) return err;
  json doc = json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) return syntaxError(text);
  if (doc.is_null()) return {};
  if (!doc.is_object()) return rt::Error("body: expected an object");
  return jsonrec::Read(doc, out, "");
}

}  // namespace

Ordered Encode(const Info& info) { return jsonrec::Write(info); }
Ordered Encode(const VerifyRequest& request) { return jsonrec::Write(request); }
Ordered Encode(const UnregisterManagerRequest& request) { return jsonrec::Write(request); }
Ordered Encode(const JobRequest& request) { return jsonrec::Write(request); }

std::string Dump(const Ordered& doc) {
  // With the default handler, dump would throw on invalid UTF-8.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string EncodeJobRequest(const JobRequest& request, JobRequestHead& head) {
  const auto in_head = [](std::string_view key) { return key == "system_id" || key == "info"; };
  // Info's defaulted comparison covers its feature flags too, so one changed flag renews the text.
  if (head.Text.empty() || head.SystemID != request.SystemID || head.Info != request.Info) {
    // The head's fields come first in the table: the rest then continue its text.
    head.Text = Dump(jsonrec::WriteSome(request, in_head));
    head.Text.pop_back();  // the closing brace
    head.SystemID = request.SystemID;
    head.Info = request.Info;
  }
  const std::string rest =
      Dump(jsonrec::WriteSome(request, [&](std::string_view key) { return !in_head(key); }));
  std::string text;
  text.reserve(head.Text.size() + rest.size() + 1);
  text += head.Text;
  if (rest.size() > 2) text += ',';  // more than "{}"
  // Starts at index 1 to skip the opening brace: {"last_update":"m-1"} adds its field and closing
  // brace, and {} adds just the brace that was popped from the head.
  text.append(rest, 1);
  return text;
}
Ordered Encode(const JobUpdateRequest& request) { return jsonrec::Write(request); }
Ordered Encode(const ArtifactsAuthorizeRequest& request) { return jsonrec::Write(request); }
Ordered Encode(const Release& release) { return jsonrec::Write(release); }

rt::Error Decode(std::string_view text, VerifyResponse& out) { return decodeText(text, out); }
rt::Error Decode(std::string_view text, ResetTokenResponse& out) { return decodeText(text, out); }
rt::Error Decode(std::string_view text, JobUpdateResponse& out) { return decodeText(text, out); }
rt::Error Decode(std::string_view text, ArtifactsAuthorizeResponse& out) {
  return decodeText(text, out);
}
rt::Error Decode(std::string_view text, ArtifactUploadResponse& out) {
  return decodeText(text, out);
}
rt::Error Decode(std::string_view text, CacheUploadResponse& out) { return decodeText(text, out); }
rt::Error Decode(std::string_view text, ReleaseResponse& out) { return decodeText(text, out); }
rt::Error Decode(std::string_view text, JobPayload& out) { return decodeText(text, out); }

}  // namespace brelmoth::api::json
