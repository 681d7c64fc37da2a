/*
 * Exercises the configuration reader from TOML text to finished Config and pins many messages word
 * for word, so a changed wording or check order fails here. The Parse tests feed it text, often
 * built by runnerToml, and judge the outcome through problemsOf or the returned Config; the Load
 * tests write a real file or a pipe into a TempDir first. The expected texts show the stages of
 * reading: syntax and type errors, then unknown keys, then value problems. A failure in one stage
 * keeps the later ones out of the message.
 */
#include "internal/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/config/sections.h"
#include "internal/rt/tempfile.h"

namespace brelmoth::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Prefix plus 43 characters, 48 in all, which the checks accept as a runner token. The repeated
// letter makes the short form easy to predict: the prefix goes and eight times "a" remains.
const std::string kToken = "bcrt_" + std::string(43, 'a');
// A second valid token, needed wherever two runners must load together, since the same token in
// two runners is refused.
const std::string kOtherToken = "bcrt_" + std::string(43, 'b');

// A fresh folder for one test. The destructor removes it with its content, also when a failed
// ASSERT leaves the test early.
class TempDir {
 public:
  TempDir() : path_(*rt::MkdirTemp(::testing::TempDir(), "config-test-")) {}
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& content) const {
    std::string file = path_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the whole content is in the
    // file before the path is returned.
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }

 private:
  std::string path_;
};

// A valid runner table of the given executor, with extra lines appended inside it.
std::string runnerToml(const std::string& executor, const std::string& extra = "",
                       const std::string& token = kToken) {
  // The extra text comes last because TOML ties a line to the table header above it. Plain runner
  // keys must therefore come before a header such as [runners.docker] inside the extra text; after
  // it they would count as keys of that section.
  return "[[runners]]\nname = \"r\"\nurl = \"https://ci.example\"\ntoken = \"" + token +
         "\"\nexecutor = \"" + executor + "\"\n" + extra;
}

// Gives an empty text when the content is valid, so a test can compare valid and invalid cases
// with the same EXPECT_EQ.
std::string problemsOf(std::string_view content, std::string_view dir = "/etc/runner") {
  auto c = Parse(content, dir);
  return c ? std::string() : c.error().Message();
}

TEST(ParseTest, EmptyFileGetsEveryDefault) {
  auto c = Parse("", "/etc/runner");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Concurrent, 1);
  EXPECT_EQ(c->CheckInterval, 3);
  EXPECT_EQ(c->LogLevel, "info");
  EXPECT_EQ(c->LogFormat, "json");
  EXPECT_EQ(c->ShutdownTimeout, 3600);
  EXPECT_EQ(c->ShutdownMode, "graceful");
  EXPECT_TRUE(c->Runners.empty());
  EXPECT_EQ(c->Dir, "/etc/runner");
  // Parse is given a folder but no file, so only Dir is filled.
  EXPECT_EQ(c->Path, "");
  EXPECT_EQ(c->CheckIntervalDuration(), std::chrono::seconds(3));
}

// The count is 2^63 - 1 seconds, while 64-bit nanoseconds hold only about 9.2e9 seconds.
// Multiplying by 1e9 would overflow, so the largest duration is expected instead.
TEST(ParseTest, SecondCountsSaturateAsDurations) {
  auto c =
      Parse("shutdown_timeout = 9223372036854775807\ncheck_interval = 9223372036854775807\n", "/x");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->ShutdownTimeoutDuration(), std::chrono::nanoseconds::max());
  EXPECT_EQ(c->CheckIntervalDuration(), std::chrono::nanoseconds::max());
}

TEST(ParseTest, UnknownKeysAreListedDottedInTextOrder) {
  // The reader meets these keys in another order: a sub-table is finished before its parent, so
  // imagee is recorded before naem and zeta comes last. The expected order thus proves the sorting
  // by position. The last runner lacks url and token, yet only unknown keys are reported, because
  // value checks have not run at that point.
  std::string content = "zeta = 1\n" + runnerToml("docker", "naem = \"x\"\n") +
                        "[runners.docker]\nimage = \"alpine\"\nimagee = \"x\"\n"
                        "[runners.kubernetes.build]\ncpu_requestt = \"1\"\n"
                        "[[runners]]\nalpha = true\n";
  EXPECT_EQ(problemsOf(content),
            "unknown configuration keys: zeta, runners.naem, runners.docker.imagee, "
            "runners.kubernetes.build.cpu_requestt, runners.alpha");
}

