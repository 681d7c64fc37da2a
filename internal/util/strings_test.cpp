#include "internal/util/strings.h"

#include <gtest/gtest.h>

namespace brelmoth::util {
namespace {

TEST(EqualFold, AsciiCaseOnly) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Transfer-Encoding", "transfer-encoding", true},
      {"CHUNKED", "chunked", true},
      {"", "", true},
      {"chunked", "chunke", false},
      {"chunked", "chunkee", false},
      {"[", "{", false},                // 0x5b and 0x7b differ by the case bit but are not letters
      {"\xc3\x84", "\xc3\xa4", false},  // only ASCII letters fold
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
}

TEST(TrimSpace, AsciiWhiteSpaceAtBothEnds) {
  EXPECT_EQ(TrimSpace(" \t\r\n token \v\f"), "token");
  EXPECT_EQ(TrimSpace("a b"), "a b");
  EXPECT_EQ(TrimSpace(" \n "), "");
}

}  // namespace
}  // namespace brelmoth::util
