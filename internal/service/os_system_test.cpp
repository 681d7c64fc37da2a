/*
 * Runs the real OS object against a temporary folder and real programs, checking file modes, link
 * handling, captured output and exact error texts. Each test gets its own folder, created before
 * it and removed after it even when an assertion ends the test early. The Run cases need sh and
 * cat on the search path.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/rt/tempfile.h"
#include "internal/service/service.h"

namespace brelmoth::service {
namespace {

using ::testing::HasSubstr;

class OSTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = *rt::MkdirTemp(::testing::TempDir(), "service-os-"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  std::string dir_;
  OS os_;
};

TEST_F(OSTest, WriteFileCreatesFoldersAndSetsTheMode) {
  const std::string path = dir_ + "/a/b/unit.service";
  // An rt::Error is true when it holds a failure, so ASSERT_FALSE means that the write succeeded.
  ASSERT_FALSE(os_.WriteFile(path, "first", 0600));
  EXPECT_EQ(modeOf(dir_ + "/a") & 0777 & ~0022, 0755 & ~0022);  // umask may narrow it
  EXPECT_EQ(modeOf(path), 0600);
  // An existing file is replaced and gets the mode even against the umask.
  ASSERT_FALSE(os_.WriteFile(path, "second", 0644));
  EXPECT_EQ(modeOf(path), 0644);
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "second");

  // A file where a folder must go.
  rt::Error err = os_.WriteFile(path + "/x", "", 0644);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "mkdir " + path + ": not a directory");
}

TEST_F(OSTest, ExistsDoesNotFollowALastLinkAndRemoveReportsMissingFiles) {
  const std::string link = dir_ + "/dangling";
  ASSERT_EQ(::symlink((dir_ + "/nowhere").c_str(), link.c_str()), 0);
  // The link is there although its target is not; Remove then takes away the link itself.
  EXPECT_TRUE(os_.Exists(link));
  EXPECT_FALSE(os_.Exists(dir_ + "/nowhere"));
  EXPECT_FALSE(os_.Remove(link));
  EXPECT_FALSE(os_.Exists(link));
  rt::Error err = os_.Remove(link);
  ASSERT_TRUE(err);
  EXPECT_TRUE(rt::Is(err, rt::ErrNotExist));
}

TEST_F(OSTest, RunCollectsBothStreamsAndNamesTheFailure) {
  RunResult ok = os_.Run("sh", {"-c", "echo out; echo err >&2"});
  EXPECT_FALSE(ok.Err);
  // Both streams share one pipe and the shell runs the commands in turn, so the order is fixed.
  EXPECT_EQ(ok.Output, "out\nerr\n");

  // Output keeps the blanks and the line break that the message trims.
  RunResult failed = os_.Run("sh", {"-c", "echo '  inactive '; exit 3"});
  EXPECT_EQ(failed.Output, "  inactive \n");
  ASSERT_TRUE(failed.Err);
  EXPECT_EQ(failed.Err.Message(), "sh -c echo '  inactive '; exit 3: exit status 3: inactive");

  // The shell kills itself through $$, its own process id. With no output, the message ends after
  // the last colon and blank.
  RunResult killed = os_.Run("sh", {"-c", "kill -KILL $$"});
  EXPECT_EQ(killed.Err.Message(), "sh -c kill -KILL $$: signal: KILL: ");

  // Here the spawn itself fails, so the message has no exit status.
  RunResult missing = os_.Run("no-such-program-brelmoth", {"x"});
  ASSERT_TRUE(missing.Err);
  EXPECT_EQ(missing.Err.Message(), "no-such-program-brelmoth x: no such file or directory: ");

  // Standard input is empty, so a program that reads it does not hang.
  RunResult cat = os_.Run("cat", {});
  EXPECT_FALSE(cat.Err);
  EXPECT_EQ(cat.Output, "");
}

}  // namespace
}  // namespace brelmoth::service
