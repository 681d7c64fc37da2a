// The transfer stages (sources, caches, dependencies, artifacts, release) driven through the job
// runner with the host-shell executor, a fake coordinator on 127.0.0.1 and a real git server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "internal/api/client.h"
#include "internal/archive/test_zip_writer.h"
#include "internal/executor/shell/shell.h"
#include "internal/job/fakes_for_test.h"
#include "internal/job/job.h"
#include "internal/job/run.h"
#include "internal/rt/crypto.h"
#include "internal/rt/tempfile.h"
#include "internal/testing/fake_coordinator.h"
#include "internal/testing/git_server.h"

// A namespace of its own: the test program is a unity build, and other tests here give their
// helpers the same names.
namespace brelmoth::job::stages_test {
namespace {

using namespace std::chrono_literals;
using archive::testing::BuildZip;
using archive::testing::FixtureFile;
using brelmoth::testing::FakeCoordinator;
using brelmoth::testing::RecordedRequest;
using brelmoth::testing::Reply;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kRunnerToken = "bcrt_abcd1234" + std::string(35, 'x');
const std::string kJobToken = "bcjt_" + std::string(43, 'j');
// The 42 must equal the ID set in payload(), or the fake coordinator's routes will not match the
// job's requests.
const std::string kJobs = "/v1/code/runner/jobs/42";

// The shell executor with its walks counted: the stages must walk once however many archives.
class CountingExecutor : public executor::Executor {
 public:
  // The counter and the leftover list are shared pointers because the runner owns this executor,
  // while the test reads both after the run has ended.
  CountingExecutor(std::unique_ptr<executor::Executor> inner, std::string work,
                   std::shared_ptr<std::atomic<int>> n, std::shared_ptr<std::string> leftovers)
      : inner_(std::move(inner)),
        work_(std::move(work)),
        walks_(std::move(n)),
        leftovers_(std::move(leftovers)) {}
  // Runs after every stage: what the stages left in the job's work directory shows here.
  rt::Error Cleanup(const rt::Scope& s) override {
    // Looks at the direct entries of the work directory, before the inner Cleanup runs, so nothing
    // that call removes can hide a leftover file. The iterator throws if the directory does not
    // exist.
    for (const auto& e : std::filesystem::directory_iterator(work_)) {
      const std::string name = e.path().filename().string();
      // The two prefixes cover temporary downloads and temporary archives; other entries are of no
      // interest here.
      if (name.starts_with("download-") || name.starts_with("brelmoth-archive-")) {
        *leftovers_ += name + "\n";
      }
    }
    return inner_->Cleanup(s);
  }
  rt::Error Extract(const rt::Scope& s, const std::string& p,
                    const executor::WarnFunc& w) override {
    return inner_->Extract(s, p, w);
  }
  rt::Error ImportSources(const rt::Scope& s) override { return inner_->ImportSources(s); }
  std::string Name() const override { return inner_->Name(); }
  rt::Error Prepare(const rt::Scope& s) override { return inner_->Prepare(s); }
  rt::Result<std::string> ReadFile(const rt::Scope& s, std::string_view n, int64_t l) override {
    return inner_->ReadFile(s, n, l);
  }
  rt::Result<int> Run(const rt::Scope& s, const executor::Command& c) override {
    return inner_->Run(s, c);
  }
  std::string SourcesDir() const override { return inner_->SourcesDir(); }
  archive::TrackedSet Tracked(const rt::Scope& s) override { return inner_->Tracked(s); }
  rt::Error Walk(const rt::Scope& s, const executor::DescendFunc& d,
                 const archive::WalkFunc& v) override {
    // Counted before the call, so a walk that fails counts as well. FailedWalkAbortsEveryArchive
    // relies on this when it expects two.
    ++*walks_;
    return inner_->Walk(s, d, v);
  }
  rt::Error WriteFiles(const rt::Scope& s, std::span<const executor::File> f) override {
    return inner_->WriteFiles(s, f);
  }

