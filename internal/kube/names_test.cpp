/*
 * Runs the three name checks over accepted and refused names, printing the name that breaks an
 * expectation.
 */
#include "internal/kube/names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brelmoth::kube {
namespace {

TEST(NamesTest, SubdomainsLabelKeysAndValuesTheAPIServerTakes) {
  const std::string long_label(63, 'x');
  // Two 63-character labels make 127 in all, so the limit of 63 holds for each label, not for the
  // whole name.
  for (const std::string& ok :
       std::vector<std::string>{"a", "a-b.c9", long_label + "." + long_label}) {
    EXPECT_TRUE(ValidSubdomain(ok)) << ok;
  }
  for (const std::string& bad : std::vector<std::string>{"", "A", "a..b", "-a", "a-", ".a", "a.",
                                                         long_label + "x", std::string(254, 'a')}) {
    EXPECT_FALSE(ValidSubdomain(bad)) << bad;
  }
  for (const std::string& ok : std::vector<std::string>{"", "a", "A.b-c_d", long_label}) {
    EXPECT_TRUE(ValidLabelValue(ok)) << ok;
  }
  // The non-ASCII letter is refused because its bytes lie outside the ASCII ranges.
  for (const std::string& bad :
       std::vector<std::string>{"a b", "-a", "a.", "a/b", "ä", long_label + "x"}) {
    EXPECT_FALSE(ValidLabelValue(bad)) << bad;
  }
  for (const std::string& ok : std::vector<std::string>{"pool", "kubernetes.io/arch", "a.b/C_d"}) {
    EXPECT_TRUE(ValidLabelKey(ok)) << ok;
  }
  // "a/b/c" is split at the first slash, leaving "b/c" as a name with a bad character.
  for (const std::string& bad : std::vector<std::string>{
           "", "/a", "a/", "A.io/x", "a b", "a/b/c", "x_/a", "a..b/c", "a/" + long_label + "x"}) {
    EXPECT_FALSE(ValidLabelKey(bad)) << bad;
  }
}

}  // namespace
}  // namespace brelmoth::kube
