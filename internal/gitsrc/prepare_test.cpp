// Prepare's command lines, environment and log lines, against a fake git that records its calls.
// Real git runs in git_test.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "internal/gitsrc/gitsrc.h"
#include "internal/gitsrc/test_helpers.h"

namespace brelmoth::gitsrc {
namespace {

using namespace testhelp;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kSha1[] = "0123456789abcdef0123456789abcdef01234567";
// 40 + 24 = 64 characters, the length at which fetch asks for SHA-256 objects. The first eight
// equal those of kSha1, so the log shows 01234567 for both.
const std::string kSha256 = std::string(kSha1) + "0123456789abcdef01234567";

// Each test has its own temporary directory with the git script, the recorded calls and the
// environment seen by init. SetUp leaves opts_ ready for a plain fetch of a branch; a test changes
// what it is about, calls Prepare and compares the record and the log.
class FakeGitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    opts_.Dir = root_ + "/build";
    opts_.RepoURL = "https://ci.example/group/project.git";
    opts_.Sha = kSha1;
    opts_.Ref = "main";
    opts_.RefType = "branch";
    opts_.Refspecs = {"+refs/heads/main:refs/remotes/origin/main", "+refs/tags/*:refs/tags/*"};
    opts_.Strategy = "fetch";
    opts_.Log = &log_;
    fakeGit("");
  }

  // A git that records each call as its arguments separated by "|", answers "true" to
  // rev-parse, and runs `extra` (shell) before exiting 0.
  void fakeGit(const std::string& extra) {
    // Calls are appended, so the record grows across several runs and across a new fakeGit, while
    // env is overwritten by each init. `extra` runs after the recording, so a call it makes fail
    // is still listed. It must end in a newline when not empty, because "exit 0" follows directly.
    opts_.GitBinary = writeScript(root_, "git",
                                  "for a in \"$@\"; do printf '%s|' \"$a\"; done >> " + root_ +
                                      "/calls\necho >> " + root_ +
                                      "/calls\n"
                                      "[ \"$1\" = rev-parse ] && echo true\n"
                                      "[ \"$1\" = init ] && env > " +
                                      root_ + "/env\n" + extra + "exit 0\n");
  }

  std::string calls() { return readFile(root_ + "/calls"); }

  TempDir tmp_;
  std::string root_;
  // opts_ points to this writer, so it is declared before opts_ and destroyed after it.
  rt::StringWriter log_;
  Options opts_;
};