TEST(ParseTest, TopLevelProblemsComeInCheckOrder) {
  // The text has log_format first, but concurrent is reported first: value problems follow the
  // fixed order of the checks, unlike unknown keys, which follow the text.
  EXPECT_EQ(problemsOf("log_format = \"xml\"\nconcurrent = -1\n"),
            "invalid configuration:\n  - concurrent must be at least 1\n"
            "  - log_format must be json or text");
  EXPECT_EQ(problemsOf("check_interval = -1\nlog_level = \"trace\"\nshutdown_timeout = -1\n"
                       "shutdown_mode = \"now\"\nsystem_id = \"a b\"\n"),
            "invalid configuration:\n  - check_interval must be at least 1 second\n"
            "  - log_level must be debug, info, warn or error\n"
            "  - shutdown_timeout must not be negative\n"
            "  - shutdown_mode must be graceful or interrupt\n"
            "  - system_id must match [A-Za-z0-9_.-]{1,64}");
}

TEST(ParseTest, TypeErrorsNameKeyAndTypeButNeverTheValue) {
  struct Case {
    std::string content;
    std::string want;
  };
  // The position is that of the value, not of the key: in the first case the opening quote of
  // "many" stands in column 14. A wrong item inside a list is reported under the key of the list,
  // while a wrong entry of a table is reported with its own key, as in node_selector.a.
  const Case cases[] = {
      {"concurrent = \"many\"\n",
       "invalid TOML: line 1, column 14: concurrent: expected an integer"},
      {runnerToml("docker", "login_shell = \"secretvalue\"\n"),
       "runners.login_shell: expected a boolean"},
      {runnerToml("docker", "[runners.docker]\npull_policy = 5\n"),
       "runners.docker.pull_policy: expected a string or a list of strings"},
      {runnerToml("docker", "[runners.docker]\npull_policy = [\"never\", 5]\n"),
       "runners.docker.pull_policy: expected a list of strings"},
      {"runners = 1\n", "runners: expected a list of tables"},
      {runnerToml("kubernetes", "[runners.kubernetes]\nnode_selector = { a = 1 }\n"),
       "runners.kubernetes.node_selector.a: expected a string"},
  };
  for (const auto& c : cases) {
    std::string got = problemsOf(c.content);
    EXPECT_THAT(got, HasSubstr(c.want)) << c.content;
    EXPECT_THAT(got, Not(HasSubstr("secretvalue")));
  }
}

TEST(ParseTest, SyntaxErrorsNeverQuoteTheSourceLine) {
  // The run of S and the digits after it are markers from different parts of the token, so an echo
  // of either part is caught by one of the two Not checks below.
  const std::string secret = "bcrt_" + std::string(20, 'S') + "0123456789abcdefghijklm";
  // Each text breaks the syntax in a different way around the token: an unclosed string, a bare
  // value, a key without a value, characters glued to a number, and a key set twice.
  const std::string contents[] = {
      "concurrent = 1\ntoken = \"" + secret + "\n",
      "token = " + secret + "\n",
      secret + "\n",
      "concurrent = 1" + secret + "\n",
      "[[runners]]\ntoken = \"" + secret + "\"\ntoken = \"" + secret + "\"\n",
  };
  for (const auto& content : contents) {
    std::string got = problemsOf(content);
    EXPECT_THAT(got, HasSubstr("invalid TOML: line ")) << content;
    EXPECT_THAT(got, Not(HasSubstr("SSSS"))) << got;
    EXPECT_THAT(got, Not(HasSubstr("0123"))) << got;
  }
  // The position must still be useful without the quoted line: the unclosed string is on the
  // second line, and the message says so.
  EXPECT_THAT(problemsOf("a = 1\ntoken = \"" + secret + "\n"), HasSubstr("line 2, column "));
}

TEST(ParseTest, PullPolicyAcceptsOneTextOrAList) {
  // Both spellings must end as the same list of one entry, so users of PullPolicy need not know
  // which one the file used.
  for (const char* value : {"\"never\"", "[\"never\"]"}) {
    auto c = Parse(runnerToml("docker", std::string("[runners.docker]\nimage = \"a\"\n") +
                                            "pull_policy = " + value + "\n"),
                   "/x");
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_THAT(c->Runners[0].Docker->PullPolicy, ElementsAre("never"));
  }
}

