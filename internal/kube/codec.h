// JSON codecs of the Kubernetes records (internal to module kube; pulls in nlohmann-json).
//
// The leaf codecs of the record types of kube_records.h (Quantity, Bytes, IntOrString, Json)
// and the Object variant's encoding by kind.
#pragma once

#include <string_view>

#include "internal/jsonrec/record_json.h"
#include "internal/kube/kube.h"

namespace brelmoth::quantity {
// Quantities are written as their canonical text and read from a text or a JSON number.
jsonrec::ordered_json encode(const Quantity& q);
rt::Error decode(const jsonrec::json& in, Quantity& out, std::string_view at);
rt::Error decode(const jsonrec::ordered_json& in, Quantity& out, std::string_view at);
}  // namespace brelmoth::quantity

namespace brelmoth::kube {

jsonrec::ordered_json encode(const Bytes& b);
rt::Error decode(const jsonrec::json& in, Bytes& out, std::string_view at);
rt::Error decode(const jsonrec::ordered_json& in, Bytes& out, std::string_view at);

jsonrec::ordered_json encode(const IntOrString& v);
rt::Error decode(const jsonrec::json& in, IntOrString& out, std::string_view at);
rt::Error decode(const jsonrec::ordered_json& in, IntOrString& out, std::string_view at);

jsonrec::ordered_json encode(const Json& v);
rt::Error decode(const jsonrec::json& in, Json& out, std::string_view at);
rt::Error decode(const jsonrec::ordered_json& in, Json& out, std::string_view at);

// An object as JSON with its apiVersion and kind filled in when the record left them absent.
jsonrec::ordered_json EncodeObject(const Object& object);
// Reads an object of `kind` ("pod: expected an object" and the like on failure).
rt::Result<Object> DecodeObject(Kind kind, const jsonrec::ordered_json& in);

// Parses a document from the API server, its nesting bounded first (jsonrec/depth.h): the
// depth error, else the document, discarded when the text is not JSON.
rt::Result<jsonrec::ordered_json> ParseDocument(std::string_view text);

}  // namespace brelmoth::kube
