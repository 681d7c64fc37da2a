// Strategic merge patches of pods and pod specs, as the API server applies them.
//
// A strategic merge patch is a JSON merge patch (objects merge key by key, null deletes a key)
// in which some lists merge element by element instead of being replaced: the containers,
// init containers, volumes, pull secrets and scheduling gates of a pod spec by
// "name", host aliases by "ip", topology spread constraints by "topologyKey", and within a
// container its environment by "name", ports by "containerPort", volume mounts by "mountPath"
// and volume devices by "devicePath"; a pod's owner references by "uid" and finalizers as a
// set. Patch elements whose key matches an element of the original merge into it; others are
// added. The result orders the patch's elements as the patch does and keeps each remaining
// original element in its place relative to them.
//
// Directives: "$patch": "replace" | "delete" | "merge" in an object or a list element,
// "$retainKeys", "$deleteFromPrimitiveList/<list>" and "$setElementOrder/<list>".
//
// Pure functions of their arguments; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "internal/rt/error.h"

namespace brelmoth::kube {

enum class PatchSchema {
  kPod,      // the whole object: metadata, spec, status
  kPodSpec,  // a pod spec alone
};

// Applies `patch` (a JSON object text) to `original` (a JSON object text) and returns the
// result as compact JSON with keys in sorted order. Errors: either text is not a JSON object,
// a list element lacks its merge key, an unknown "$patch" value.
rt::Result<std::string> StrategicMergePatch(std::string_view original, std::string_view patch,
                                            PatchSchema schema);

// The RFC 7386 JSON merge patch, with the same conventions.
rt::Result<std::string> JSONMergePatch(std::string_view original, std::string_view patch);

}  // namespace brelmoth::kube