TEST(RunnerTest, ValidRunnerGetsDefaultsAndAbsolutePaths) {
  // The relative path is joined to the folder and then cleaned: /etc/runner/b/../builds becomes
  // /etc/runner/builds. No folder b has to exist for that.
  auto c = Parse(runnerToml("shell", "builds_dir = \"b/../builds\"\n"), "/etc/runner");
  ASSERT_TRUE(c) << c.error().Message();
  const Runner& r = c->Runners[0];
  EXPECT_EQ(r.ResolvedToken, kToken);
  EXPECT_EQ(r.ShortToken(), "aaaaaaaa");
  EXPECT_EQ(r.Shell, "bash");
  EXPECT_EQ(r.WorkDir, "/etc/runner/work");
  EXPECT_EQ(r.BuildsDir, "/etc/runner/builds");
  EXPECT_EQ(r.CacheDir, "/etc/runner/cache");
  EXPECT_EQ(r.RequestConcurrency, 1);
  EXPECT_EQ(r.GitBinary, "git");
  EXPECT_THAT(
      c->Warnings,
      ElementsAre("runner \"r\": the shell executor runs jobs directly on this host without "
                  "isolation: use it only for trusted projects"));
}

TEST(RunnerTest, ProblemsCarryTheRunnerLabelInCheckOrder) {
  // Every value here is wrong on purpose, and all eight problems must come back together. The
  // invalid name still serves as the label. Two environment entries lack "=", yet they give one
  // line, not two.
  std::string content =
      "[[runners]]\nname = \"-bad\"\nurl = \"http://ci.example\"\ntoken = \"nope\"\n"
      "shell = \"zsh\"\nexecutor = \"vm\"\nlimit = -1\nrequest_concurrency = 101\n"
      "environment = [\"A=1\", \"B\", \"C\"]\n";
  EXPECT_EQ(problemsOf(content),
            "invalid configuration:\n"
            "  - runner \"-bad\": name must be 1-255 characters of letters, digits, space and "
            "._@:+-\n"
            "  - runner \"-bad\": url: plain http is only allowed for loopback hosts; use https\n"
            "  - runner \"-bad\": the token is not a runner authentication token (bcrt_...)\n"
            "  - runner \"-bad\": shell must be bash, sh, pwsh or powershell\n"
            "  - runner \"-bad\": executor must be shell, docker or kubernetes\n"
            "  - runner \"-bad\": limit must not be negative\n"
            "  - runner \"-bad\": request_concurrency must be between 1 and 100\n"
            "  - runner \"-bad\": environment entries must be KEY=VALUE");
}

TEST(RunnerTest, UnnamedRunnersUseTheHostNameAndClashOnIt) {
  // The table has no name, so both runners get the same default one. The test need not know the
  // host name, because an unnamed runner is labelled by its index, counted from 0, and the clash
  // is reported on the second one.
  std::string runner = "[[runners]]\nurl = \"https://ci.example\"\nexecutor = \"shell\"\n";
  std::string content =
      runner + "token = \"" + kToken + "\"\n" + runner + "token = \"" + kToken + "\"\n";
  EXPECT_EQ(problemsOf(content),
            "invalid configuration:\n  - runners[1]: duplicate runner name\n"
            "  - runners[1]: the same token is configured twice");
}