 private:
  std::unique_ptr<executor::Executor> inner_;
  std::string work_;
  std::shared_ptr<std::atomic<int>> walks_;
  std::shared_ptr<std::string> leftovers_;
};

// Gives each test a runner with its own temporary directory, an in-process coordinator and a
// recording uploader. A test adjusts settings_ or a payload, calls run() and then inspects the
// result, the log, the recorded requests and the two counters shared with CountingExecutor.
class StagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Builds and work directories both lie below this one, so removing it in TearDown clears away
    // what the jobs wrote.
    dir_ = *rt::MkdirTemp(::testing::TempDir(), "job-stages-test-");
    settings_.Runner.Name = "box";
    settings_.Runner.Executor = "shell";
    settings_.Runner.Shell = "bash";
    settings_.Runner.BuildsDir = dir_ + "/builds";
    settings_.Runner.WorkDir = dir_ + "/work";
    settings_.Runner.ResolvedToken = kRunnerToken;
    settings_.SystemID = "s_0123456789ab";
    settings_.Version = "1.2.3";
    settings_.Revision = "abc123";
    settings_.Hostname = "host-1";
    settings_.API = std::shared_ptr<api::Client>(
        std::move(*api::Client::New({.URL = fake_.URL(), .Token = kRunnerToken})));
    // Called by the runner once the job has been built, which is the moment the project directory
    // is known; it is kept for tests that expect the path in a log line. The lambda captures this,
    // so it must not outlive the fixture.
    settings_.NewExecutor =
        [this](const executor::Job& job) -> rt::Result<std::unique_ptr<executor::Executor>> {
      project_dir_ = job.ProjectDir;
      return std::unique_ptr<executor::Executor>(std::make_unique<CountingExecutor>(
          executor::shell::New(job), job.HostWorkDir, walks_, leftovers_));
    };
    // The factory is tied to the record up_ points to now. A test that runs several jobs has to
    // replace up_ and then set NewUploader again, or the logs will run together.
    settings_.NewUploader = testing::FakeUploaderFactory(up_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The smallest job the tests start from: no sources to fetch, one script step and generous
  // limits. The default command succeeds at once, so tests about other stages need no script of
  // their own.
  static api::JobPayload payload(std::vector<std::string> script = {"true"}) {
    api::JobPayload p;
    p.ID = 42;
    p.Token = kJobToken;
    p.JobInfo.Name = "build-job";
    p.JobInfo.Stage = "build";
    p.JobInfo.ProjectPath = "group/app";
    p.GitInfo.Strategy = "none";
    p.GitInfo.SubmoduleStrategy = "none";
    p.RunnerInfo.TimeoutSeconds = 3600;
    p.Lease.HeartbeatIntervalSeconds = 30;
    // The trace may hold 1 MiB in total, sent in chunks of at most 64 KiB.
    p.Trace = {.MaxBytes = 1 << 20, .MaxChunkBytes = 1 << 16, .UpdateIntervalSeconds = 30};
    p.Steps.push_back(api::Step{.Name = "script",
                                .Script = std::move(script),
                                .TimeoutSeconds = 3600,
                                .When = "on_success"});
    return p;
  }
  static void setVar(api::JobPayload& p, std::string key, std::string value) {
    p.Variables.push_back(api::Variable{.Key = std::move(key), .Value = std::move(value)});
  }

  // The Runner is a temporary of this expression, so whatever a test checks afterwards has to be
  // in the Result or in the fixture's shared records.
  Result run(api::JobPayload p) { return Runner::New(std::move(p), settings_)->Run(rt::Scope()); }
  // Reads through up_, so after a test swaps in a new record this returns the log of the latest
  // run.
  const std::string& log() const { return up_->log; }
  std::string url(std::string_view path) const { return fake_.URL() + std::string(path); }
  // What is left in the job work directories once a step has run: a listing, one name a line.
  static std::string listWork(const std::string& work) {
    // Meant as a line of the job's script: with no action given, find prints the paths that match
    // either name, and they land in the job log where the test can look for them.
    return "find " + work + "/jobs -name 'download-*' -o -name 'brelmoth-archive-*'";
  }

  std::string dir_;
  FakeCoordinator fake_;  // outlives the client's connections to it
  Settings settings_;
  std::string project_dir_;
  // Not reset between runs, so the number adds up over all jobs of one test. The same holds for
  // leftovers_.
  std::shared_ptr<std::atomic<int>> walks_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::string> leftovers_ = std::make_shared<std::string>();
  std::shared_ptr<testing::UploaderRecord> up_ = std::make_shared<testing::UploaderRecord>();
};

// --- get_sources -------------------------------------------------------------------------------

TEST_F(StagesTest, FirstJobOfAProjectFetchesWithRetriesAndHookScripts) {
  // One directory is the root that the git server publishes, the other a working copy used just to
  // create the first commit.
  const std::string repos = dir_ + "/repos", work = dir_ + "/seed";
  std::filesystem::create_directories(repos + "/group");
  std::filesystem::create_directories(work);
  // The bare repository sits at group/app.git below the served root, so the path in the URL given
  // to the job resolves to it.
  brelmoth::testing::Git(repos + "/group", {"init", "--quiet", "--bare", "app.git"});
  brelmoth::testing::Git(work, {"init", "--quiet", "-b", "main"});
  std::ofstream(work + "/README") << "hello from git\n";
  brelmoth::testing::Git(work, {"add", "README"});
  brelmoth::testing::Git(work, {"commit", "--quiet", "-m", "first"});
  brelmoth::testing::Git(work, {"push", "--quiet", repos + "/group/app.git", "main"});
  std::string sha = brelmoth::testing::Git(work, {"rev-parse", "HEAD"});
  // rev-parse ends its output with a newline, which must not end up in Sha. For "abc\n" the last
  // other character is at 2, and erasing from 3 leaves "abc".
  sha.erase(sha.find_last_not_of("\n") + 1);
  // The server gets the same user and password that the payload's credential carries below. The
  // password also serves as the text that must not show up in the log.
  brelmoth::testing::GitServer server(repos, "ci", "s3cret-pass");

  // git itself, except that the first two fetches fail.
  const std::string wrapper = dir_ + "/git-flaky";
  // Every git call is a new process, so the count lives in a file. The fetches read 0, 1 and 2:
  // the first two are below 2 and exit with 128, the third reaches the real git. Calls whose first
  // argument is not fetch pass straight through.
  std::ofstream(wrapper) << "#!/bin/sh\n"
                         << "if [ \"$1\" = fetch ]; then\n"
                         << "  n=$(cat " << dir_ << "/count 2>/dev/null || echo 0)\n"
                         << "  echo $((n + 1)) > " << dir_ << "/count\n"
                         << "  [ \"$n\" -lt 2 ] && { echo 'fetch refused' >&2; exit 128; }\n"
                         << "fi\n"
                         << "exec git \"$@\"\n";
  // A file written through a stream is not executable, and the runner starts this one as its git
  // binary.
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  settings_.Runner.GitBinary = wrapper;
  // Prints the last part of the working directory, which shows that the hook runs inside the
  // project directory "app".
  settings_.Runner.PreGetSourcesScript = "echo pre in $(basename \"$PWD\")";
  // The file exists only after the checkout, so its text in the log proves that this hook runs
  // after the sources have arrived.
  settings_.Runner.PostGetSourcesScript = "cat README";

  api::JobPayload p = payload({"test -f README"});
  p.GitInfo = api::GitInfo{.RepoURL = server.URL("group/app.git"),
                           .Ref = "main",
                           .RefType = "branch",
                           .Sha = sha,
                           .Refspecs = {"+refs/heads/main:refs/remotes/origin/main"},
                           .Strategy = "fetch",
                           .SubmoduleStrategy = "none",
                           .LFS = true};  // git-lfs is absent here: skipped
  p.Credentials.push_back(api::Credential{
      .Type = "git", .URL = server.URL(""), .Username = "ci", .Password = "s3cret-pass"});
  // Two refused fetches and one that works need exactly three attempts; with 2 the job would fail.
  setVar(p, "GET_SOURCES_ATTEMPTS", "3");

  Result r = run(p);
  EXPECT_EQ(r.State, "success") << log();
  EXPECT_THAT(log(), HasSubstr("pre in app\n"));
  EXPECT_THAT(log(), HasSubstr("WARNING: Retrying getting sources (attempt 2 of 3)"));
  EXPECT_THAT(log(), HasSubstr("WARNING: Retrying getting sources (attempt 3 of 3)"));
  // The third attempt succeeded, so no further one may be announced.
  EXPECT_THAT(log(), Not(HasSubstr("attempt 4")));
  EXPECT_THAT(log(), HasSubstr("hello from git\n"));
  EXPECT_THAT(log(), Not(HasSubstr("s3cret-pass")));
}

TEST_F(StagesTest, FailingPreGetSourcesScriptFailsWithItsExitCode) {
  // The payload's git strategy is "none", yet the hook still runs and its failure still ends the
  // job.
  settings_.Runner.PreGetSourcesScript = "exit 3";
  Result r = run(payload());
  EXPECT_EQ(r.State, "failed");
  EXPECT_EQ(r.FailureReason, "script_failure");
  // The script's own code has to pass through ScriptError and sources() into the result without
  // change.
  EXPECT_EQ(r.ExitCode, 3);
  EXPECT_THAT(log(), HasSubstr("pre_get_sources_script failed with exit code 3"));
}

// Calls getSourcesScriptError directly, so the timeout row needs no script that really runs into
// its limit.
TEST(GetSourcesScriptErrorTest, ATimedOutScriptFailsAsAScriptWithExitCodeMinusOne) {
  const rt::Error broken("could not start");
  struct Case {
    ScriptResult result;
    std::optional<int> code;  // of the ScriptError; nullopt: no ScriptError
    std::string text;
  };
  // The rows are a timeout, a plain exit code, a script that could not run and a success. The
  // third keeps its own message and carries no ScriptError, so sources() does not report it as a
  // script failure; the fourth yields an empty error.
  const Case cases[] = {
      {{.exitCode = -1, .timedOut = true}, -1, "pre_get_sources_script failed with exit code -1"},
      {{.exitCode = 3}, 3, "pre_get_sources_script failed with exit code 3"},
      {{.exitCode = -1, .err = broken}, std::nullopt, "could not start"},
      {{.exitCode = 0}, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    rt::Error err = getSourcesScriptError("pre_get_sources_script", c.result);
    EXPECT_EQ(err.Message(), c.text);
    const auto* script = rt::As<ScriptError>(err);
    // Turns a missing ScriptError into nullopt, so that "no script error" and "a script error with
    // code -1" compare as different.
    EXPECT_EQ(script ? std::optional<int>(script->code) : std::nullopt, c.code) << c.text;
  }
}

// --- restore_cache -----------------------------------------------------------------------------

TEST_F(StagesTest, RestoreCacheTriesKeysInOrderUntilOneIsExtracted) {
  // The archives hold different files, so the script's cat fails unless both caches were really
  // extracted.
  const std::string zip1 = BuildZip({FixtureFile("one.txt", "from k2\n")});
  const std::string zip2 = BuildZip({FixtureFile("two.txt", "from c2\n")});
  // A 404 is an ordinary miss: it moves on to the next key with a plain line, not a warning.
  fake_.SetDefault("GET", "/cache/k1", Reply::Status(404));
  fake_.SetDefault("GET", "/cache/k2", Reply{.status = 200, .body = zip1});
  // k3 would work too, but k2 comes first. Any request for k3 would mean that the search went on
  // after a hit.
  fake_.SetDefault("GET", "/cache/k3", Reply{.status = 200, .body = zip1});
  // Retried after the back-off's first delay, not after the server's Retry-After.
  fake_.Push("GET", "/cache/c1", Reply::Status(503).WithHeader("Retry-After", "120"));
  fake_.SetDefault("GET", "/cache/c1", Reply{.status = 200, .body = zip2});
  // Both keys of cache d fail, one in the download and one in the extraction. Neither may fail the
  // job, because a cache that cannot be restored only costs a warning.
  fake_.SetDefault("GET", "/cache/d1", Reply::Status(500));
  fake_.SetDefault("GET", "/cache/d2", Reply{.status = 200, .body = "not a zip"});

  api::JobPayload p = payload({"cat one.txt two.txt"});
  // Allows one retry, which c1 needs after its 503.
  setVar(p, "RESTORE_CACHE_ATTEMPTS", "2");
  // Next to caches that are restored, a push-only cache still gets a line saying it was left out;
  // alone it would not even open the section.
  p.Cache.push_back(api::Cache{.Key = "pushed",
                               .Downloads = {{"pushed", url("/cache/pushed")}},
                               .Policy = "push",
                               .MaxSizeBytes = 1 << 20});
  p.Cache.push_back(api::Cache{
      .Key = "a",
      .Downloads = {{"k1", url("/cache/k1")}, {"k2", url("/cache/k2")}, {"k3", url("/cache/k3")}},
      .Policy = "pull-push",
      .MaxSizeBytes = 1 << 20});
  p.Cache.push_back(api::Cache{.Key = "c",
                               .Downloads = {{"c1", url("/cache/c1")}},
                               .Policy = "pull",
                               .MaxSizeBytes = 1 << 20});
  p.Cache.push_back(api::Cache{.Key = "d",
                               .Downloads = {{"d1", url("/cache/d1")}, {"d2", url("/cache/d2")}},
                               .Policy = "pull",
                               .MaxSizeBytes = 1 << 20});

  const auto start = std::chrono::steady_clock::now();
  Result r = run(p);
  // The bound lies well below the 120 seconds of the Retry-After header, so a run that waited for
  // the header would fail here without making the test depend on exact delays.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  EXPECT_EQ(r.State, "success") << log();
  EXPECT_THAT(log(), HasSubstr("Not downloading cache pushed due to policy\n"));
  // One string across several lines pins the order too: the miss on k1 comes right before the
  // check of k2, with nothing in between.
  EXPECT_THAT(log(), HasSubstr("\x1b[32;1mChecking cache for k1...\x1b[0;m\nNo cache found for k1\n"
                               "\x1b[32;1mChecking cache for k2...\x1b[0;m\n"
                               "\x1b[32;1mSuccessfully extracted cache k2\x1b[0;m\n"));
  EXPECT_THAT(log(), Not(HasSubstr("k3")));
  EXPECT_EQ(fake_.RequestsTo("GET", "/cache/k3").size(), 0u);
  EXPECT_EQ(fake_.RequestsTo("GET", "/cache/c1").size(), 2u);
  EXPECT_THAT(log(), HasSubstr("Successfully extracted cache c1"));
  EXPECT_THAT(log(), HasSubstr("WARNING: Failed to download cache d1: GET /cache/d1: 500"));
  EXPECT_EQ(fake_.RequestsTo("GET", "/cache/d1").size(), 1u);  // 500 is not retried
  EXPECT_THAT(log(), HasSubstr("WARNING: Failed to extract cache d2: "));
  // The script prints both files in this order, so the files from two separate caches were in
  // place before it started.
  EXPECT_THAT(log(), HasSubstr("from k2\nfrom c2\n"));
  const auto k2 = fake_.RequestsTo("GET", "/cache/k2");
  ASSERT_EQ(k2.size(), 1u);
  // Cache downloads identify themselves with the job's token, not with the runner's.
  EXPECT_EQ(k2[0].Header("Job-Token"), kJobToken);
}

TEST_F(StagesTest, OnlyPushedCachesHaveNoRestoreSection) {
  api::JobPayload p = payload();
  p.Cache.push_back(api::Cache{.Key = "pushed",
                               .Downloads = {{"pushed", url("/cache/pushed")}},
                               .Policy = "push",
                               .MaxSizeBytes = 1 << 20});
  Result r = run(p);
  EXPECT_EQ(r.State, "success");
  // With nothing to restore, restoreInputs skips the stage as a whole, and with it the line about
  // the policy.
  EXPECT_THAT(log(), Not(HasSubstr("restore_cache")));
  EXPECT_THAT(log(), Not(HasSubstr("Not downloading")));
}

// --- download_artifacts ------------------------------------------------------------------------

TEST_F(StagesTest, DependenciesAreCheckedExtractedAndLeaveNoDownloadBehind) {
  const std::string zip1 = BuildZip({FixtureFile("dep1/out.txt", "one\n")});
  const std::string zip2 = BuildZip({FixtureFile("dep2/out.txt", "two\n")});
  fake_.SetDefault("GET", "/artifacts/1", Reply{.status = 200, .body = zip1});
  fake_.SetDefault("GET", "/artifacts/2",
                   Reply{.status = 200, .body = zip2}.WithHeader("X-Vorlank-Object-SHA256",
                                                                 rt::Sha256Hex(zip2)));
  // The second command runs after the download stage and lists the job work directories, so
  // leftovers show while the job is still going; leftovers_ checks once more at cleanup.
  api::JobPayload p = payload({"cat dep1/out.txt dep2/out.txt", listWork(dir_ + "/work")});
  // Size and digest both describe the real archive, so this dependency passes both checks.
  p.Dependencies.push_back(api::Dependency{.ID = 1,
                                           .Name = "compile",
                                           .ArtifactsFile = {.Filename = "a.zip",
                                                             .Size = int64_t(zip1.size()),
                                                             .Sha256 = rt::Sha256Hex(zip1)},
                                           .DownloadURL = url("/artifacts/1")});
  // Size 0: no cap and no size check, but the digest still counts.
  p.Dependencies.push_back(api::Dependency{
      .ID = 2,
      .Name = "lint",
      .ArtifactsFile = {.Filename = "b.zip", .Size = 0, .Sha256 = rt::Sha256Hex(zip2)},
      .DownloadURL = url("/artifacts/2")});

  Result r = run(p);
  EXPECT_EQ(r.State, "success") << log();
  EXPECT_THAT(log(), HasSubstr("\x1b[32;1mDownloading artifacts for compile (1)...\x1b[0;m\n"
                               "Downloaded and extracted the artifacts of compile (1), " +
                               std::to_string(zip1.size()) + " bytes\n"));
  // The number is the declared size, not the count of bytes received: lint declares 0, although
  // its archive is not empty.
  EXPECT_THAT(log(), HasSubstr("Downloaded and extracted the artifacts of lint (2), 0 bytes\n"));
  EXPECT_THAT(log(), HasSubstr("one\ntwo\n"));
  // The leading slash matches a path printed by find, but not the quoted 'download-*' pattern in
  // the command itself.
  EXPECT_THAT(log(), Not(HasSubstr("/download-")));
  EXPECT_EQ(*leftovers_, "");
}

TEST_F(StagesTest, DependencyFailuresGiveTheirReasons) {
  const std::string zip = BuildZip({FixtureFile("x.txt", "x\n")});
  const std::string sum = rt::Sha256Hex(zip);
  // Each row gives the coordinator's answer, the size and digest the payload declares, and the
  // failure expected from them. With two attempts allowed, requests shows which failures are tried
  // again: digest mismatches are, while an oversized download, a 403, a 500 and a broken archive
  // are not.
  struct Case {
    std::string name;
    Reply reply;
    int64_t size;
    std::string sha256;
    std::string reason, message, line;
    size_t requests;
  } cases[] = {
      {"wrong digest, tried twice", Reply{.status = 200, .body = zip}, 0, std::string(64, 'a'),
       "data_integrity_failure", "downloaded artifacts failed the integrity check",
       "failed: integrity check failed: size " + std::to_string(zip.size()) + " sha256 " + sum, 2},
      {"server digest differs",
       Reply{.status = 200, .body = zip}.WithHeader("X-Vorlank-Object-SHA256",
                                                    std::string(64, 'b')),
       0, sum, "data_integrity_failure", "downloaded artifacts failed the integrity check",
       "integrity check failed", 2},
      {"over the size cap", Reply{.status = 200, .body = zip}, 10, sum, "data_integrity_failure",
       "downloaded artifacts failed the integrity check", "download exceeds the size limit", 1},
      {"forbidden, not retried", Reply::Status(403), 0, sum, "missing_dependency_failure",
       "the artifacts of dep are not available", "failed: GET /artifacts/1: 403", 1},
      {"server error", Reply::Status(500), 0, sum, "runner_system_failure",
       "downloading artifacts failed", "failed: GET /artifacts/1: 500", 1},
      {"not a zip", Reply{.status = 200, .body = "garbage"}, 7, rt::Sha256Hex("garbage"),
       "runner_system_failure", "extracting artifacts failed",
       "ERROR: Extracting artifacts of dep failed: ", 1},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests are counted per row, so those of the row before have to go.
    fake_.ClearRequests();
    fake_.SetDefault("GET", "/artifacts/1", c.reply);
    // A fresh record keeps one row's log out of the next; the factory has to be set again because
    // it holds on to the record it was given.
    up_ = std::make_shared<testing::UploaderRecord>();
    settings_.NewUploader = testing::FakeUploaderFactory(up_);
    api::JobPayload p = payload({"echo script ran"});
    setVar(p, "ARTIFACT_DOWNLOAD_ATTEMPTS", "2");
    p.Dependencies.push_back(
        api::Dependency{.ID = 1,
                        .Name = "dep",
                        .ArtifactsFile = {.Filename = "a.zip", .Size = c.size, .Sha256 = c.sha256},
                        .DownloadURL = url("/artifacts/1")});
    // Exists to prove that the stage stops at the first failure. No reply is set up for it, and
    // the check below expects no request for it.
    p.Dependencies.push_back(api::Dependency{.ID = 2,
                                             .Name = "later",
                                             .ArtifactsFile = {.Sha256 = sum},
                                             .DownloadURL = url("/artifacts/2")});
    Result r = run(p);
    EXPECT_EQ(r.State, "failed");
    EXPECT_EQ(r.FailureReason, c.reason);
    EXPECT_THAT(log(), HasSubstr(c.line));
    // The escape character that ends the coloured line follows directly, so the message must stop
    // there and have nothing added to it.
    EXPECT_THAT(log(), HasSubstr("ERROR: Job failed: " + c.message + "\x1b"));
    // A missing or damaged dependency has to stop the job before its own commands run.
    EXPECT_THAT(log(), Not(HasSubstr("script ran")));
    EXPECT_EQ(fake_.RequestsTo("GET", "/artifacts/1").size(), c.requests);
    EXPECT_TRUE(fake_.RequestsTo("GET", "/artifacts/2").empty());
    EXPECT_EQ(*leftovers_, "");
  }
}

// --- archive_cache -----------------------------------------------------------------------------

TEST_F(StagesTest, ArchiveCacheSkipsLimitsAndUploadsFromOneWalk) {
  fake_.SetDefault("PUT", "/cache-up/broken", Reply::Status(500));  // routes match in order
  // Catches the uploads not named by a route above; only the "broken" cache gets an error.
  fake_.SetDefault("PUT", "/cache-up/**", Reply::Json(201, R"({"key":"k"})"));
  // Random bytes hardly compress, so the archive of vendor/ stays near 20000 bytes. Only build/ is
  // added to git, which leaves untracked.txt and vendor/big.bin as untracked files.
  api::JobPayload p = payload({"mkdir -p build vendor", "echo out > build/out.txt",
                               "head -c 20000 /dev/urandom > vendor/big.bin",
                               "echo loose > untracked.txt", "git init -q . && git add build"});
  // Lets the "ok" cache name its path as "$DIR/", which must expand to build/.
  setVar(p, "DIR", "build");
  // Builds a cache that would be uploaded as it stands. The variants below change one property
  // each, so each skipped cache has a single cause.
  auto cache = [&](std::string key, std::vector<std::string> paths) {
    return api::Cache{.Key = key,
                      .Downloads = {{key, url("/cache/" + key)}},
                      .UploadURL = url("/cache-up/" + key),
                      .Policy = "push",
                      .Paths = std::move(paths),
                      .When = "on_success",
                      .MaxSizeBytes = 1 << 20};
  };
  api::Cache pulled = cache("pulled", {"build/"});
  pulled.Policy = "pull";
  api::Cache no_url = cache("no-url", {"build/"});
  // Without an upload address there is nowhere to send the cache, and the log gives the policy as
  // the reason, as for the pull-only one.
  no_url.UploadURL.reset();
  api::Cache on_failure = cache("on-failure", {"build/"});
  on_failure.When = "on_failure";
  api::Cache big = cache("big", {"vendor/"});
  // Far below the roughly 20000 bytes of vendor/big.bin, so the limit is certain to be passed.
  big.MaxSizeBytes = 1000;
  api::Cache ok = cache("ok", {"$DIR/"});
  // Adds files that git does not track to those matched by path. That makes three for this cache:
  // build/out.txt by its path, and untracked.txt and vendor/big.bin as untracked.
  ok.Untracked = true;
  api::Cache broken = cache("broken", {"build/"});
  p.Cache = {pulled, no_url, on_failure, cache("none", {"nothing/"}), big, ok, broken};

  Result r = run(p);
  EXPECT_EQ(r.State, "success") << log();
  // Seven caches were listed and several had to be archived, but the project tree was read once
  // for all of them.
  EXPECT_EQ(*walks_, 1);
  EXPECT_EQ(*leftovers_, "");
  EXPECT_THAT(log(), HasSubstr("Not uploading cache pulled due to policy\n"));
  EXPECT_THAT(log(), HasSubstr("Not uploading cache no-url due to policy\n"));
  EXPECT_THAT(log(), HasSubstr("Not uploading cache on-failure due to cache:when on_failure\n"));
  EXPECT_THAT(log(),
              HasSubstr("WARNING: cache none: no matching files; the cache is not uploaded"));
  EXPECT_THAT(log(),
              HasSubstr("WARNING: cache big is larger than 1000 bytes; the cache is not uploaded"));
  EXPECT_THAT(log(), HasSubstr("Created cache ok (3 files, "));
  EXPECT_THAT(log(), HasSubstr("\nUploaded cache ok\n"));
  EXPECT_THAT(log(),
              HasSubstr("WARNING: Uploading cache broken failed: PUT /cache-up/broken: 500"));
  // The failed upload must end in the warning alone, without the success line as well.
  EXPECT_THAT(log(), Not(HasSubstr("Uploaded cache broken")));

  const auto sent = fake_.RequestsTo("PUT", "/cache-up/ok");
  ASSERT_EQ(sent.size(), 1u);
  // The header has to be the digest of exactly the bytes that were sent.
  EXPECT_EQ(sent[0].Header("X-Vorlank-Content-SHA256"), rt::Sha256Hex(sent[0].body));
  EXPECT_EQ(sent[0].Header("Job-Token"), kJobToken);
  // A zip archive stores its file names uncompressed, so they can be searched for in the raw body.
  EXPECT_THAT(sent[0].body, HasSubstr("build/out.txt"));
  EXPECT_THAT(sent[0].body, HasSubstr("untracked.txt"));
  // The script ran git init inside the project, and the repository's own files must not be taken
  // for untracked ones.
  EXPECT_THAT(sent[0].body, Not(HasSubstr(".git/")));
  // A cache that is too large or matches nothing is dropped before any request is made.
  EXPECT_EQ(fake_.RequestsTo("PUT", "/cache-up/big").size(), 0u);
  EXPECT_EQ(fake_.RequestsTo("PUT", "/cache-up/none").size(), 0u);
}

TEST_F(StagesTest, FailedWalkAbortsEveryArchive) {
  // The script removes the project directory, so neither stage can walk it.
  api::JobPayload p = payload({"rm -rf \"$CI_PROJECT_DIR\""});
  p.Cache.push_back(api::Cache{.Key = "c1",
                               .Downloads = {{"c1", url("/cache/c1")}},
                               .UploadURL = url("/cache-up/c1"),
                               .Policy = "push",
                               .Paths = {"a/"},
                               .MaxSizeBytes = 1 << 20});
  // Passing an element of the same vector is allowed, even if push_back has to move the storage.
  p.Cache.push_back(p.Cache[0]);
  p.Cache[1].Key = "c2";
  // An archive and a report in another format are both listed, to show that the failed walk stops
  // either kind.
  p.Artifacts.push_back(api::Artifact{
      .Name = "bin", .Paths = {"a/"}, .ArtifactType = "archive", .ArtifactFormat = "zip"});
  p.Artifacts.push_back(api::Artifact{
      .Name = "junit", .Paths = {"r.xml"}, .ArtifactType = "junit", .ArtifactFormat = "gzip"});

  Result r = run(p);
  // The cache failure is only a warning; it is the artifact stage that turns the successful script
  // into a failed job.
  EXPECT_EQ(r.State, "failed");
  EXPECT_EQ(r.FailureReason, "script_failure");
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_THAT(log(), HasSubstr("WARNING: Creating the cache failed: "));
  EXPECT_THAT(log(), HasSubstr("ERROR: collecting artifacts failed: "));
  // One walk for the two caches and one for the two artifacts: neither stage tries again for its
  // second entry.
  EXPECT_EQ(*walks_, 2);
  EXPECT_EQ(*leftovers_, "");
  EXPECT_TRUE(fake_.RequestsTo("PUT", "/**").empty());
  // The walk comes before the coordinator is asked for permission, so a failed walk leaves no
  // authorize request behind.
  EXPECT_TRUE(fake_.RequestsTo("POST", kJobs + "/artifacts/authorize").empty());
}

// --- upload_artifacts --------------------------------------------------------------------------

TEST_F(StagesTest, ArtifactsAreUploadedAfterAnEarlierOneFails) {
  // Only the dotenv artifact gets a limit, of 1 byte; the other answers carry 0, which does not
  // hold their uploads back. The file .env holds "K=V" and a newline, 4 bytes, and so is refused.
  fake_.SetHandler("POST", kJobs + "/artifacts/authorize", [](const RecordedRequest& req) {
    const bool dotenv = req.body.find("\"dotenv\"") != std::string::npos;
    return Reply::Json(200, dotenv ? R"({"max_size_bytes":1})" : R"({"max_size_bytes":0})");
  });
  // The log line takes id, type and size from this answer, which is why it says size=11 whatever
  // the real archive weighs. The "201 Created" in that line does not come from the status here,
  // which is 200.
  fake_.SetDefault("PUT", kJobs + "/artifacts",
                   Reply::Json(200, R"({"id":"7","file_type":"archive","size":11})"));
  api::JobPayload p =
      payload({"mkdir -p out", "echo a > out/a.txt", "echo t > out/skip.tmp",
               "echo '<b/>' > report-b.xml", "echo '<a/>' > report-a.xml", "echo K=V > .env"});
  setVar(p, "APP", "app");
  // The variable name ends at the hyphen, so with APP set to "app" the file is sent as
  // app-bin.zip.
  p.Artifacts.push_back(api::Artifact{.Name = "$APP-bin",
                                      .Paths = {"out/"},
                                      .Exclude = {"out/*.tmp"},
                                      .When = "on_success",
                                      .ArtifactType = "archive",
                                      .ArtifactFormat = "zip",
                                      .ExpireIn = "1 week"});
  // Placed between two artifacts that work: its failure must fail the job but not stop the junit
  // report after it.
  p.Artifacts.push_back(api::Artifact{
      .Name = "env", .Paths = {".env"}, .ArtifactType = "dotenv", .ArtifactFormat = "raw"});
  p.Artifacts.push_back(api::Artifact{.Name = "junit",
                                      .Paths = {"report-*.xml"},
                                      .When = "always",
                                      .ArtifactType = "junit",
                                      .ArtifactFormat = "gzip"});
  // No file matches this path. That is worth a warning, not a failure.
  p.Artifacts.push_back(api::Artifact{
      .Name = "m", .Paths = {"missing.txt"}, .ArtifactType = "metrics", .ArtifactFormat = "raw"});
  // Artifacts are chosen by the state before the uploads begin. The script succeeded, so this one
  // is left out, even though the dotenv failure later makes the job a failed one.
  p.Artifacts.push_back(api::Artifact{.Name = "late",
                                      .Paths = {"out/"},
                                      .When = "on_failure",
                                      .ArtifactType = "trace",
                                      .ArtifactFormat = "raw"});

  Result r = run(p);
  EXPECT_EQ(r.State, "failed") << log();
  EXPECT_EQ(r.FailureReason, "script_failure");
  EXPECT_EQ(r.ExitCode, 1);
  // Archives, reports and raw files are all picked from a single pass over the project.
  EXPECT_EQ(*walks_, 1);
  EXPECT_EQ(*leftovers_, "");
  EXPECT_THAT(log(), HasSubstr("archive: found 1 matching artifact files and directories\n"
                               "\x1b[32;1mUploading artifacts as \"zip\" to coordinator... 201 "
                               "Created  id=7 file_type=archive size=11\x1b[0;m\n"));
  EXPECT_THAT(log(),
              HasSubstr("ERROR: dotenv artifact is too large: 4 bytes, the limit is 1 bytes"));
  // The path comes from the executor factory, which noted the job's project directory during this
  // run.
  EXPECT_THAT(log(), HasSubstr("WARNING: metrics: no matching files. Ensure that the artifact path "
                               "is relative to the working directory (" +
                               project_dir_ + ")"));
  EXPECT_THAT(log(), Not(HasSubstr("trace")));

  const auto uploads = fake_.RequestsTo("PUT", kJobs + "/artifacts");
  // The archive and the junit report were sent. The dotenv file was over its limit, the metrics
  // path matched nothing and the last artifact was not selected.
  ASSERT_EQ(uploads.size(), 2u);
  // Checks just the start of the value, so the test does not depend on how the space in "1 week"
  // is encoded.
  EXPECT_THAT(uploads[0].query, HasSubstr("expire_in=1"));
  EXPECT_THAT(uploads[0].query, HasSubstr("filename=app-bin.zip"));
  EXPECT_EQ(uploads[0].Header("X-Vorlank-Content-SHA256"), rt::Sha256Hex(uploads[0].body));
  EXPECT_THAT(uploads[0].body, HasSubstr("out/a.txt"));
  EXPECT_THAT(uploads[0].body, Not(HasSubstr("skip.tmp")));
  // An artifact without an expiry leaves the parameter out instead of sending it empty.
  EXPECT_THAT(uploads[1].query, Not(HasSubstr("expire_in")));
  EXPECT_THAT(uploads[1].query, HasSubstr("filename=junit.gz"));
  EXPECT_THAT(uploads[1].query, HasSubstr("artifact_format=gzip"));
}

TEST_F(StagesTest, ArtifactUploadRefusals) {
  // The coordinator can refuse in the authorize step or during the upload itself, and each refusal
  // has its own message. In the first row the upload answer would be a success, so the error can
  // only come from authorize.
  struct Case {
    std::string name;
    Reply authorize, upload;
    std::string error;
  } cases[] = {
      {"authorize 413",
       Reply::Json(413, R"({"code":"TOO_LARGE","message":"over the project limit"})"),
       Reply::Status(201), "ERROR: archive artifact is too large: "},
      {"upload 413", Reply::Json(200, "{}"), Reply::Status(413),
       "ERROR: archive artifact is too large for the server ("},
      {"upload 500", Reply::Json(200, "{}"), Reply::Status(500),
       "ERROR: uploading the archive artifact failed: PUT "},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Setting the default again replaces the answers of the row before.
    fake_.SetDefault("POST", kJobs + "/artifacts/authorize", c.authorize);
    fake_.SetDefault("PUT", kJobs + "/artifacts", c.upload);
    up_ = std::make_shared<testing::UploaderRecord>();
    settings_.NewUploader = testing::FakeUploaderFactory(up_);
    api::JobPayload p = payload({"echo a > a.txt"});
    p.Artifacts.push_back(api::Artifact{
        .Name = "bin", .Paths = {"a.txt"}, .ArtifactType = "archive", .ArtifactFormat = "zip"});
    Result r = run(p);
    // The script itself succeeded in each row, so this reason comes from the failed upload.
    EXPECT_EQ(r.FailureReason, "script_failure");
    EXPECT_THAT(log(), HasSubstr(c.error));
  }
  // Looks at the last row's log, since up_ now points to that record. Its error names the PUT
  // route, and the address of the coordinator must not be part of it.
  EXPECT_THAT(log(), Not(HasSubstr("http://")));
}

// --- step_release ------------------------------------------------------------------------------

TEST_F(StagesTest, ReleaseDescriptionAndAnswers) {
  // Lies next to the builds directory, not in it, so the project can reach it through a link only.
  const std::string outside = dir_ + "/outside.md";
  std::ofstream(outside) << "secret notes\n";
  // The rows cover where the description may come from and how the release can fail. A path to a
  // readable project file is replaced by the file's text; a missing file, a web address or a link
  // that leads out of the project is sent as the literal text. A 201 answer is logged as created,
  // a 200 as already existing.
  struct Case {
    std::string name, tag, description;
    Reply answer;
    std::string state, line, body;  // body: a part of the request; empty: no request
  } cases[] = {
      {"file read", "$TAG", "./CHANGES.md",
       Reply::Json(201, R"({"tag_name":"v1.0","released_at":"2026-12-17T08:00:00Z"})"), "success",
       "Release v1.0 created (released at 2026-12-17T08:00:00Z)",
       R"("description":"notes for v1\n")"},
      {"missing file", "$TAG", "./missing.md", Reply::Json(200, R"({"tag_name":"v1.0"})"),
       "success", "Release v1.0 already exists with the same content",
       R"("description":"./missing.md")"},
      {"web address", "$TAG", "https://example.com/CHANGES.md",
       Reply::Json(201, R"({"tag_name":"v1.0"})"), "success", "Creating release v1.0...",
       R"("description":"https://example.com/CHANGES.md")"},
      {"link out of the project", "$TAG", "outside.md", Reply::Json(201, R"({"tag_name":"v1.0"})"),
       "success", "Release v1.0 created", R"("description":"outside.md")"},
      {"too large", "$TAG", "big.md", Reply::Status(500), "failed",
       "ERROR: the release description file big.md is larger than 1 MiB", ""},
      {"unknown tag variable", "$NOPE", "x", Reply::Status(500), "failed",
       "ERROR: release: tag_name is empty after variable expansion", ""},
      {"coordinator refuses", "$TAG", "x",
       Reply::Json(422, R"({"code":"TAG_CONFLICT","message":"the tag points elsewhere"})"),
       "failed", "ERROR: creating release v1.0 failed: 422 TAG_CONFLICT: the tag points elsewhere",
       R"("tag_name":"v1.0")"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row expects either one request or none, so earlier ones must not be counted.
    fake_.ClearRequests();
    fake_.SetDefault("POST", kJobs + "/release", c.answer);
    up_ = std::make_shared<testing::UploaderRecord>();
    settings_.NewUploader = testing::FakeUploaderFactory(up_);
    // 1048577 bytes is 1024 * 1024 + 1, a single byte above the 1 MiB limit. The link is named
    // like an ordinary file of the project but points at the notes outside it.
    api::JobPayload p =
        payload({"echo 'notes for v1' > CHANGES.md", "head -c 1048577 /dev/zero > big.md",
                 "ln -sf " + outside + " outside.md"});
    // Sets TAG and leaves NOPE undefined, which the rows and the release name below depend on.
    setVar(p, "TAG", "v1.0");
    // Carries no commands: runSteps decides by p.Release whether the stage runs, and createRelease
    // does the work.
    p.Steps.push_back(api::Step{.Name = "release", .TimeoutSeconds = 3600, .When = "on_success"});
    // The name refers to an undefined variable and becomes empty. That is allowed for a name,
    // which is sent as null, but not for the tag, which fails the step.
    p.Release = api::Release{.TagName = c.tag, .Name = "$NOPE", .Description = c.description};
    Result r = run(p);
    EXPECT_EQ(r.State, c.state) << log();
    EXPECT_THAT(log(), HasSubstr(c.line));
    const auto sent = fake_.RequestsTo("POST", kJobs + "/release");
    // The oversized file and the empty tag are found before the coordinator is contacted. Their
    // 500 answer would otherwise show up as a different error.
    if (c.body.empty()) {
      EXPECT_TRUE(sent.empty());
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_THAT(sent[0].body, HasSubstr(c.body));
      EXPECT_THAT(sent[0].body, HasSubstr(R"("name":null)"));
      // Lists without entries are sent as empty arrays rather than left out.
      EXPECT_THAT(sent[0].body, HasSubstr(R"("milestones":[])"));
      EXPECT_THAT(sent[0].body, HasSubstr(R"("links":[])"));
      // The text of the linked file must not leave the machine, in whichever row the link is used.
      EXPECT_THAT(sent[0].body, Not(HasSubstr("secret notes")));
    }
    // Whatever went wrong, releaseStage reports the same reason and exit code.
    if (c.state == "failed") {
      EXPECT_EQ(r.FailureReason, "script_failure");
      EXPECT_EQ(r.ExitCode, 1);
    }
  }
}

TEST_F(StagesTest, ReleaseLinksAndMilestonesAreExpanded) {
  fake_.SetDefault("POST", kJobs + "/release", Reply::Json(201, R"({"tag_name":"v2"})"));
  // The default script is enough: the release stage only needs it to succeed.
  api::JobPayload p = payload();
  setVar(p, "V", "v2");
  p.Steps.push_back(api::Step{.Name = "release", .TimeoutSeconds = 3600, .When = "on_success"});
  // Variables appear in the tag, a milestone and three fields of a link, so a field that is not
  // expanded would show a literal $V in the request.
  p.Release = api::Release{
      .TagName = "$V",
      .Ref = "",
      .Milestones = {"m-$V"},
      .Assets = {.Links = {{.Name = "bin $V", .URL = "https://x/$V", .Filepath = "/bin/$V"}}}};
  Result r = run(p);
  EXPECT_EQ(r.State, "success") << log();
  const auto sent = fake_.RequestsTo("POST", kJobs + "/release");
  ASSERT_EQ(sent.size(), 1u);
  // An empty Ref is sent as null, not as an empty string.
  EXPECT_THAT(sent[0].body, HasSubstr(R"("ref":null)"));
  EXPECT_THAT(sent[0].body, HasSubstr(R"("milestones":["m-v2"])"));
  EXPECT_THAT(sent[0].body, HasSubstr(R"("name":"bin v2","url":"https://x/v2")"));
  // The payload sets no link type, so the request carries "other".
  EXPECT_THAT(sent[0].body, HasSubstr(R"("filepath":"/bin/v2","link_type":"other")"));
}

}  // namespace
}  // namespace brelmoth::job::stages_test
