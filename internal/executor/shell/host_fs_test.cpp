/*
 * Checks the path and folder helpers of the shell executor. The HostPaths tests run tables of
 * strings through cleanPath, parentDir and within, and none of those paths has to exist. The
 * HostFolders tests work on real folders under a JobLayout and look at what removeAll and mkdirAll
 * leave on disk. An rt::Error counts as true when it holds a failure, so ASSERT_FALSE means
 * success there.
 */
#include "internal/executor/shell/host_fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/executor/shell/test_support.h"

namespace brelmoth::executor::shell {
namespace {

TEST(HostPaths, CleanAndParent) {
  struct Case {
    std::string_view path, clean, parent;
  };
  // In "a/../.." the first ".." cancels "a" and the second has nothing left to cancel, so ".."
  // stays; at the root it is dropped instead, as in "/../..".
  for (const Case& c : std::initializer_list<Case>{
           {"/a/b/../c//d/.", "/a/c/d", "/a/c"},
           {"/../..", "/", "/"},
           {"/x", "/x", "/"},
           {"", ".", "."},
           {"a/../..", "..", "."},
           {"a/b/", "a/b", "a"},
       }) {
    EXPECT_EQ(cleanPath(c.path), c.clean) << c.path;
    EXPECT_EQ(parentDir(c.path), c.parent) << c.path;
  }
}

TEST(HostPaths, Within) {
  struct Case {
    std::string_view base, target;
    bool inside;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"/b/job.tmp", "/b/job.tmp", true},
           {"/b/job.tmp", "/b/job.tmp/f", true},
           {"/b/job.tmp/", "/b/job.tmp/sub/../f", true},
           {"/b/job.tmp", "/b/job.tmpx/f", false},  // a sibling sharing the prefix
           {"/b/job.tmp", "/b/job.tmp/../f", false},
           {"/b/job.tmp", "/b", false},
           {"/b/job.tmp", "relative/f", false},
           {"rel", "/rel/f", false},
           {"/", "/anything", true},
           {".", "..", false},
           {".", "a/..b", true},  // "..b" is a name, not a climb
       }) {
    EXPECT_EQ(within(c.base, c.target), c.inside) << c.base << " " << c.target;
  }
}

TEST(HostFolders, RemoveAllLeavesWhatLinksPointAt) {
  JobLayout layout;
  std::string dir = layout.root + "/tree";
  std::filesystem::create_directories(dir + "/a/b");
  std::ofstream(dir + "/a/b/f") << "x";
  std::filesystem::create_symlink(layout.root + "/outside", dir + "/a/link-to-dir");
  std::filesystem::create_symlink(layout.outside, dir + "/link-to-file");

  ASSERT_FALSE(removeAll(dir));
  // symlink_status looks at the name itself and follows no link, so a link left in its place would
  // still count as present.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir)));
  EXPECT_EQ(ReadText(layout.outside), "outside secret\n");
  EXPECT_FALSE(removeAll(dir)) << "a missing path is no error";
}

TEST(HostFolders, MkdirAll) {
  JobLayout layout;
  std::string deep = layout.root + "/x/y/z";
  ASSERT_FALSE(mkdirAll(deep, 0700));
  ASSERT_FALSE(mkdirAll(deep, 0700)) << "an existing folder is fine";
  struct stat st {};
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // layout.outside is a regular file, so no folder can be made below it, and the message names
  // that file rather than the full path asked for.
  rt::Error err = mkdirAll(layout.outside + "/sub", 0700);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "mkdir " + layout.outside + ": not a directory");
}

}  // namespace
}  // namespace brelmoth::executor::shell
