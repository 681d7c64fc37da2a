// Test support: checks Kubernetes objects against the API's OpenAPI schema with the npm package
// kubernetes-models (validate.mjs beside this file; `npm ci` in this folder installs it, the
// Makefile's test target does so).
#pragma once

#include <string>
#include <vector>

namespace brelmoth::testing {

// Empty when every object (one JSON text each, with apiVersion and kind) is valid; otherwise
// the checker's report, one line per invalid object. A checker that cannot run (no node, the
// package not installed) gives a report that says so, so a test never passes unchecked.
std::string KubeSchemaErrors(const std::vector<std::string>& objects);

}  // namespace brelmoth::testing
