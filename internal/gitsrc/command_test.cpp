#include "internal/gitsrc/command.h"

#include <gtest/gtest.h>

#include "internal/gitsrc/ls_files.h"

namespace brelmoth::gitsrc {
namespace {

TEST(CommandNameTest, Table) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{}, "git"},
      {{"fetch", "--prune", "--no-recurse-submodules"}, "git fetch"},
      {{"config", "remote.origin.url", "https://x"}, "git config remote.origin.url"},
      {{"submodule", "update", "--init"}, "git submodule update"},
      {{"-C", "dir", "status"}, "git -C"},
      {{"checkout"}, "git checkout"},
  };
  for (const Case& c : cases) EXPECT_EQ(commandName(c.args), c.want);
}

TEST(CommandErrorTest, TextAndChain) {
  rt::Error exited = NewCommandError({"git fetch", 128, rt::Error("exit status 128")});
  EXPECT_EQ(exited.Message(), "git fetch failed with exit code 128");
  ASSERT_NE(rt::As<CommandError>(exited), nullptr);
  EXPECT_EQ(rt::As<CommandError>(exited)->ExitCode, 128);

  rt::Error cause("signal: killed");
  rt::Error killed = rt::Wrap(NewCommandError({"git checkout", -1, cause}), "get sources");
  EXPECT_EQ(killed.Message(), "get sources: git checkout failed: signal: killed");
  EXPECT_TRUE(rt::Is(killed, cause));
  EXPECT_EQ(rt::As<CommandError>(killed)->Command, "git checkout");
}

TEST(QuoteAllTest, SingleQuotesEachWord) {
  EXPECT_EQ(quoteAll({"-ffdx", "-e", "it's"}), R"('-ffdx' '-e' 'it'"'"'s')");
  EXPECT_EQ(quoteAll({}), "");
}

TEST(HooksDirInTest, JoinedByHostRules) {
  EXPECT_EQ(HooksDirIn("/var/lib/runner"), "/var/lib/runner/git-hooks-empty");
  EXPECT_EQ(HooksDirIn("/var/lib/runner/"), "/var/lib/runner/git-hooks-empty");
}

TEST(ParseLsFilesTest, FilesGitlinksAndOddRecords) {
  using namespace std::string_literals;
  const std::string out =
      "100644 e69de29 0\ta.txt\0"
      "100755 e69de29 0\tdir/run.sh\0"
      "160000 1234567 0\tlibs/sub\0"
      "120000 abcdef0 0\tlink\0"
      "no tab here\0"
      "\0"
      "100644 e69de29 0\tname with\ttab\0"s;
  LsFiles got = parseLsFiles(out);
  EXPECT_EQ(got.files, (std::vector<std::string>{"a.txt", "dir/run.sh", "link", "name with\ttab"}));
  EXPECT_EQ(got.gitlinks, (std::vector<std::string>{"libs/sub"}));
  EXPECT_TRUE(parseLsFiles("").files.empty());
}

}  // namespace
}  // namespace brelmoth::gitsrc