TEST(RunnerTest, TokenRules) {
  TempDir dir;
  dir.Write("token", kToken + "\n");
  // 48 + 4096 = 4144 bytes, above the limit of 4096. Trimming would leave a valid token, so this
  // shows that the size is checked on the raw content.
  dir.Write("big", kToken + std::string(4096, '\n'));
  // Opening a pipe for reading normally waits for a writer, and there is none here; a plain open
  // would hang the test.
  ASSERT_EQ(mkfifo((dir.path() + "/fifo").c_str(), 0600), 0);
  // A token file that cannot be used leaves the runner without a token, so this second problem
  // follows the first one.
  const std::string missing = "\n  - runner \"r\": token or token_file is required";
  struct Case {
    std::string extra;
    std::string want;  // empty: valid
  };
  const Case cases[] = {
      {"token_file = \"token\"\n", ""},
      {"token = \"" + kToken + "\"\ntoken_file = \"token\"\n", "set token or token_file, not both"},
      {"", "token or token_file is required"},
      {"token_file = \"missing\"\n", "token_file: open " + dir.path() +
                                         "/missing: no such file or directory\n  - runner \"r\": "
                                         "token or token_file is required"},
      // Never a blocking open, never an unbounded read.
      {"token_file = \"fifo\"\n",
       "token_file: " + dir.path() + "/fifo is not a regular file" + missing},
      {"token_file = \"/dev/zero\"\n", "token_file: /dev/zero is not a regular file" + missing},
      {"token_file = \"big\"\n",
       "token_file: " + dir.path() + "/big is larger than 4096 bytes" + missing},
  };
  for (const auto& c : cases) {
    std::string content =
        "[[runners]]\nname = \"r\"\nurl = \"https://ci.example\"\n"
        "executor = \"shell\"\n" +
        c.extra;
    auto parsed = Parse(content, dir.path());
    if (c.want.empty()) {
      ASSERT_TRUE(parsed) << parsed.error().Message();
      EXPECT_EQ(parsed->Runners[0].ResolvedToken, kToken);
      // The stored path is the absolute one, not the relative text from the file.
      EXPECT_EQ(parsed->Runners[0].TokenFile, dir.path() + "/token");
    } else {
      ASSERT_FALSE(parsed) << c.extra;
      // The whole message is compared, so an extra or a lost follow-up line fails the case as
      // well.
      EXPECT_EQ(parsed.error().Message(), "invalid configuration:\n  - runner \"r\": " + c.want);
    }
  }
}

TEST(RunnerTest, TLSCAFileMustExist) {
  // The folder does not exist either, which makes the failure certain. The message shows the path
  // after joining, so it also proves that tls_ca_file is resolved against the folder.
  EXPECT_EQ(problemsOf(runnerToml("shell", "tls_ca_file = \"ca.pem\"\n"), "/nonexistent"),
            "invalid configuration:\n  - runner \"r\": tls_ca_file: stat /nonexistent/ca.pem: no "
            "such file or directory");
}

TEST(RunnerTest, RequestConcurrencyBounds) {
  // 0 counts as unset and turns into 1, so it is valid although the message for other values says
  // "between 1 and 100". Both 101 and -1 lie just outside the accepted values.
  const std::pair<int, bool> cases[] = {
      {100, true}, {1, true}, {0, true}, {101, false}, {-1, false}};
  for (auto [value, ok] : cases) {
    auto c =
        Parse(runnerToml("shell", "request_concurrency = " + std::to_string(value) + "\n"), "/x");
    EXPECT_EQ(c.has_value(), ok) << value;
    if (c && value == 0) {
      EXPECT_EQ(c->Runners[0].RequestConcurrency, 1);
    }
  }
}

TEST(RunnerTest, EnvironmentEntries) {
  // The first "=" ends the key, so "A==b" is A with the value "=b", and "B_2=" has an empty value.
  // An empty key, a hyphen in the key and a key of 256 letters are refused.
  const std::pair<std::string, bool> cases[] = {
      {"[\"A==b\", \"B_2=\"]", true},
      {"[\"=x\"]", false},
      {"[\"A=1\", \"B\", \"C\"]", false},
      {"[\"A-B=1\"]", false},
      {"[\"" + std::string(256, 'K') + "=1\"]", false},
  };
  for (const auto& [list, ok] : cases) {
    std::string got = problemsOf(runnerToml("shell", "environment = " + list + "\n"));
    if (ok) {
      EXPECT_EQ(got, "") << list;
    } else {
      EXPECT_EQ(got,
                "invalid configuration:\n  - runner \"r\": environment entries must be "
                "KEY=VALUE")
          << list;
    }
  }
}

