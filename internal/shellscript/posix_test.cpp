/*
 * Checks the POSIX form in two ways: by its exact bytes, and by running built scripts under real
 * shells. For a run, the fixture writes the script to a file, spawns the shell with that file as
 * standard input and collects both output streams from a second file. The parameterised tests
 * repeat under bash and sh, so their expectations hold for both; the pipeline test names its shell
 * itself, because the result depends on it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/rt/tempfile.h"
#include "internal/shellscript/shellscript.h"

extern char** environ;

namespace brelmoth::shellscript {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kGreen = "\x1b[32;1m";
constexpr std::string_view kReset = "\x1b[0;m";

// What the printf line of an entry prints. The reset code stands between the text and the line
// feed, so a search for "after\n" matches a command's output and not its echo.
std::string echoed(std::string_view shown) {
  return std::string(kGreen) + "$ " + std::string(shown) + std::string(kReset) + "\n";
}

struct Outcome {
  // -1 lies outside the exit codes 0 to 255, so a run that did not start cannot pass for a
  // finished one.
  int exit_code = -1;
  std::string output;  // standard output and standard error interleaved
};

// Runs built scripts the way the host-shell executor does: the shell of HostCommand with the
// script on standard input, standard output and standard error into one file.
class ScriptRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = rt::MkdirTemp(::testing::TempDir(), "shellscript-*");
    ASSERT_TRUE(dir.has_value()) << dir.error().Message();
    dir_ = *dir;
  }
  void TearDown() override { fs::remove_all(dir_); }

  Outcome run(const std::string& shell, Script script) {
    script.Shell = shell;
    auto text = script.Build();
    EXPECT_TRUE(text.has_value());
    if (!text) return {};
    std::string script_path = dir_ + "/script";
    std::string output_path = dir_ + "/output";
    // The temporary stream closes at the end of this statement, so the whole script is in the file
    // before the shell opens it.
    std::ofstream(script_path, std::ios::binary) << *text;

    auto invocation = HostCommand(shell, false);
    EXPECT_TRUE(invocation.has_value());
    // The pointers refer into invocation, which must outlive the spawn; posix_spawnp needs the
    // closing null pointer.
    std::vector<char*> argv;
    argv.push_back(invocation->Program.data());
    for (std::string& arg : invocation->Args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, script_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // Must follow the open of descriptor 1: both streams then share one open file and one offset,
    // which keeps their output in order of writing.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << "spawn " << argv[0];
    if (rc != 0) return {};
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    Outcome outcome;
    EXPECT_TRUE(WIFEXITED(status));
    outcome.exit_code = WEXITSTATUS(status);
    std::stringstream read;
    read << std::ifstream(output_path, std::ios::binary).rdbuf();
    outcome.output = read.str();
    return outcome;
  }

  std::string dir_;
};

class PosixRunTest : public ScriptRunner, public ::testing::WithParamInterface<std::string> {
 protected:
  // Hides the base method of the same name, hence the qualified call.
  Outcome run(Script script) { return ScriptRunner::run(GetParam(), std::move(script)); }
};

TEST_P(PosixRunTest, EchoesEachCommandInGreenThenRunsIt) {
  // The two blank entries must leave neither an echo nor an error.
  Outcome outcome = run({.Lines = {"echo one", "   ", "\n\t\n", "printf 'two\\n'"}});
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.output, echoed("echo one") + "one\n" + echoed("printf 'two\\n'") + "two\n");
}

TEST_P(PosixRunTest, FirstFailingCommandEndsTheScriptWithItsExitCode) {
  struct Case {
    std::string command;
    int code;
  };
  // A shell reports death by signal as 128 plus the signal's number, so SIGTERM (15) gives 143.
  // The single quotes leave $$ to the inner sh, which then kills itself and not the shell that
  // runs the script.
  for (const Case& c : std::vector<Case>{{"exit 3", 3},
                                         {"sh -c 'exit 42'", 42},
                                         {"(exit 255)", 255},
                                         {"false", 1},
                                         {"sh -c 'kill -TERM $$'", 143}}) {
    SCOPED_TRACE(c.command);
    Outcome outcome = run({.Lines = {"echo before", c.command, "echo after"}});
    EXPECT_EQ(outcome.exit_code, c.code);
    EXPECT_NE(outcome.output.find("before\n"), std::string::npos);
    EXPECT_EQ(outcome.output.find("after\n"), std::string::npos) << outcome.output;
  }
}

TEST_P(PosixRunTest, ExitZeroInTheMiddleStopsWithSuccess) {
  // The exit leaves the subshell around eval; its status 0 lets the outer script go on to its own
  // "exit 0".
  Outcome outcome = run({.Lines = {"exit 0", "echo after"}});
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.output, echoed("exit 0"));
}

TEST_P(PosixRunTest, EmptyLinesSucceed) {
  Outcome outcome = run({.Lines = {}});
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.output, "");
}

TEST_P(PosixRunTest, CommandsReadAnEmptyInputNotTheScript) {
  // If cat shared the shell's standard input, it could print what is left of the script; with
  // /dev/null it ends at once and the second entry still runs.
  Outcome outcome = run({.Lines = {"cat; echo \"read done\"", "echo still here"}});
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.output, echoed("cat; echo \"read done\"") + "read done\n" +
                                echoed("echo still here") + "still here\n");
}

TEST_P(PosixRunTest, MultiLineEntryIsEchoedCollapsedAndRunsWhole) {
  Outcome outcome = run({.Lines = {"echo a  \necho b\n"}});
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.output, echoed("echo a # collapsed multi-line command") + "a\nb\n");
}

TEST_P(PosixRunTest, ChangesIntoADirectoryWithAQuoteInItsName) {
  std::string dir = dir_ + "/it's a \"dir\"";
  fs::create_directory(dir);
  // The name passes through Quote twice: once in the cd line and once with the whole inner script
  // for eval.
  Outcome outcome = run({.Dir = dir, .Lines = {"pwd"}});
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.output, echoed("pwd") + dir + "\n");
}

TEST_P(PosixRunTest, QuotesInCommandsSurviveBothQuotingLayers) {
  Outcome outcome = run({.Lines = {"printf '%s|%s\\n' \"it's\" 'a \"b\"'"}});
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.output, echoed("printf '%s|%s\\n' \"it's\" 'a \"b\"'") + "it's|a \"b\"\n");
}

TEST_P(PosixRunTest, TraceShowsTheShellsOwnCommandTrace) {
  Outcome outcome = run({.Lines = {"echo traced"}, .Trace = true});
  EXPECT_EQ(outcome.exit_code, 0);
  // Searched for and not compared whole, since the trace also shows the printf lines and bash may
  // repeat the plus sign for nested levels.
  EXPECT_NE(outcome.output.find("+ echo traced\n"), std::string::npos) << outcome.output;
}

// The names ExportableName takes are those a shell sourcing "NAME='value'" with automatic
// export passes on; with any other the shell runs the line as a command.
TEST_P(PosixRunTest, ExportableNamesAreThoseASourcingShellExports) {
  for (const std::string name :
       {"TOKEN", "_t0ken", "a1_B2", "1SECRET", "9", "MY-TOKEN", "my.token", "", "A B"}) {
    SCOPED_TRACE(name);
    const std::string file = dir_ + "/environment";
    std::ofstream(file, std::ios::binary) << name << "=" << Quote("v4lue") << "\n";
    Outcome outcome = run({.Lines = {"(set -a; . " + Quote(file) + "; set +a; env) 2>&1 || :"}});
    // The echo ends in a line feed, so even the first line of env has one before it. An error
    // message for a rejected name does not match, as its line holds more than NAME=value.
    const bool exported = outcome.output.find("\n" + name + "=v4lue\n") != std::string::npos;
    EXPECT_EQ(exported, ExportableName(name)) << outcome.output;
  }
}

INSTANTIATE_TEST_SUITE_P(Shells, PosixRunTest, ::testing::Values("bash", "sh"));

TEST_F(ScriptRunner, FailingPipelineFailsWhereTheShellHasPipefail) {
  Outcome bash = run("bash", {.Lines = {"false | true", "echo after"}});
  EXPECT_EQ(bash.exit_code, 1);
  EXPECT_EQ(bash.output.find("after"), std::string::npos);

  // A plain POSIX sh may lack pipefail; the pipeline then counts by its last command.
  bool sh_has_pipefail = run("sh", {.Lines = {"set -o pipefail"}}).exit_code == 0;
  Outcome sh = run("sh", {.Lines = {"false | true", "echo after"}});
  EXPECT_EQ(sh.exit_code, sh_has_pipefail ? 1 : 0);
}

// The exact bytes: both layers of quoting and the shell-specific preamble.
TEST(PosixFormTest, BashBytes) {
  // The blank second entry leaves no line. The apostrophes around x are quoted once here for
  // printf; Quote(inner) adds the second layer.
  Script script{.Shell = "bash", .Dir = "/b/it's", .Lines = {"echo 'x'", "  ", "a\nb"}};
  std::string inner =
      "cd -- '/b/it'\"'\"'s'\n"
      "printf '\\033[32;1m$ %s\\033[0;m\\n' 'echo '\"'\"'x'\"'\"''\n"
      "echo 'x'\n"
      "printf '\\033[32;1m$ %s\\033[0;m\\n' 'a # collapsed multi-line command'\n"
      "a\n"
      "b\n";
  auto text = script.Build();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "set -eo pipefail\n"
            "set +o noclobber\n"
            "( eval " +
                Quote(inner) +
                " ) < /dev/null\n"
                "exit 0\n");
}

TEST(PosixFormTest, ShBytesWithTraceAndNoLines) {
  Script script{.Shell = "sh", .Dir = "/p", .Trace = true};
  auto text = script.Build();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "set -e\n"
            "(set -o pipefail) 2>/dev/null && set -o pipefail\n"
            "set +o noclobber\n"
            "( eval 'cd -- '\"'\"'/p'\"'\"'\n"
            "set -o xtrace\n"
            "' ) < /dev/null\n"
            "exit 0\n");
}

TEST(PosixFormTest, Quote) {
  EXPECT_EQ(Quote(""), "''");
  EXPECT_EQ(Quote("a b"), "'a b'");
  EXPECT_EQ(Quote("it's"), "'it'\"'\"'s'");
  // Each apostrophe becomes five characters, so two of them with the outer pair give 2 + 2 * 5 =
  // 12.
  EXPECT_EQ(Quote("''"), "''\"'\"''\"'\"''");
}

}  // namespace
}  // namespace brelmoth::shellscript
