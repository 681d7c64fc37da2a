/*
 * Pins the generated scripts as text and has the local sh parse them without running a step. The
 * exact comparisons cover quoting and substitution, so a change to a template has to be repeated
 * here.
 */
#include "internal/executor/kubernetes/scripts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

namespace brelmoth::executor::kubernetes {
namespace {

TEST(ScriptsTest, HelperScript) {
  EXPECT_EQ(helperScript(),
            "\nwhile [ ! -f '/vorlank/control/stop' ]; do\n  sleep 1\ndone\nexit 0\n");
}

TEST(ScriptsTest, PrepareScriptQuotesEachValueOnce) {
  EXPECT_EQ(prepareScript("/builds", "/builds/t/0/g/it's", "/cache"),
            "\nset -e\n"
            "mkdir -p '/builds/t/0/g/it'\"'\"'s' '/cache' '/vorlank/control' '/vorlank/secrets' "
            "'/vorlank/status'\n"
            "chmod 0777 '/builds' '/builds/t/0/g/it'\"'\"'s' '/cache' '/vorlank/status' "
            "2>/dev/null || true\n"
            "chmod 0755 '/vorlank/control' '/vorlank/secrets' 2>/dev/null || true\n");
  // A value holding a placeholder is not searched again.
  EXPECT_EQ(prepareScript("/b", "/p@CACHE@", "/c").substr(0, 33),
            "\nset -e\nmkdir -p '/p@CACHE@' '/c'");
}

TEST(ScriptsTest, SupervisorScript) {
  // The shell name holds a quote only to show that it is escaped on its way into WANT.
  const std::string script = supervisorScript("it's", "0123456789abcdef", 10);
  EXPECT_TRUE(
      script.starts_with("\nCTL='/vorlank/control'\nSEC='/vorlank/secrets'\n"
                         "STATUS='/vorlank/status'\nGRACE=10\nWANT='it'\"'\"'s'\n\nSH=\n"));
  EXPECT_TRUE(
      script.ends_with("  printf '\\n__VORLANK_STEP__0123456789abcdef %s %s\\n' \"$n\" "
                       "\"$code\"\ndone\n"));
  // The inserted values hold no newline, so this counts the template's own lines; adding or
  // removing one changes the number.
  EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), 66);
}

// Every script is valid for a POSIX shell.
TEST(ScriptsTest, ScriptsParse) {
  for (const std::string& script :
       {supervisorScript("bash", "0123456789abcdef", 10), helperScript(),
        prepareScript("/builds", "/builds/a b/it's", "/cache")}) {
    const std::string path = ::testing::TempDir() + "/script.sh";
    // The temporary stream closes at the end of this statement, so the text is on disk before sh
    // reads it.
    std::ofstream(path) << script;
    // With -n the shell only checks the syntax and executes nothing, so the loops in the scripts
    // cannot hang the test.
    EXPECT_EQ(std::system(("sh -n " + path).c_str()), 0) << script;
  }
}

}  // namespace
}  // namespace brelmoth::executor::kubernetes
