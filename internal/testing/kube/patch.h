// The two patch kinds the API server applies to stored objects.
//
// JsonMergePatch follows RFC 7386: objects merge key by key, null removes a key, anything
// else (lists included) replaces. StrategicMergePatch works the same way except for lists
// that carry a merge key in the Kubernetes schema (a pod's containers by name, their
// environment by name, volume mounts by mount path, owner references by uid, ...): their
// items merge by that key. It honours the directives "$patch" (replace, delete, merge),
// "$retainKeys" and "$deleteFromPrimitiveList/<key>", and ignores "$setElementOrder/<key>".
// A merged list comes back in the API server's order: the items the patch names in the
// patch's order, the others slotted in by their original order.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "internal/rt/error.h"

namespace brelmoth::testing::kube {

nlohmann::json JsonMergePatch(const nlohmann::json& original, const nlohmann::json& patch);

// `kind` selects the schema of merge keys ("Pod", "Secret", ...); kinds without lists merge
// like a JSON merge patch. Fails on a malformed directive.
rt::Result<nlohmann::json> StrategicMergePatch(std::string_view kind,
                                               const nlohmann::json& original,
                                               const nlohmann::json& patch);

}  // namespace brelmoth::testing::kube
