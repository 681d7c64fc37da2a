/*
 * Checks the modes, names, default folder and errors of CreateTemp and MkdirTemp against the real
 * file system. The fixture gives each test a folder of its own, itself made by MkdirTemp, and
 * removes it with everything inside afterwards.
 */
#include "internal/rt/tempfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>

namespace brelmoth::rt {
namespace {

namespace fs = std::filesystem;

class TempFileTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = *MkdirTemp(::testing::TempDir(), "tempfile-test-*"); }
  void TearDown() override { fs::remove_all(dir_); }

  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    // The mask keeps the permission, set-id and sticky bits and drops the file type, so the result
    // compares directly with 0600 or 0700.
    return st.st_mode & 07777;
  }

  std::string dir_;
};

TEST_F(TempFileTest, OwnerOnlyModesWhateverTheUmask) {
  // With a zero umask the kernel strips nothing, so the modes seen are exactly those the calls
  // asked for. The old mask is put back before the assertions, which may leave the test early.
  mode_t old = ::umask(0);
  auto file = CreateTemp(dir_, "token.tmp-*");
  auto folder = MkdirTemp(dir_, "builds-*");
  ::umask(old);
  ASSERT_TRUE(file && folder);
  EXPECT_EQ(modeOf(file->path), 0600u);
  EXPECT_EQ(modeOf(*folder), 0700u);
  EXPECT_EQ(modeOf(dir_), 0700u);
  EXPECT_TRUE(::fcntl(file->fd.Get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(::write(file->fd.Get(), "x", 1), 1);
}

TEST_F(TempFileTest, PatternPlacesTheRandomPart) {
  struct Case {
    const char* pattern;
    const char* prefix;
    const char* suffix;
  };
  for (Case c : {Case{"brelmoth-*.zip", "brelmoth-", ".zip"}, Case{"a*b*c", "a*b", "c"},
                 Case{"trace-", "trace-", ""}, Case{"", "", ""}}) {
    auto file = CreateTemp(dir_, c.pattern);
    ASSERT_TRUE(file) << c.pattern;
    std::string name = fs::path(file->path).filename();
    EXPECT_EQ(fs::path(file->path).parent_path(), fs::path(dir_));
    // Strictly longer than prefix and suffix together, which proves that a random part is there;
    // for the empty pattern it means a non-empty name.
    ASSERT_GT(name.size(), std::string(c.prefix).size() + std::string(c.suffix).size());
    EXPECT_TRUE(name.starts_with(c.prefix)) << name;
    EXPECT_TRUE(name.ends_with(c.suffix)) << name;
  }
}

// Never the working folder, which is the source tree when tests run.
TEST_F(TempFileTest, NoFolderMeansTheSystemsTemporaryFolder) {
  const char* saved = std::getenv("TMPDIR");
  // Copied because the setenv below may invalidate the pointer that getenv returned.
  const std::string restore = saved ? saved : "";
  ::setenv("TMPDIR", dir_.c_str(), 1);
  auto file = CreateTemp("", "x-*");
  auto folder = MkdirTemp("", "y-*");
  if (saved) {
    ::setenv("TMPDIR", restore.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_TRUE(file && folder);
  EXPECT_EQ(fs::path(file->path).parent_path(), fs::path(dir_));
  EXPECT_EQ(fs::path(*folder).parent_path(), fs::path(dir_));
}

TEST_F(TempFileTest, NamesAreUnique) {
  std::set<std::string> names;
  for (int i = 0; i < 50; ++i) names.insert(CreateTemp(dir_, "x-*")->path);
  EXPECT_EQ(names.size(), 50u);
}

TEST_F(TempFileTest, Errors) {
  auto sep = CreateTemp(dir_, "a/*");
  ASSERT_FALSE(sep);
  EXPECT_EQ(sep.error().Message(), "pattern contains path separator: a/*");
  EXPECT_FALSE(MkdirTemp(dir_, "../*"));
  // A missing parent gives ENOENT, not EEXIST, so the error comes back from the first attempt.
  auto missing = CreateTemp(dir_ + "/missing", "x-*");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_TRUE(Is(MkdirTemp(dir_ + "/missing", "x-*").error(), ErrNotExist));
}

}  // namespace
}  // namespace brelmoth::rt
