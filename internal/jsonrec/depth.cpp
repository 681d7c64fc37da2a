/*
 * Scans the raw text once, tracking only bracket depth and whether it is inside a string, so the
 * check uses constant stack however deep the input nests.
 */
#include "internal/jsonrec/depth.h"

namespace brelmoth::jsonrec {

rt::Error CheckDepth(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped byte cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return rt::Errorf("JSON nested deeper than {} levels", kMaxDepth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A stray closer at depth 0 is ignored, so the count never goes negative and later openers
      // count in full.
      --depth;
    }
  }
  return {};
}

}  // namespace brelmoth::jsonrec