TEST(RunnerTest, ShellRulesByExecutor) {
  struct Case {
    std::string executor, shell, want;
  };
  // Support depends on the pair, not on the shell alone: pwsh passes for shell and docker but not
  // for kubernetes, and powershell passes only with the shell executor.
  const Case cases[] = {
      {"shell", "powershell", ""},
      {"shell", "pwsh", ""},
      {"docker", "pwsh", ""},
      {"kubernetes", "sh", ""},
      {"kubernetes", "pwsh", "shell pwsh is not supported by the kubernetes executor (bash or sh)"},
      {"docker", "powershell",
       "shell powershell (Windows PowerShell) needs the shell executor on Windows; use pwsh "
       "elsewhere"},
  };
  for (const auto& c : cases) {
    std::string section = c.executor == "docker"       ? "[runners.docker]\nimage = \"a\"\n"
                          : c.executor == "kubernetes" ? "[runners.kubernetes]\n"
                                                       : "";
    // The shell line must come before the section, otherwise it would be read as a key of
    // [runners.docker] or [runners.kubernetes] and be reported as unknown.
    std::string got = problemsOf(runnerToml(c.executor, "shell = \"" + c.shell + "\"\n" + section));
    EXPECT_EQ(got, c.want.empty() ? "" : "invalid configuration:\n  - runner \"r\": " + c.want)
        << c.executor << " " << c.shell;
  }
}

TEST(RunnerTest, ContainerDirectories) {
  struct Case {
    std::string executor, dirs, want;
  };
  const std::string distinct = "builds_dir and cache_dir must be distinct directories below /";
  // Paths are compared after cleaning: "/b/" equals "/b", and "//" is the root itself, which is
  // not below "/". A relative path is an error here rather than being joined to the folder, since
  // it names a place inside the container.
  const Case cases[] = {
      {"docker", "", ""},
      {"docker", "builds_dir = \"/b\"\ncache_dir = \"/b\"\n", distinct},
      {"docker", "builds_dir = \"/b/\"\ncache_dir = \"/b\"\n", distinct},
      {"docker", "builds_dir = \"//\"\n", distinct},
      {"docker", "builds_dir = \"b\"\n",
       "builds_dir and cache_dir must be absolute container paths for the docker executor"},
      {"kubernetes", "cache_dir = \"c\"\n",
       "builds_dir and cache_dir must be absolute container paths for the kubernetes executor"},
  };
  for (const auto& c : cases) {
    std::string section =
        c.executor == "docker" ? "[runners.docker]\nimage = \"a\"\n" : "[runners.kubernetes]\n";
    auto parsed = Parse(runnerToml(c.executor, c.dirs + section), "/x");
    if (c.want.empty()) {
      ASSERT_TRUE(parsed) << parsed.error().Message();
      // Container executors default to fixed container paths, while the shell executor gets
      // folders next to the configuration file.
      EXPECT_EQ(parsed->Runners[0].BuildsDir, "/builds");
      EXPECT_EQ(parsed->Runners[0].CacheDir, "/cache");
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().Message(), "invalid configuration:\n  - runner \"r\": " + c.want);
    }
  }
}

TEST(RunnerTest, ContainerExecutorsNeedTheirSection) {
  // The section of an executor that is not in use is still decoded, so its misspelt keys are
  // reported. That happens before the missing [runners.docker] section is noticed.
  EXPECT_EQ(problemsOf(runnerToml("docker", "[runners.kubernetes]\nfoo_ignored = 1\n")),
            "unknown configuration keys: runners.kubernetes.foo_ignored");
  // With known keys only, the missing section is the sole problem; the value "x" draws no message,
  // as the docker executor does not use this section.
  EXPECT_EQ(problemsOf(runnerToml("docker", "[runners.kubernetes]\nnamespace_strategy = \"x\"\n")),
            "invalid configuration:\n  - runner \"r\": the docker executor needs a "
            "[runners.docker] section");
  EXPECT_EQ(problemsOf(runnerToml("kubernetes")),
            "invalid configuration:\n  - runner \"r\": the kubernetes executor needs a "
            "[runners.kubernetes] section");
}