TEST_F(FakeGitTest, FreshFetchCommandLinesAndLog) {
  // Leading, doubled and trailing blanks must vanish, and the lone quote must reach git as it is,
  // since no shell reads these words.
  opts_.CleanFlags = " -ffdx  -e it's ";
  ASSERT_TRUE(Prepare(rt::Scope(), opts_).ok());
  // There is no rev-parse at the start, because a directory without .git is not checked.
  EXPECT_EQ(calls(),
            "init|--quiet|--template=|.|\n"
            "config|remote.origin.url|https://ci.example/group/project.git|\n"
            "config|--unset-all|remote.origin.fetch|\n"
            "fetch|--prune|--no-recurse-submodules|--no-tags|--end-of-options|origin|"
            "+refs/heads/main:refs/remotes/origin/main|+refs/tags/*:refs/tags/*|\n"
            "checkout|--force|--quiet|--detach|0123456789abcdef0123456789abcdef01234567|\n"
            "clean|-ffdx|-e|it's|\n");
  EXPECT_EQ(log_.data(),
            "Fetching changes...\n"
            "Checking out 01234567 as detached HEAD (ref is main)...\n"
            "Skipping Git submodules setup\n");
  // The fake init creates nothing, so the directory can only come from Prepare itself.
  struct stat st;
  ASSERT_EQ(::stat(opts_.Dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// Takes the other branch of each choice in the test above: a 64-character id, tags allowed, a
// limited depth and submodules.
TEST_F(FakeGitTest, Sha256TagDepthAndRecursiveSubmodules) {
  opts_.Sha = kSha256;
  opts_.RefType = "tag";
  opts_.Ref = "v1.0";
  opts_.Depth = 3;
  opts_.SubmoduleStrategy = "recursive";
  opts_.CleanFlags = "-ffdx -e it's";
  ASSERT_TRUE(Prepare(rt::Scope(), opts_).ok());
  // The clean flags appear in two forms: as separate arguments for the main repository, and as one
  // shell-quoted string for foreach. For a tag, --no-tags is missing.
  EXPECT_EQ(calls(),
            "init|--quiet|--object-format=sha256|--template=|.|\n"
            "config|remote.origin.url|https://ci.example/group/project.git|\n"
            "config|--unset-all|remote.origin.fetch|\n"
            "fetch|--prune|--no-recurse-submodules|--depth|3|--end-of-options|origin|"
            "+refs/heads/main:refs/remotes/origin/main|+refs/tags/*:refs/tags/*|\n"
            "checkout|--force|--quiet|--detach|" +
                kSha256 +
                "|\n"
                "clean|-ffdx|-e|it's|\n"
                "submodule|sync|--recursive|\n"
                "submodule|update|--init|--force|--recursive|\n"
                "submodule|foreach|--recursive|git clean '-ffdx' '-e' 'it'\"'\"'s'|\n");
  EXPECT_EQ(log_.data(),
            "Fetching changes with git depth set to 3...\n"
            "Checking out 01234567 as detached HEAD (ref is v1.0)...\n"
            "Updating/initializing submodules recursively...\n");
}

TEST_F(FakeGitTest, ReusedShallowRepositoryIsUnshallowed) {
  ASSERT_EQ(::mkdir(opts_.Dir.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((opts_.Dir + "/.git").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((opts_.Dir + "/.git/refs").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((opts_.Dir + "/.git/refs/heads").c_str(), 0755), 0);
  for (const char* name : {"shallow", "index.lock", "shallow.lock", "HEAD.lock", "config.lock",
                           "packed-refs.lock", "refs/heads/main.lock", "refs/heads/keep"}) {
    writeFile(opts_.Dir + "/.git/" + name, "x");
  }
  opts_.SubmoduleStrategy = "normal";
  opts_.CleanFlags = "none";
  ASSERT_TRUE(Prepare(rt::Scope(), opts_).ok());
  std::string got = calls();
  // The fake answers "true" to rev-parse, so the repository counts as usable and is not removed;
  // init still runs on it.
  EXPECT_TRUE(got.starts_with("rev-parse|--is-inside-work-tree|\ninit|")) << got;
  EXPECT_THAT(got, HasSubstr("|--no-tags|--unshallow|--end-of-options|"));
  // "none" must stop the clean in submodules too, where it would show up inside the foreach
  // command.
  EXPECT_THAT(got, Not(HasSubstr("clean")));
  EXPECT_TRUE(got.ends_with("submodule|sync|\nsubmodule|update|--init|--force|\n")) << got;
  EXPECT_TRUE(log_.data().starts_with("Reusing the existing Git repository\n"));
  EXPECT_THAT(log_.data(), HasSubstr("Updating/initializing submodules...\n"));
  for (const char* name : {"index.lock", "shallow.lock", "HEAD.lock", "config.lock",
                           "packed-refs.lock", "refs/heads/main.lock"}) {
    EXPECT_FALSE(pathExists(opts_.Dir + "/.git/" + name)) << name;
  }
  // A ref whose name does not end in .lock has to survive the removal.
  EXPECT_TRUE(pathExists(opts_.Dir + "/.git/refs/heads/keep"));
}

TEST_F(FakeGitTest, DepthZeroWithoutShallowFileFetchesPlainly) {
  ASSERT_TRUE(Prepare(rt::Scope(), opts_).ok());
  // The two options stand side by side, so neither --depth nor --unshallow was put between them.
  EXPECT_THAT(calls(), HasSubstr("|--no-tags|--end-of-options|"));
}

// Flags of blanks alone give no words, which must act like "none". With submodules on, foreach has
// to be left out as well, or it would run git clean without flags.
TEST_F(FakeGitTest, EmptyCleanFlagsRunNoCleanAnywhere) {
  opts_.CleanFlags = "  ";
  opts_.SubmoduleStrategy = "recursive";
  ASSERT_TRUE(Prepare(rt::Scope(), opts_).ok());
  EXPECT_THAT(calls(), Not(HasSubstr("clean")));
  EXPECT_THAT(calls(), Not(HasSubstr("foreach")));
}

TEST_F(FakeGitTest, LFS) {
  struct Case {
    // lfs_installed decides whether the fake git accepts the lfs subcommand; the other two are
    // copied into the options.
    bool lfs, skip_smudge, lfs_installed;
    std::string want_lfs_calls;
  };
  // In order: LFS wanted but not installed, so only the probe runs; wanted and installed, so the
  // pull follows; skipping wins over LFS, so not even the probe runs; and a repository without
  // LFS.
  const Case cases[] = {
      {true, false, false, "lfs|version|\n"},
      {true, false, true, "lfs|version|\nlfs|pull|\n"},
      {true, true, true, ""},
      {false, false, true, ""},
  };
  for (const Case& c : cases) {
    ::unlink((root_ + "/calls").c_str());
    // Failing every lfs call stands for a git without the LFS extension, which must not make
    // Prepare fail.
    fakeGit(c.lfs_installed ? "" : "[ \"$1\" = lfs ] && exit 1\n");
    opts_.LFS = c.lfs;
    opts_.LFSSkipSmudge = c.skip_smudge;
    // Each case starts from a removed directory, so nothing carries over from the one before.
    opts_.Strategy = "clone";
    log_ = {};
    ASSERT_TRUE(Prepare(rt::Scope(), opts_).ok());
    std::string got = calls();
    // With no clean flags and no submodules, the LFS calls are the last ones. Comparing everything
    // from the first "lfs|" to the end therefore also proves that nothing follows them.
    size_t lfs = got.find("lfs|");
    EXPECT_EQ(lfs == std::string::npos ? "" : got.substr(lfs), c.want_lfs_calls);
    // The variable is expected in the first three cases and not in the fourth. It is set even when
    // a pull follows: the checkout leaves pointers, and the pull then brings the content.
    EXPECT_EQ(readFile(root_ + "/env").find("GIT_LFS_SKIP_SMUDGE=1\n") != std::string::npos,
              c.lfs || c.skip_smudge);
    EXPECT_THAT(log_.data(), Not(HasSubstr("lfs")));
  }
}

TEST_F(FakeGitTest, EnvironmentReachesGitAndTheLogStaysClean) {
  opts_.CredentialURL = "https://ci.example";
  opts_.CredentialUsername = "ci-token";
  opts_.CredentialPassword = "hunter2-secret";
  opts_.HooksDir = root_ + "/hooks";
  ASSERT_TRUE(Prepare(rt::Scope(), opts_).ok());
  std::string env = readFile(root_ + "/env");
  // Ten settings are numbered 0 to 9, with the hooks path at 8 and the credential header at 9. A
  // setting added before them moves these numbers.
  EXPECT_THAT(env, HasSubstr("GIT_CONFIG_COUNT=10\n"));
  EXPECT_THAT(env, HasSubstr("GIT_CONFIG_VALUE_8=" + root_ + "/hooks\n"));
  // The key has a slash after the host although CredentialURL has none.
  EXPECT_THAT(env, HasSubstr("GIT_CONFIG_KEY_9=http.https://ci.example/.extraHeader\n"));
  EXPECT_THAT(env, HasSubstr("GIT_CONFIG_VALUE_9=Authorization: " +
                             AuthHeader("ci-token", "hunter2-secret") + "\n"));
  // The password may travel in git's environment but must not show up in the job log.
  EXPECT_THAT(log_.data(), Not(HasSubstr("hunter2")));
  struct stat st;
  ASSERT_EQ(::stat(opts_.HooksDir.c_str(), &st), 0);
  // The hooks directory did not exist before, so this is the mode that fetch gave it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(FakeGitTest, FailingCommandEndsPrepareWithItsExitCode) {
  // Only fetch fails, so init and the configuration pass first. 128 is the code git uses for fatal
  // errors.
  fakeGit("[ \"$1\" = fetch ] && { echo 'fatal: no such ref' >&2; exit 128; }\n");
  rt::Error err = Prepare(rt::Scope(), opts_);
  // The name stops at "git fetch" because the second argument, --prune, begins with "-". What git
  // wrote to stderr is not part of the error; it goes to the log.
  EXPECT_EQ(err.Message(), "git fetch failed with exit code 128");
  ASSERT_NE(rt::As<CommandError>(err), nullptr);
  EXPECT_EQ(rt::As<CommandError>(err)->ExitCode, 128);
  EXPECT_THAT(log_.data(), HasSubstr("fatal: no such ref\n"));
  EXPECT_THAT(calls(), Not(HasSubstr("checkout")));
}

TEST_F(FakeGitTest, UnsetOfFetchRefspecsMayFail) {
  // The second argument picks out the config call that unsets the refspecs; 5 is git's code for a
  // key that is not there.
  fakeGit("[ \"$2\" = --unset-all ] && exit 5\n");
  EXPECT_TRUE(Prepare(rt::Scope(), opts_).ok());
}

TEST_F(FakeGitTest, StrategiesWithoutGit) {
  writeFile(root_ + "/keep", "");
  ASSERT_EQ(::mkdir(opts_.Dir.c_str(), 0755), 0);
  writeFile(opts_.Dir + "/old", "x");

  opts_.Strategy = "none";
  ASSERT_TRUE(Prepare(rt::Scope(), opts_).ok());
  // "none" leaves existing content alone.
  EXPECT_TRUE(pathExists(opts_.Dir + "/old"));
  // Two levels that do not exist yet: "none" still has to create the directory with its parents.
  opts_.Dir += "/new/deeper";
  ASSERT_TRUE(Prepare(rt::Scope(), opts_).ok());
  EXPECT_TRUE(pathExists(opts_.Dir));
  opts_.Dir = root_ + "/build";

  opts_.Strategy = "empty";
  ASSERT_TRUE(Prepare(rt::Scope(), opts_).ok());
  EXPECT_TRUE(pathExists(opts_.Dir));
  EXPECT_FALSE(pathExists(opts_.Dir + "/old"));
  // The nested directory from the step above must be gone too, so the removal reaches below the
  // first level.
  EXPECT_FALSE(pathExists(opts_.Dir + "/new"));

  EXPECT_EQ(log_.data(),
            "Skipping Git repository setup (GIT_STRATEGY: none)\n"
            "Skipping Git repository setup (GIT_STRATEGY: none)\n"
            "Skipping Git checkout and emptying the project directory (GIT_STRATEGY: empty)\n");
  // Has to stand before the fetch at the end of this test, which does call git and creates the
  // record.
  EXPECT_FALSE(pathExists(root_ + "/calls"));

  // An empty strategy is not a default, and "Fetch" shows that case matters.
  for (const char* bad : {"", "pull", "Fetch"}) {
    opts_.Strategy = bad;
    EXPECT_EQ(Prepare(rt::Scope(), opts_).Message(),
              fmt::format("unsupported git strategy \"{}\"", bad));
  }
  opts_.Strategy = "fetch";
  opts_.SubmoduleStrategy = "deep";
  // The whole fetch succeeds first; the strategy is rejected in the last step, and the message
  // comes without any git command in it.
  EXPECT_EQ(Prepare(rt::Scope(), opts_).Message(), "unsupported submodule strategy \"deep\"");
}

TEST_F(FakeGitTest, CloneStartsFromAnEmptyDirectory) {
  ASSERT_EQ(::mkdir(opts_.Dir.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((opts_.Dir + "/.git").c_str(), 0755), 0);
  writeFile(opts_.Dir + "/old", "x");
  opts_.Strategy = "clone";
  ASSERT_TRUE(Prepare(rt::Scope(), opts_).ok());
  EXPECT_FALSE(pathExists(opts_.Dir + "/old"));
  // The old .git was removed before the fetch began, so no rev-parse comes before init and the log
  // does not speak of reuse.
  EXPECT_TRUE(calls().starts_with("init|"));
  EXPECT_TRUE(log_.data().starts_with("Fetching changes...\n"));
}

TEST_F(FakeGitTest, NoLogWriterSilencesEverything) {
  opts_.Log = nullptr;
  // Writes to both stdout and stderr on each call, so both streams are tried without a writer.
  fakeGit("echo noisy; echo noisier >&2\n");
  EXPECT_TRUE(Prepare(rt::Scope(), opts_).ok());
}

// The scope ends while git runs: the command and what it started are killed, and Prepare gives
// the scope's error rather than an exit code.
TEST_F(FakeGitTest, CancelKillsTheCommandGroup) {
  // The script stores the background process id before its own, so once fg.pid has content, bg.pid
  // can be read too. Both sleeps far outlast the test unless they are killed.
  fakeGit("[ \"$1\" = fetch ] && { sleep 1000 & echo $! > " + root_ + "/bg.pid; echo $$ > " +
          root_ + "/fg.pid; sleep 1000; }\n");
  rt::Scope scope = rt::Scope().Child();
  std::thread canceller([&] {
    // The shell creates the file before echo fills it, so existence alone is not enough.
    while (!pathExists(root_ + "/fg.pid") || readFile(root_ + "/fg.pid").empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    scope.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  rt::Error err = Prepare(scope, opts_);
  // Joined before the first check, because the thread uses this function's locals and must have
  // ended before they go.
  canceller.join();
  EXPECT_TRUE(rt::Is(err, rt::ErrCanceled)) << err.Message();
  // The scope's own error comes back bare, so callers can tell a cancelled job from a failed git.
  EXPECT_EQ(rt::As<CommandError>(err), nullptr);
  // Far below the 1000 seconds of the sleeps, so passing means that Prepare did not wait for them.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  pid_t bg = std::stoi(readFile(root_ + "/bg.pid"));
  // The background sleep was killed with the group; it may still be a zombie for a moment
  // until init reaps it, so look at its state rather than its existence.
  bool gone = false;
  // Waits for 500 times 10 ms at most, about 5 seconds.
  for (int i = 0; i < 500 && !gone; ++i) {
    std::string stat = readFile("/proc/" + std::to_string(bg) + "/stat");
    // An empty text means that the process has no /proc entry any more. Otherwise the state letter
    // follows the name in parentheses, and Z marks a zombie.
    gone = stat.empty() || stat.find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

TEST_F(FakeGitTest, ListTrackedWithoutRepositoryOrWithFailingGit) {
  ASSERT_EQ(::mkdir(opts_.Dir.c_str(), 0755), 0);
  EXPECT_FALSE(ListTracked(rt::Scope(), opts_.GitBinary, opts_.Dir).Available);
  EXPECT_FALSE(pathExists(root_ + "/calls"));  // git was not asked

  ASSERT_EQ(::mkdir((opts_.Dir + "/.git").c_str(), 0755), 0);
  // Prints a well-formed record and then fails: output of a failed git must not be taken for a
  // listing. The shell's printf turns the escapes into a real tab and NUL.
  fakeGit("printf '100644 e69 0\\ta.txt\\0'; exit 1\n");
  EXPECT_FALSE(ListTracked(rt::Scope(), opts_.GitBinary, opts_.Dir).Available);
  // One line in the record confirms that the first call, made without .git, ran nothing.
  EXPECT_EQ(calls(), "ls-files|-z|--stage|\n");

  // Text on stderr must neither mix with the records nor make the listing fail.
  fakeGit("printf '100644 e69 0\\ta.txt\\0'; echo noise >&2\n");
  archive::TrackedSet set = ListTracked(rt::Scope(), opts_.GitBinary, opts_.Dir);
  EXPECT_TRUE(set.Available);
  EXPECT_TRUE(set.IsTracked("a.txt"));
}

class FailingWriter : public rt::Writer {
 public:
  rt::Error Write(std::string_view) override { return err; }
  // Public so that a test can check that this very error is found in the chain Prepare returns.
  rt::Error err{"write trace buffer: no space left on device"};
};

TEST_F(FakeGitTest, JobLogFailureFailsTheCommandThatWrote) {
  FailingWriter log;
  opts_.Log = &log;
  // The fetch itself exits with 0; its line of output is what makes the writer fail.
  fakeGit("[ \"$1\" = fetch ] && echo 'From https://ci.example/group/project'\n");
  rt::Error err = Prepare(rt::Scope(), opts_);
  EXPECT_EQ(err.Message(), "git fetch failed: write trace buffer: no space left on device");
  EXPECT_TRUE(rt::Is(err, log.err));
  ASSERT_NE(rt::As<CommandError>(err), nullptr);
  // The failure did not come from git's exit code, so there is none to report, and the message
  // takes the form with the cause.
  EXPECT_EQ(rt::As<CommandError>(err)->ExitCode, -1);
}

// A command that exits while something it started still holds its output: the wait for the
// output is bounded (10 s), the leftover is killed, and the command's own result stands.
TEST_F(FakeGitTest, LeftoverHoldingTheOutputIsKilledAfterTheGrace) {
  // The script exits at once, but its background sleep has inherited the output and keeps it open.
  // The test therefore takes about as long as the grace period.
  fakeGit("[ \"$1\" = fetch ] && { sleep 1000 & echo $! > " + root_ + "/bg.pid; }\n");
  EXPECT_TRUE(Prepare(rt::Scope(), opts_).ok());
  // The checkout shows that the fetch counted as a success and the later steps ran.
  EXPECT_THAT(calls(), HasSubstr("checkout|"));
  pid_t bg = std::stoi(readFile(root_ + "/bg.pid"));
  // Looked at once, without the polling used in the cancel test: the leftover must already be dead
  // when Prepare returns.
  std::string stat = readFile("/proc/" + std::to_string(bg) + "/stat");
  EXPECT_TRUE(stat.empty() || stat.find(") Z") != std::string::npos) << stat;
}

}  // namespace
}  // namespace brelmoth::gitsrc
