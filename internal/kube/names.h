// The names the API server takes for objects and labels. Pure functions.
#pragma once

#include <string_view>

namespace brelmoth::kube {

// Whether `name` is a lower-case RFC 1123 subdomain: dot-separated labels of 1 to 63 lower-case
// letters, digits and "-", each beginning and ending with a letter or digit; at most 253 in all.
bool ValidSubdomain(std::string_view name);
// Whether the API server takes `key` as a label key (a node selector's or a toleration's too): a
// name of at most 63 letters, digits, "-", "_" and ".", beginning and ending with a letter or
// digit, with an optional subdomain and "/" before it.
bool ValidLabelKey(std::string_view key);
// Whether the API server takes `value` as a label value: empty, or a name as in ValidLabelKey.
bool ValidLabelValue(std::string_view value);

}  // namespace brelmoth::kube
