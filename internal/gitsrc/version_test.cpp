/*
 * Runs CheckVersion against shell scripts that pose as git, then against a path with no binary and
 * against a real git, and compares the message and version text it returns. The scripts go into a
 * temporary folder that is removed when its test ends.
 */
#include <gtest/gtest.h>

#include "internal/gitsrc/gitsrc.h"
#include "internal/gitsrc/test_helpers.h"

namespace brelmoth::gitsrc {
namespace {

using namespace testhelp;

TEST(CheckVersionTest, FakeGitVersions) {
  struct Case {
    std::string output;
    std::string want_err;  // empty: accepted
  };
  const Case cases[] = {
      {"git version 2.24.0", ""},
      {"git version 3.0", ""},
      {"git version 2.39.5.windows.1\n", ""},
      {"git version 2.23.4", R"(git 2.24 or later is required, found "git version 2.23.4")"},
      {"git version 1.9", R"(git 2.24 or later is required, found "git version 1.9")"},
      {"  git version unknown  ", R"(cannot parse git version "git version unknown")"},
  };
  TempDir tmp;
  const std::string& dir = tmp.path();
  for (const Case& c : cases) {
    // Each pass overwrites the same script. The output sits in single quotes, so a case must not
    // contain one; '%s' prints it with no newline added.
    std::string git = writeScript(dir, "git", "printf '%s' '" + c.output + "'\n");
    VersionCheck got = CheckVersion(rt::Scope(), git);
    EXPECT_EQ(got.Err.Message(), c.want_err) << c.output;
    // Works out the trimmed text separately from CheckVersion: for "  git version unknown  " b is
    // 2 and e is 20, which keeps 19 characters.
    size_t b = c.output.find_first_not_of(" "), e = c.output.find_last_not_of(" \n");
    EXPECT_EQ(got.Version, c.output.substr(b, e - b + 1));
  }
}

TEST(CheckVersionTest, MissingOrFailingGit) {
  TempDir tmp;
  const std::string& dir = tmp.path();
  VersionCheck missing = CheckVersion(rt::Scope(), dir + "/no-such-git");
  EXPECT_TRUE(missing.Err.Message().starts_with("git is not available: ")) << missing.Err.Message();
  EXPECT_TRUE(rt::Is(missing.Err, rt::ErrNotExist)) << missing.Err.Message();

  // The printed version would be accepted, so this shows that a non-zero exit status outweighs the
  // output.
  std::string failing = writeScript(dir, "git", "echo 'git version 2.40.0'; exit 3\n");
  EXPECT_EQ(CheckVersion(rt::Scope(), failing).Err.Message(),
            "git is not available: exit status 3");
}

TEST(CheckVersionTest, RealGit) {
  VersionCheck got = CheckVersion(rt::Scope(), "");
  EXPECT_TRUE(got.Err.ok()) << got.Err.Message();
  EXPECT_TRUE(got.Version.starts_with("git version ")) << got.Version;
}

}  // namespace
}  // namespace brelmoth::gitsrc
