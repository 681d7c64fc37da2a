/*
 * Pins down which part of an entry is echoed, when the marker for further lines appears, and which
 * entries count as blank.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/shellscript/forms.h"

namespace brelmoth::shellscript {
namespace {

TEST(DisplayTest, FirstLineWithCollapsedMarker) {
  struct Case {
    std::string entry, shown;
  };
  // In the last case the first line is empty but a command follows, so the marker stands alone
  // with its leading space.
  for (const Case& c : std::vector<Case>{
           {"echo hi", "echo hi"},
           {"  echo hi \t\r\n\n", "  echo hi"},
           {"echo a\necho b", "echo a # collapsed multi-line command"},
           {"echo a \t\r\n  echo b\n", "echo a # collapsed multi-line command"},
           {"echo a\n \t\r\n", "echo a"},
           {"\necho b", " # collapsed multi-line command"},
       }) {
    EXPECT_EQ(display(c.entry), c.shown) << c.entry;
  }
}

TEST(DisplayTest, BlankEntries) {
  EXPECT_TRUE(isBlank(""));
  EXPECT_TRUE(isBlank(" \t\r\n\v\f"));
  EXPECT_FALSE(isBlank(" x "));
}

}  // namespace
}  // namespace brelmoth::shellscript
