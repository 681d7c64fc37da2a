/*
 * Checks the name rules, the link guard and the entry helpers against fixed inputs. In the
 * LinkGuard tests the order of calls matters: an accepted Allow changes what later calls may do,
 * so moving or dropping one line can change the result of those below it.
 */
#include "internal/archive/names.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/archive/entry.h"

namespace brelmoth::archive {
namespace {

TEST(CleanNameTest, CleansOrRefuses) {
  struct Case {
    std::string in;
    std::string want;  // empty: refused
  };
  const Case cases[] = {
      {"a/b/", "a/b"}, {"./a//b/", "a/b"},
      {"a/.", "a"},    {"a/./b", "a/b"},
      {"a", "a"},      {"a/../b", ""},
      {"../a", ""},    {"/a", ""},
      {"a\\b", ""},    {"", ""},
      {".", ""},       {"/", ""},
      {"./", ""},      {"a/..", ""},
      {"..", ""},      {std::string("a\0b", 3), ""},
      {"a//", "a"},    {"a/b/c.txt", "a/b/c.txt"},
  };
  // "a/../b" must be refused although cleaning alone would give "b". "a//" passes, since one slash
  // is stripped and cleaning drops the other.
  for (const Case& c : cases) {
    auto got = CleanName(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_TRUE(rt::Is(got.error(), ErrPathEscapes)) << c.in;
      EXPECT_EQ(got.error().Message(), "path escapes the project directory");
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

TEST(SafeLinkTargetTest, Cases) {
  EXPECT_TRUE(SafeLinkTarget("a/l", "../b"));
  EXPECT_FALSE(SafeLinkTarget("a/l", "../../b"));
  EXPECT_FALSE(SafeLinkTarget("a/l", "/etc"));
  EXPECT_TRUE(SafeLinkTarget("a/l", "C:/x"));  // only extraction refuses a colon
  EXPECT_TRUE(SafeLinkTarget("l", "."));       // the root itself
  EXPECT_TRUE(SafeLinkTarget("a/l", ".."));
  EXPECT_FALSE(SafeLinkTarget("l", ".."));
  EXPECT_FALSE(SafeLinkTarget("l", ""));
  EXPECT_FALSE(SafeLinkTarget("l", "a\\b"));
  EXPECT_FALSE(SafeLinkTarget("l", std::string("a\0b", 3)));
  // The first three ".." take back x, b and a; the fourth leaves the root, giving "../y".
  EXPECT_FALSE(SafeLinkTarget("a/b/l", "x/../../../../y"));
}

TEST(LinkGuardTest, RefusesLinksThroughOrOntoEarlierLinks) {
  LinkGuard guard;
  EXPECT_TRUE(guard.Allow("d/l", "x"));
  EXPECT_FALSE(guard.Allow("d/m", "l/y"));  // passes through d/l
  EXPECT_FALSE(guard.Allow("d/n", "l"));    // points at d/l
  // d/x is no link, and two links may share a path in their targets.
  EXPECT_TRUE(guard.Allow("d/o", "x/y"));
  EXPECT_FALSE(guard.Allow("e", "../x"));  // unsafe
  EXPECT_FALSE(guard.Allow("d/p", "../../x"));
}

TEST(LinkGuardTest, ConsultsTheDiskTest) {
  LinkGuard guard;
  std::set<std::string> asked;
  guard.IsLink = [&](std::string_view p) {
    asked.emplace(p);
    return p == "on/disk";
  };
  // The walk asks about "on", then "on/disk", and stops there; nothing is recorded for a.
  EXPECT_FALSE(guard.Allow("a", "on/disk/f"));
  EXPECT_TRUE(guard.Allow("b", "on/other"));
  EXPECT_TRUE(asked.contains("on"));
  EXPECT_TRUE(asked.contains("on/disk"));
}

TEST(LinkGuardTest, RefusesALaterLinkThatAnEarlierTargetPassesThrough) {
  // a -> b/../c is harmless while b is a directory; once b -> . exists, a resolves to ../c.
  LinkGuard guard;
  EXPECT_TRUE(guard.Allow("a", "b/../c"));
  // SafeLinkTarget accepts "." here; the refusal comes from b lying on the recorded path of a.
  EXPECT_FALSE(guard.Allow("b", "."));
  // The same for a later link at the path an earlier link points at.
  EXPECT_TRUE(guard.Allow("x/l", "y"));
  // This target resolves to the root, which is permitted, so again only the earlier link's target
  // x/y causes the refusal.
  EXPECT_FALSE(guard.Allow("x/y", ".."));
  // Paths no accepted target touches stay free.
  EXPECT_TRUE(guard.Allow("z", "c"));
}

TEST(EntryTest, ModesAndTrackedSet) {
  Entry dir{.Name = "d", .Mode = kModeDir | 0755};
  Entry link{.Name = "l", .Mode = kModeSymlink | 0777};
  Entry file{.Name = "f", .Mode = 0644};
  EXPECT_TRUE(dir.IsDir() && !dir.IsRegular() && !dir.IsSymlink());
  EXPECT_TRUE(link.IsSymlink() && !link.IsRegular());
  EXPECT_TRUE(file.IsRegular());
  // ReportCollector::Add takes an entry with no bit of this mask for a file to send, so a type bit
  // missing from it would let such an entry through.
  EXPECT_EQ(kModeType, kModeDir | kModeSymlink | kModeDevice | kModeNamedPipe | kModeSocket |
                           kModeCharDevice | kModeIrregular);
  EXPECT_EQ(FormatMode(kModeNamedPipe), "p---------");
  EXPECT_EQ(FormatMode(kModeDevice | kModeCharDevice | 0640), "Dcrw-r-----");
  EXPECT_EQ(FormatMode(0755), "-rwxr-xr-x");

  TrackedSet none;
  EXPECT_FALSE(none.Available);
  EXPECT_FALSE(none.IsTracked("a"));
  TrackedSet set = NewTrackedSet({"a.txt", "src/b.c"}, {"sub"});
  EXPECT_TRUE(set.Available);
  EXPECT_TRUE(set.IsTracked("a.txt"));
  EXPECT_TRUE(set.IsTracked("src/b.c"));
  // A tracked file does not make its directory tracked, while "sub" from the second list covers
  // itself and the paths below it.
  EXPECT_FALSE(set.IsTracked("src"));
  EXPECT_TRUE(set.IsTracked("sub"));
  EXPECT_TRUE(set.IsTracked("sub/x/y"));
  // Sharing leading letters with "sub" is not enough; a slash has to follow.
  EXPECT_FALSE(set.IsTracked("subx"));
}

}  // namespace
}  // namespace brelmoth::archive
