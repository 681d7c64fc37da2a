/*
 * Checks the command line at three levels: whole commands through Run with string streams, the
 * shared helpers selectRunners, readToken and newClient by direct calls, and the built program
 * through the shell. Most expectations compare complete texts, so a changed message has to be
 * changed here as well. Files live in a temporary folder per test. The tests that set environment
 * variables change the whole process and unset them again before they end.
 */
#include "cmd/brelmoth-code-runner/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/brelmoth-code-runner/shared.h"
#include "internal/rt/buildinfo.h"
#include "internal/rt/platform.h"
#include "internal/rt/tempfile.h"

namespace brelmoth::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The runner token prefix and 43 more characters, a form that both the configuration check and the
// client accept.
const std::string kToken = "bcrt_" + std::string(43, 'a');

// Spelled out in full instead of being built from the command table, so that a slip in the
// padding, the order or the wording shows up as a difference.
const std::string kUsage =
    "usage: brelmoth-code-runner <command> [flags]\n"
    "\n"
    "commands:\n"
    "  register       verify a runner authentication token and add the runner to the "
    "configuration\n"
    "  verify         verify the configured runners\n"
    "  unregister     remove this machine's runner manager and the runner from the configuration\n"
    "  run            run until SIGTERM, SIGINT, Ctrl+C or a service stop (a second one "
    "interrupts running jobs)\n"
    "  run-single     run jobs of one runner, then exit\n"
    "  reset-token    reset a runner authentication token and store the new one\n"
    "  check-config   validate the configuration and exit\n"
    "  service        install, uninstall, start, stop or show the status of the runner service\n"
    "                 (systemd on Linux, launchd on macOS, the service control manager on "
    "Windows)\n"
    "  version        print the version\n"
    "\n"
    "Every command accepts --config (default: $VORLANK_RUNNER_CONFIG, then "
    "/etc/brelmoth-runner/config.toml\n"
    "for root or %ProgramData%\\brelmoth-runner\\config.toml for a Windows administrator or "
    "service, then\n"
    "~/.brelmoth-runner/config.toml). Run \"brelmoth-code-runner <command> -h\" for flags.\n";

// Serves both as the result of a call and as the expected value in a table of cases.
struct Outcome {
  int code;
  std::string out, err;
};

// Each call gets fresh streams, and out and err are kept apart, so a test can tell which of the
// two a text went to.
Outcome run(std::vector<std::string> args, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  int code = Run(args, in, out, err);
  return {code, out.str(), err.str()};
}