TEST(RunnerTest, WarningsInOrder) {
  // cap_add stands before volumes in the text but is warned about after them, so the order within
  // a runner is that of the checks; between runners it is that of the file. The plain /srv volume
  // gives no warning. An empty [runners.docker] table is enough to count as present for the second
  // runner.
  auto c = Parse(runnerToml("docker",
                            "[runners.docker]\nimage = \"a\"\nprivileged = true\n"
                            "network_mode = \"host\"\ncap_add = [\"NET_ADMIN\"]\nvolumes = "
                            "[\"/srv:/srv\", \"/var/run/docker.sock:/var/run/docker.sock\"]\n") +
                     "[[runners]]\nname = \"s\"\nurl = \"https://ci.example\"\ntoken = \"" +
                     kOtherToken + "\"\nexecutor = \"shell\"\n[runners.docker]\n",
                 "/x");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_THAT(
      c->Warnings,
      ElementsAre("runner \"r\": privileged containers are enabled: jobs can take over the host",
                  "runner \"r\": network_mode host gives jobs the host network",
                  "runner \"r\": volume \"/var/run/docker.sock:/var/run/docker.sock\" exposes the "
                  "Docker socket: jobs can take over the host",
                  "runner \"r\": cap_add grants extra kernel capabilities to job containers",
                  "runner \"s\": the shell executor runs jobs directly on this host without "
                  "isolation: use it only for trusted projects",
                  "runner \"s\": [runners.docker] is ignored by the shell executor"));
}

TEST(LoadTest, MissingFileKeepsNotExist) {
  TempDir dir;
  auto c = Load(dir.path() + "/none.toml");
  ASSERT_FALSE(c);
  // The text prefix must not hide the cause: a caller can still tell a missing file from a broken
  // one.
  EXPECT_TRUE(rt::Is(c.error(), rt::ErrNotExist));
  EXPECT_EQ(c.error().Message(),
            "configuration file: stat " + dir.path() + "/none.toml: no such file or directory");
}

TEST(LoadTest, SetsPathAndResolvesRelativeToTheFile) {
  TempDir dir;
  std::string file = dir.Write("config.toml", runnerToml("shell"));
  auto c = Load(file);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Path, file);
  // Relative paths follow the folder of the file, not the working directory of the process.
  EXPECT_EQ(c->Dir, dir.path());
  EXPECT_EQ(c->Runners[0].WorkDir, dir.path() + "/work");
}

TEST(LoadTest, ErrorsNameTheFile) {
  TempDir dir;
  // concurrent = 0 stands beside an unknown key; only the unknown key is reported, now with the
  // file name in front.
  std::string file = dir.Write("config.toml", "concurrent = 0\nbogus = 1\n");
  auto c = Load(file);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), file + ": unknown configuration keys: bogus");
}

TEST(LoadTest, SizeLimit) {
  TempDir dir;
  // 1 + 1048574 + 1 = 1048576 bytes, exactly the limit, and a lone comment line is a valid
  // configuration. One more newline below makes it one byte too large.
  std::string exact = "#" + std::string(kMaxFileSize - 2, 'x') + "\n";
  ASSERT_TRUE(Load(dir.Write("exact.toml", exact)));
  std::string big = dir.Write("big.toml", exact + "\n");
  auto c = Load(big);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "configuration file " + big + " is larger than 1048576 bytes");
}

// A pipe has no size to ask for in advance, so the limit has to hold while reading. The writer
// offers 40 * 65536 = 2621440 bytes, about two and a half times the limit.
TEST(LoadTest, PipeIsReadWithTheSameBound) {
  TempDir dir;
  std::string fifo = dir.path() + "/config.toml";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // By default SIGPIPE would end the whole test process. When ignored, the failed write only puts
  // the stream in an error state, which stops the loop. The setting stays for the rest of the
  // process.
  signal(SIGPIPE, SIG_IGN);  // the writer outlives the reader's interest
  // Opening a pipe for writing waits until a reader opens it, so the writer needs a thread of its
  // own while Load runs in this one.
  std::thread writer([&] {
    std::ofstream out(fifo, std::ios::binary);
    std::string chunk(65536, '#');
    for (int i = 0; i < 40 && out; ++i) out << chunk;
  });
  auto c = Load(fifo);
  // Join before any ASSERT: returning with a running thread object would terminate the program.
  writer.join();
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().Message(), HasSubstr("is larger than 1048576 bytes"));
}

