// The bound on the nesting of every JSON document read from a peer (the coordinator, the Docker
// Engine, the Kubernetes API server).
//
// Copying, comparing, rendering and decoding a parsed document recurse once per level, so a
// deeply nested one could exhaust a thread's stack. The peers' own documents nest well below
// the bound (the deepest, a Kubernetes object's managed fields, about twenty levels). Check the
// text before parsing it. Pulls in no JSON library.
#pragma once

#include <string_view>

#include "internal/rt/error.h"

namespace brelmoth::jsonrec {

// The deepest nesting of arrays and objects accepted; the document itself is the first level.
inline constexpr int kMaxDepth = 64;

// "JSON nested deeper than 64 levels" when arrays and objects of `text` nest deeper than
// kMaxDepth (strings are skipped; the text need not be valid JSON otherwise), else no error.
rt::Error CheckDepth(std::string_view text);

}  // namespace brelmoth::jsonrec
