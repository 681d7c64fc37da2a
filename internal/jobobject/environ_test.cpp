/*
 * Table-driven checks of the module's helpers: merging a child's environment, finding a program in
 * PATH, putting an exit status into words, and working out the runner's cgroup directory from the
 * text of its cgroup and mount tables. Apart from the PATH lookups, which consult the real file
 * system, the inputs are literals, so no process is started and no cgroup is needed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/jobobject/cgroup.h"
#include "internal/jobobject/jobobject.h"

namespace brelmoth::jobobject {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The third case shows the order rule: PATH=/job lands in slot 0, where PATH=/runner was, not at
// the end. In the fifth the name stops at the first equals sign, so both entries are named A and
// the value "=z" wins.
TEST(ChildEnvironTest, LastEntryOfANameWins) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {}},
      {{"A=1", "B=2"}, {"A=1", "B=2"}},
      {{"PATH=/runner", "A=1", "PATH=/job", "A=2", "B="}, {"PATH=/job", "A=2", "B="}},
      {{"a=1", "A=2"}, {"a=1", "A=2"}},  // names are case-sensitive here
      {{"A=x=y", "A==z"}, {"A==z"}},
      {{"NOEQUALS", "=value", "C=3"}, {"C=3"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChildEnviron(c.in), c.want) << ::testing::PrintToString(c.in);
  }
}

TEST(LookPathTest, FindsExecutablesInPath) {
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh.has_value()) << sh.error().Message();
  EXPECT_TRUE(sh->starts_with("/") && sh->ends_with("/sh")) << *sh;
  // A name with a slash skips the search and comes back unchanged, whether or not anything exists
  // there.
  EXPECT_EQ(LookPath("./relative/prog"), "./relative/prog");
  EXPECT_EQ(LookPath("no-such-program-here").error().Message(),
            "exec: \"no-such-program-here\": executable file not found in $PATH");
  EXPECT_FALSE(LookPath("").has_value());
  EXPECT_FALSE(LookPath("passwd-is-not-here").has_value());
}

TEST(ExitStatusTest, Text) {
  EXPECT_EQ((ExitStatus{0, 0}).String(), "exit status 0");
  EXPECT_EQ((ExitStatus{127, 0}).String(), "exit status 127");
  EXPECT_EQ((ExitStatus{-1, 9}).String(), "signal: killed");
  EXPECT_EQ((ExitStatus{-1, 2}).String(), "signal: interrupt");
  EXPECT_EQ((ExitStatus{-1, 11}).String(), "signal: segmentation fault");
}

TEST(ParseCgroupDirTest, FindsTheOwnCgroupBelowItsMount) {
  const std::string hybrid_mounts =
      "30 24 0:26 / /sys/fs/cgroup ro,nosuid - tmpfs tmpfs ro,mode=755\n"
      "31 30 0:27 / /sys/fs/cgroup/unified rw,nosuid,nodev shared:10 - cgroup2 cgroup2 rw\n"
      "32 30 0:28 / /sys/fs/cgroup/memory rw shared:11 - cgroup cgroup rw,memory\n";
  const std::string unified_mounts =
      "25 20 0:22 / /sys/fs/cgroup rw,nosuid,nodev,noexec shared:4 - cgroup2 cgroup2 rw\n";
  // This mount shows the hierarchy from /docker/abc down, so that prefix is cut from the process's
  // path: /docker/abc/inner becomes /sys/fs/cgroup/inner.
  const std::string container_mounts =
      "700 690 0:30 /docker/abc /sys/fs/cgroup ro,nosuid - cgroup2 cgroup rw\n";
  // The mount table writes a space as octal 040; the result must hold a real space.
  const std::string escaped_mounts =
      "25 20 0:22 / /mnt/my\\040cgroups rw master:1 - cgroup2 none rw\n";
  struct Case {
    std::string cgroup, mounts, want;
  } cases[] = {
      {"1:cpu:/\n0::/\n", hybrid_mounts, "/sys/fs/cgroup/unified"},
      {"0::/system.slice/runner.service\n", unified_mounts,
       "/sys/fs/cgroup/system.slice/runner.service"},
      {"0::/docker/abc/inner\n", container_mounts, "/sys/fs/cgroup/inner"},
      {"0::/docker/abc\n", container_mounts, "/sys/fs/cgroup"},
      {"0::/\n", escaped_mounts, "/mnt/my cgroups"},
  };
  for (const Case& c : cases) {
    auto dir = ParseCgroupDir(c.cgroup, c.mounts);
    ASSERT_TRUE(dir.has_value()) << c.cgroup << dir.error().Message();
    EXPECT_EQ(*dir, c.want);
  }
}

TEST(ParseCgroupDirTest, FailsWithoutAUsableMount) {
  const std::string v1_only = "32 30 0:28 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n";
  const std::string other_root =
      "700 690 0:30 /docker/abc /sys/fs/cgroup ro,nosuid - cgroup2 cgroup rw\n";
  EXPECT_FALSE(ParseCgroupDir("4:memory:/x\n", v1_only).has_value());
  // The process has a v2 entry here, but there is no cgroup2 mount to reach it through.
  EXPECT_FALSE(ParseCgroupDir("0::/\n", v1_only).has_value());
  // A shared string prefix is not enough: /docker/abcdef is a sibling of the mounted /docker/abc,
  // not inside it.
  EXPECT_FALSE(ParseCgroupDir("0::/docker/abcdef\n", other_root).has_value());
  EXPECT_FALSE(ParseCgroupDir("0::/elsewhere\n", other_root).has_value());
}

}  // namespace
}  // namespace brelmoth::jobobject