TEST(DefaultPathTest, FollowsEnvironmentThenElevationThenHome) {
  // The arguments are the environment value, whether the user is root, and the home folder.
  // Passing them in lets each rule be tested without being root. The environment wins even for
  // root, and a trailing slash on the home folder is not doubled.
  EXPECT_EQ(defaultPathFor("/custom/c.toml", true, "/root"), "/custom/c.toml");
  EXPECT_EQ(defaultPathFor("", true, "/root"), "/etc/brelmoth-runner/config.toml");
  EXPECT_EQ(defaultPathFor("", false, "/home/u/"), "/home/u/.brelmoth-runner/config.toml");
  EXPECT_EQ(defaultPathFor("", false, ""), "config.toml");

  setenv("VORLANK_RUNNER_CONFIG", "/custom/c.toml", 1);
  // EXPECT rather than ASSERT, so the variable is removed again even on a mismatch and does not
  // reach later tests in this process.
  EXPECT_EQ(DefaultPath(), "/custom/c.toml");
  unsetenv("VORLANK_RUNNER_CONFIG");
  EXPECT_EQ(DefaultShell("shell"), "bash");
  EXPECT_EQ(DefaultShell(""), "bash");
}

}  // namespace
}  // namespace brelmoth::config

namespace brelmoth::config {
namespace {

// Every key of both executor sections decodes into its field.
TEST(ParseTest, EveryExecutorSectionKeyDecodes) {
  const std::string docker = R"(
[runners.docker]
host = "unix:///run/docker.sock"
tls_cert_path = "certs"
tls_verify = true
image = "alpine:3"
helper_image = "busybox"
privileged = false
pull_policy = ["if-not-present", "always"]
allowed_pull_policies = ["never"]
volumes = ["/cache"]
network_mode = "bridge"
network_mtu = 1400
memory = "1g"
memory_swap = "2g"
memory_reservation = "512m"
cpus = "1.5"
cpuset_cpus = "0-3"
service_memory = "256m"
service_cpus = "0.5"
pids_limit = 100
shm_size = 67108864
user = "1000"
allowed_users = ["1000"]
cap_add = []
cap_drop = ["ALL"]
security_opt = ["no-new-privileges"]
dns = ["1.1.1.1"]
dns_search = ["example"]
extra_hosts = ["h:1.2.3.4"]
allowed_images = ["alpine*"]
allowed_services = ["postgres*"]
services_limit = 2
wait_for_services_timeout = 10
disable_cache = true
)";
  auto c = Parse(runnerToml("docker", docker), "/etc/runner");
  // This is the check for completeness: a key that no field takes would come back as unknown and
  // fail here. The lines below then sample how values arrive.
  ASSERT_TRUE(c) << c.error().Message();
  const Docker& d = *c->Runners[0].Docker;
  EXPECT_EQ(d.Host, "unix:///run/docker.sock");
  EXPECT_EQ(d.TLSCertPath, "/etc/runner/certs");
  EXPECT_TRUE(d.TLSVerify);
  EXPECT_EQ(d.HelperImage, "busybox");
  EXPECT_THAT(d.PullPolicy, ElementsAre("if-not-present", "always"));
  EXPECT_EQ(d.NetworkMTU, 1400);
  // "2g" counts in powers of 1024: 2 * 2^30 = 2147483648 bytes.
  EXPECT_EQ(d.MemorySwapBytes, int64_t{2} << 30);
  // CPU counts become billionths: "1.5" gives 1500000000, and "0.5" below gives 500000000.
  EXPECT_EQ(d.NanoCPUs, 1500000000);
  EXPECT_EQ(d.ServiceNanoCPUs, 500000000);
  EXPECT_EQ(d.ShmSize, 67108864);
  EXPECT_THAT(d.ExtraHosts, ElementsAre("h:1.2.3.4"));
  EXPECT_EQ(d.ServicesLimitValue(), 2);
  EXPECT_EQ(d.WaitForServicesSeconds(), 10);
  EXPECT_TRUE(d.DisableCache);