// A folder of its own for one test, removed with its contents when the object goes out of scope,
// also when a failed ASSERT returns early.
class TempDir {
 public:
  TempDir() : path_(*rt::MkdirTemp(::testing::TempDir(), "cli-test-")) {}
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& content) const {
    std::string file = path_ + "/" + name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed to the command under test.
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(RunTest, UsageHelpVersionAndUnknownCommands) {
  EXPECT_EQ(UsageText(), kUsage);
  // Put together from the same build values that VersionLine uses, so the test holds for any
  // version, revision and platform; only the layout is fixed here.
  const std::string version = "brelmoth-code-runner " + std::string(rt::BuildVersion()) + " (" +
                              std::string(rt::BuildRevision()) + ") " + std::string(rt::kOS) + "/" +
                              std::string(rt::kArch) + " " + std::string(rt::BuildToolchain()) +
                              "\n";
  struct Case {
    std::vector<std::string> args;
    Outcome want;
  };
  // Help and version ignore further arguments. Names are matched exactly, so "-help" with one dash
  // and "HELP" are unknown commands, and a tab in a name comes back escaped.
  const Case cases[] = {
      {{}, {2, "", kUsage}},
      {{"help"}, {0, kUsage, ""}},
      {{"-h", "ignored"}, {0, kUsage, ""}},
      {{"--help"}, {0, kUsage, ""}},
      {{"version"}, {0, version, ""}},
      {{"--version", "x"}, {0, version, ""}},
      {{"-help"}, {2, "", "unknown command \"-help\"\n\n" + kUsage}},
      {{"HELP"}, {2, "", "unknown command \"HELP\"\n\n" + kUsage}},
      {{"bad\tname"}, {2, "", "unknown command \"bad\\tname\"\n\n" + kUsage}},
  };
  for (const auto& c : cases) {
    Outcome got = run(c.args);
    // The arguments are added to the message because a failure inside the loop would not say which
    // case it belongs to.
    EXPECT_EQ(got.code, c.want.code) << ::testing::PrintToString(c.args);
    EXPECT_EQ(got.out, c.want.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(got.err, c.want.err) << ::testing::PrintToString(c.args);
  }
}

TEST(CheckConfigTest, Outcomes) {
  TempDir dir;
  std::string valid = dir.Write("valid.toml",
                                "[[runners]]\nname = \"r\"\nurl = "
                                "\"https://ci.example\"\ntoken = \"" +
                                    kToken + "\"\nexecutor = \"shell\"\n");
  std::string invalid = dir.Write("invalid.toml", "concurrent = -1\n");
  // A warning does not make the configuration invalid: it goes to err while the exit code stays 0
  // and out holds just the success line.
  Outcome got = run({"check-config", "--config", valid});
  EXPECT_EQ(got.code, 0);
  EXPECT_EQ(got.out, "configuration is valid\n");
  EXPECT_EQ(got.err,
            "warning: runner \"r\": the shell executor runs jobs directly on this host without "
            "isolation: use it only for trusted projects\n");

  // One dash and the form with "=" are accepted too. The problem list begins with the path exactly
  // as it was given.
  got = run({"check-config", "-config=" + invalid});
  EXPECT_EQ(got.code, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, invalid + ": invalid configuration:\n  - concurrent must be at least 1\n");

  // A missing file is a failed operation (1), not a usage error (2), and the message explains how
  // to register a first runner.
  got = run({"check-config", "--config", "relative/missing.toml"});
  EXPECT_EQ(got.code, 1);
  EXPECT_EQ(got.err,
            "no runner is registered on this machine yet (relative/missing.toml does not exist).\n"
            "Register one first:  brelmoth-code-runner register --url https://<your BRELMOTH "
            "Code host>\n");

  // A bad flag stops before the configuration is read: no register hint.
  got = run({"check-config", "--nope", "--config", "relative/missing.toml"});
  EXPECT_EQ(got.code, 2);
  EXPECT_THAT(got.err, StartsWith("flag provided but not defined: -nope\nUsage of check-config:\n"
                                  "  -config string\n    \tconfiguration file (default "));
  // Help for a single command goes to err and exits with 2, whereas "help" at the top level uses
  // out and 0.
  got = run({"check-config", "-h"});
  EXPECT_EQ(got.code, 2);
  EXPECT_THAT(got.err, StartsWith("Usage of check-config:\n"));
}

TEST(CheckConfigTest, EnvironmentNamesTheDefaultFile) {
  TempDir dir;
  // An empty file is a valid configuration for check-config, so success here shows that the path
  // came from the variable.
  std::string file = dir.Write("env.toml", "");
  setenv("VORLANK_RUNNER_CONFIG", file.c_str(), 1);
  Outcome got = run({"check-config"});
  unsetenv("VORLANK_RUNNER_CONFIG");
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.out, "configuration is valid\n");
}

// Two runners share the name "a"; the URL of the last one is what tells them apart.
config::Config threeRunners() {
  config::Config c;
  for (const char* name : {"a", "b", "a"}) c.Runners.push_back(config::Runner{.Name = name});
  c.Runners[2].URL = "second a";
  return c;
}

TEST(SelectRunnersTest, Choices) {
  config::Config c = threeRunners();
  // The third argument asks for all runners, the fourth decides whether the error text offers
  // --all as a way out.
  auto named = selectRunners(c, "a", false, true);
  ASSERT_TRUE(named);
  ASSERT_EQ(named->size(), 1u);
  EXPECT_EQ((*named)[0].URL, "");  // the first with that name
  // Asking for all wins over a name: the result has 3 runners although "a" matches 2.
  EXPECT_EQ(selectRunners(c, "a", true, true)->size(), 3u);
  EXPECT_EQ(selectRunners(c, "", true, true)->size(), 3u);
  EXPECT_EQ(selectRunners(c, "", false, true).error().Message(),
            "several runners are configured: use --name or --all");
  EXPECT_EQ(selectRunners(c, "", false, false).error().Message(),
            "several runners are configured: use --name");
  EXPECT_EQ(selectRunners(c, "z\"", false, true).error().Message(), "no runner named \"z\\\"\"");

  config::Config empty;
  EXPECT_EQ(selectRunners(empty, "", false, true).error().Message(), "no runners are configured");
  EXPECT_EQ(selectRunners(empty, "", true, true).error().Message(), "no runners are configured");
  // With a name given, the error is about that name even when the configuration has no runners at
  // all.
  EXPECT_EQ(selectRunners(empty, "x", false, true).error().Message(), "no runner named \"x\"");
  config::Config one;
  one.Runners.push_back(config::Runner{.Name = "only"});
  // A single runner needs neither a name nor --all.
  EXPECT_EQ(selectRunners(one, "", false, false)->at(0).Name, "only");
}

TEST(ReadTokenTest, FirstSourceWins) {
  TempDir dir;
  std::string file = dir.Write("token", "  from-file\n");
  std::istringstream in(" from-stdin \nsecond line\n");
  unsetenv("VORLANK_RUNNER_TOKEN");
  // A token given directly is returned untouched, spaces included, and wins over the file and
  // standard input.
  EXPECT_EQ(*readToken(" as-is ", file, true, in), " as-is ");
  EXPECT_EQ(*readToken("", file, true, in), "from-file");
  // The calls above left the stream unread, so this one still gets its first line, without the
  // surrounding spaces.
  EXPECT_EQ(*readToken("", "", true, in), "from-stdin");
  std::istringstream long_line(std::string(5000, 'x'));
  // Reading stops at 4096 characters: of a line of 5000 the rest is left out.
  EXPECT_EQ(readToken("", "", true, long_line)->size(), 4096u);
  std::istringstream no_newline("tail");
  EXPECT_EQ(*readToken("", "", true, no_newline), "tail");

  std::istringstream unused;
  EXPECT_EQ(readToken("", dir.path() + "/none", false, unused).error().Message(),
            "open " + dir.path() + "/none: no such file or directory");
  // A variable that is set but empty counts as missing, so the error lists the possible sources.
  setenv("VORLANK_RUNNER_TOKEN", "", 1);
  EXPECT_EQ(readToken("", "", false, unused).error().Message(),
            "a runner authentication token is required: --token-file, --token-stdin, "
            "VORLANK_RUNNER_TOKEN or --token");
  setenv("VORLANK_RUNNER_TOKEN", " env \n", 1);
  EXPECT_EQ(*readToken("", "", false, unused), "env");
  unsetenv("VORLANK_RUNNER_TOKEN");
}

TEST(NewClientTest, UsesTheRunnersSettings) {
  config::Runner r{.Name = "r", .URL = "https://ci.example/", .TLSCAFile = ""};
  // The client takes its token from ResolvedToken; Token stays empty in this runner.
  r.ResolvedToken = kToken;
  auto client = newClient(r);
  ASSERT_TRUE(client) << client.error().Message();
  EXPECT_EQ((*client)->Token(), kToken);
  EXPECT_THAT((*client)->UserAgent(), HasSubstr(std::string(rt::BuildVersion())));

  r.URL = "http://ci.example";
  EXPECT_EQ(newClient(r).error().Message(),
            "plain http is only allowed for loopback hosts; use https");
  r.URL = "https://ci.example";
  // The CA file is read while the client is being made, so a bad path fails here and not at the
  // first request.
  r.TLSCAFile = "/nonexistent/ca.pem";
  EXPECT_THAT(newClient(r).error().Message(), StartsWith("read CA file: "));
}

// The program itself ends with the code the command returns.
TEST(BinaryTest, ExitCodesReachTheProcess) {
  // std::system returns a wait status, not the exit code, hence the macros; -1 stands for a
  // program that did not exit normally. The output is discarded because only the code matters
  // here.
  auto status = [](const std::string& args) {
    std::string command = std::string(BRELMOTH_BINARY) + " " + args + " >/dev/null 2>&1";
    int raw = std::system(command.c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  };
  EXPECT_EQ(status(""), 2);
  EXPECT_EQ(status("version"), 0);
  EXPECT_EQ(status("check-config --config /nonexistent/config.toml"), 1);
}

}  // namespace
}  // namespace brelmoth::cli
