// StringOrSlice: a list of texts that the file may give as one text (a list of one) or as an
// array of texts. The decoder refuses any other value with "expected a string or a list of
// strings" and an array holding a non-text with "expected a list of strings".
#pragma once

#include <string>
#include <vector>

namespace brelmoth::config {

using StringOrSlice = std::vector<std::string>;

}  // namespace brelmoth::config