  const std::string kubernetes = R"(
[runners.kubernetes]
host = "https://k8s.example"
ca_file = "ca.pem"
bearer_token_file = "/var/run/token"
namespace_strategy = "shared"
namespace = "ci"
namespace_prefix = "ignored-"
default_image = "alpine"
helper_image = "busybox"
allowed_images = ["alpine"]
allowed_services = ["redis"]
pull_policy = "always"
allowed_pull_policies = ["always"]
require_image_digest = true
image_pull_secrets = ["regcred"]
service_account = "builder"
allowed_users = ["1000"]
services_limit = 3
wait_for_services_timeout = 0
max_cpu_limit = "4"
max_memory_limit = "8Gi"
max_ephemeral_storage_limit = "20Gi"
node_selector = { "kubernetes.io/os" = "linux" }
node_selector_overwrite_allowed = "*"
tolerations = ["gpu:NoSchedule"]
tolerations_overwrite_allowed = "*"
affinity = "{}"
pod_spec_patch = "{}"
runtime_class_name = "gvisor"
scheduler_name = "s"
priority_class_name = "p"
pod_labels = { team = "ci" }
pod_annotations = { note = "any text" }
run_as_user = 1000
run_as_group = 1000
fs_group = 1000
run_as_non_root = true
read_only_root_filesystem = true
poll_interval = "1s"
poll_timeout = "2m"
node_lost_timeout = "1m"
log_reconnect_attempts = 0
cleanup_interval = "10s"
cleanup_grace_period = "5s"
terminate_grace_period = "1m"
[runners.kubernetes.build]
cpu_request = "1"
cpu_limit = "2"
memory_request = "1Gi"
memory_limit = "4Gi"
ephemeral_storage_request = "2Gi"
ephemeral_storage_limit = "20Gi"
[runners.kubernetes.helper]
cpu_limit = "1"
[runners.kubernetes.service]
memory_limit = "2Gi"
[runners.kubernetes.prepare]
cpu_request = "10m"
[runners.kubernetes.network_policy]
enabled = true
required = false
allowed_cidrs = ["10.0.0.0/8"]
allowed_ports = [22]
[runners.kubernetes.cache]
mode = "volume"
storage_class = "fast"
size = "5Gi"
access_mode = "ReadWriteMany"
)";
  // The assignment replaces the first Config, so d, which refers into it, must not be used from
  // here on.
  c = Parse(runnerToml("kubernetes", kubernetes), "/etc/runner");
  ASSERT_TRUE(c) << c.error().Message();
  const Kubernetes& k = *c->Runners[0].Kubernetes;
  EXPECT_EQ(k.CAFile, "/etc/runner/ca.pem");
  // The prefix is kept as written although the strategy is "shared".
  EXPECT_EQ(k.NamespacePrefix, "ignored-");
  EXPECT_THAT(k.PullPolicy, ElementsAre("always"));
  EXPECT_TRUE(k.RequireImageDigest);
  // An explicit 0 must survive and not be taken for an unset key that gets a default; the same
  // holds for log_reconnect_attempts below.
  EXPECT_EQ(k.WaitForServicesSeconds(), 0);
  EXPECT_EQ(k.NodeSelector.at("kubernetes.io/os"), "linux");
  EXPECT_EQ(k.PodAnnotations.at("note"), "any text");
  EXPECT_EQ(k.RunAsUser, 1000);
  EXPECT_EQ(k.FSGroup, 1000);
  EXPECT_EQ(k.LogReconnectAttemptsValue(), 0);
  EXPECT_EQ(k.Build.EphemeralStorageLimit, "20Gi");
  EXPECT_EQ(k.Helper.CPULimit, "1");
  // The helper table sets only cpu_limit, so the request shows that defaults are filled field by
  // field inside a section that is present. Prepare sets its own request and keeps it.
  EXPECT_EQ(k.Helper.CPURequest, "100m");
  EXPECT_EQ(k.Prepare.CPURequest, "10m");
  EXPECT_FALSE(k.NetworkPolicy->RequiredValue(k.NamespaceStrategy));
  EXPECT_THAT(k.NetworkPolicy->Ports(), ElementsAre(22));
  EXPECT_EQ(k.Cache->StorageClass, "fast");
  EXPECT_EQ(k.Cache->Size, "5Gi");
  EXPECT_EQ(k.PollTimeout.Value, std::chrono::minutes(2));
  EXPECT_EQ(k.TerminateGracePeriod.Value, std::chrono::minutes(1));
  // "gpu:NoSchedule" has no value part, so the operator becomes Exists and the value stays empty.
  EXPECT_THAT(k.ParsedTolerations(),
              ElementsAre(ParsedToleration{"gpu", "Exists", "", "NoSchedule"}));
  EXPECT_THAT(c->Warnings,
              ElementsAre("runner \"r\": kubernetes.namespace_strategy = \"shared\": jobs are "
                          "separated by their pod's security context and network policy, not by "
                          "a namespace"));
}

}  // namespace
}  // namespace brelmoth::config
