// JSON forms of the API records (internal to module api).
//
// Both directions walk each record's one field table (Fields() in messages.h and payload.h,
// through internal/jsonrec), so keys go out in table order. Reading tolerates unknown keys and
// null values (a null leaves the field as a missing key would); a value of the wrong type, or a
// non-integer number in an integer field, is an error naming the field.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/api/messages.h"
#include "internal/api/payload.h"
#include "internal/jsonrec/depth.h"
#include "internal/rt/error.h"

namespace brelmoth::api::json {

using Ordered = nlohmann::ordered_json;

Ordered Encode(const Info& info);
Ordered Encode(const VerifyRequest& request);
Ordered Encode(const UnregisterManagerRequest& request);
Ordered Encode(const JobRequest& request);
Ordered Encode(const JobUpdateRequest& request);
Ordered Encode(const ArtifactsAuthorizeRequest& request);
Ordered Encode(const Release& release);

// The compact text of a JSON document, invalid UTF-8 replaced (as every request body is sent).
std::string Dump(const Ordered& doc);

// What a runner's job requests share from poll to poll: the system ID and the runner
// description, and their text. Not thread-safe.
struct JobRequestHead {
  std::string SystemID;
  api::Info Info;
  std::string Text;  // `{"system_id":...,"info":{...}` without the closing brace; empty at first
};

// Dump(Encode(request)), byte for byte, with the text of the system ID and the runner
// description taken from `head` while they stay the same (and kept there when they change), so
// that a poll encodes only the fields that change from one request to the next.
std::string EncodeJobRequest(const JobRequest& request, JobRequestHead& head);

// The bound on the nesting of a document from the coordinator or a redirect target.
using jsonrec::CheckDepth;
using jsonrec::kMaxDepth;

// Parses `text` and decodes it into `out`. Errors: "unexpected end of JSON input", "invalid
// JSON at byte %d", the depth error of CheckDepth, "%s: expected %s" with the field's path.
rt::Error Decode(std::string_view text, VerifyResponse& out);
rt::Error Decode(std::string_view text, ResetTokenResponse& out);
rt::Error Decode(std::string_view text, JobUpdateResponse& out);
rt::Error Decode(std::string_view text, ArtifactsAuthorizeResponse& out);
rt::Error Decode(std::string_view text, ArtifactUploadResponse& out);
rt::Error Decode(std::string_view text, CacheUploadResponse& out);
rt::Error Decode(std::string_view text, ReleaseResponse& out);
rt::Error Decode(std::string_view text, JobPayload& out);

}  // namespace brelmoth::api::json
