/*
 * Tests the `run` and `run-single` commands, along with the start-up helpers for the configuration
 * lock, the log file and the system ID. The helpers are called directly. Process tests write a
 * configuration that points at the fake coordinator, start the program as a child, wait for a log
 * line or job update, then check exit code, log and recorded requests. Service tests call
 * cmdRunWith on a thread of the test program, so their signals go to the test program itself, and
 * the thread must be joined before its exit code and error stream are read.
 */
#include "cmd/brelmoth-code-runner/cmd_run.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cmd/brelmoth-code-runner/cli.h"
#include "cmd/brelmoth-code-runner/registration_shared.h"
#include "cmd/brelmoth-code-runner/runner_process_test_util.h"
#include "internal/rt/tempfile.h"
#include "internal/service/fake_dispatcher.h"
#include "internal/testing/fake_coordinator.h"
#include "internal/testing/fake_job.h"
#include "internal/testing/kube/fake_kube_server.h"

// A namespace of its own: the test program is a unity build, and other tests here give their
// helpers the same names.
namespace brelmoth::cli::cmd_run_test {
namespace {

using namespace std::chrono_literals;
using testing::FakeCoordinator;
using ::testing::HasSubstr;
using testing::Reply;

namespace fs = std::filesystem;
using testutil::eventually;
using testutil::readFile;
using testutil::RunnerProcess;

// The first eight characters after the prefix, `rrrrrrrr`, are what the sweep test below uses as
// this runner's label.
const std::string kRunnerToken = "bcrt_" + std::string(43, 'r');
const std::string kJobToken = "bcjt_" + std::string(43, 'j');

// Replaces the content of an existing file and keeps its mode. The stream closes at the end of the
// statement, so a process started next reads the full text.
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// SetUp creates only the directory; each test writes the configuration it needs, since several
// depend on a missing, changed or locked one.
class RunCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = *rt::MkdirTemp(::testing::TempDir(), "run-cmd-"); }
  void TearDown() override { fs::remove_all(dir_); }

  std::string writeConfig(const std::string& extra = "") {
    const std::string path = dir_ + "/config.toml";
    // `extra` stands before `[[runners]]` because TOML assigns the keys after that header to the
    // runner. Global settings such as `system_id` go in here, while text appended to the finished
    // file becomes part of the runner.
    writeFile(path, fmt::format(R"(concurrent = 2
check_interval = 1
log_format = "text"
{}
[[runners]]
name = "one"
url = "{}"
token = "{}"
executor = "shell"
shell = "bash"
builds_dir = "{}/builds"
work_dir = "{}/work"
)",
                                extra, fake_.URL(), kRunnerToken, dir_, dir_));
    ::chmod(path.c_str(), 0600);
    return path;
  }

  // The runner of writeConfig as a kubernetes runner of `cluster`, its token in dir_/token.
  std::string writeKubernetesConfig(const ::brelmoth::testing::kube::FakeKubeServer& cluster,
                                    const std::string& extra = "") {
    // Names the token file but doesn't write it: the caller has to put a token into `dir_/token`
    // before starting the runner.
    std::string config = writeConfig(extra);
    std::string text = readFile(config);
    // 18 is the length of `executor = "shell"`: 8 for the key, 3 for the equals sign with its
    // spaces and 7 for the quoted value. A change to that line in writeConfig has to be followed
    // here.
    text.replace(text.find("executor = \"shell\""), 18, "executor = \"kubernetes\"");
    // In TOML `[runners.kubernetes]` belongs to the last `[[runners]]` entry, so it has to come at
    // the end, after the runner's own keys.
    text += fmt::format(
        "[runners.kubernetes]\nhost = \"{}\"\nca_file = \"{}\"\n"
        "bearer_token_file = \"{}/token\"\ndefault_image = \"busybox\"\n",
        cluster.URL(), cluster.CAFile(), dir_);
    // Rewriting the existing file keeps the mode 0600 that writeConfig gave it.
    writeFile(config, text);
    return config;
  }

  std::string dir_;
  FakeCoordinator fake_;
};

// lockConfig returns a function that gives the lock back. The second attempt is refused even
// though the same process holds the lock, so the lock also separates two runs within one program.
TEST_F(RunCommandTest, ConfigLockIsExclusiveAndStays) {
  const std::string config = dir_ + "/config.toml";
  auto first = lockConfig(config);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  auto second = lockConfig(config);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), config + ".lock is locked by another process");
  (*first)();
  auto third = lockConfig(config);
  ASSERT_TRUE(third.has_value());
  (*third)();
  struct stat st {};
  // The lock file is still there after both releases, so its presence alone doesn't mean that a
  // runner is active.
  ASSERT_EQ(::stat((config + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Checks both sides of the limit: a file of exactly kLogFileRotateSize stays, and one byte more
// moves it to `.1`.
TEST_F(RunCommandTest, LogFileRotatesAboveSixtyFourMiB) {
  struct Case {
    int64_t size;
    bool moved;
  } cases[] = {{kLogFileRotateSize, false}, {kLogFileRotateSize + 1, true}};
  for (const auto& c : cases) {
    const std::string path = dir_ + "/logs/deeper/runner.log";
    fs::create_directories(dir_ + "/logs/deeper");
    // An older rotated file of five bytes is already present. It keeps its size when nothing
    // moves, which is the `5u` below, and is replaced when the log is rotated.
    writeFile(path + ".1", "older");
    writeFile(path, "");
    // Extending the file this way gives it the size without writing that much data.
    ASSERT_EQ(::truncate(path.c_str(), c.size), 0);
    auto fd = openLogFile(path);
    ASSERT_TRUE(fd.has_value()) << fd.error().Message();
    EXPECT_EQ(fs::file_size(path), c.moved ? 0u : static_cast<uintmax_t>(c.size));
    EXPECT_EQ(fs::file_size(path + ".1"), c.moved ? static_cast<uintmax_t>(c.size) : 5u);
    // Clears the folder so that the second case doesn't start with the files of the first.
    fs::remove_all(dir_ + "/logs");
  }
  // Neither folder exists yet, so openLogFile has to create the whole path, with modes that shut
  // out other users.
  const std::string fresh = dir_ + "/new/dir/runner.log";
  auto fd = openLogFile(fresh);
  ASSERT_TRUE(fd.has_value());
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const std::string folder : {"/new", "/new/dir"}) {  // each folder it made
    // The mask 07777 also covers the set-ID and sticky bits, so a folder with an extra bit would
    // fail the comparison.
    ASSERT_EQ(::stat((dir_ + folder).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }
  // `fresh` is a regular file by now, so no folder can be made in its place and the call has to
  // return an error.
  auto bad = openLogFile(fresh + "/under-a-file");
  EXPECT_FALSE(bad.has_value());
}

// Only folders that openLogFile creates get the mode 0700. Tightening one that already exists
// would lock other users out of a shared folder.
TEST_F(RunCommandTest, LogFileLeavesItsExistingFolderAsItIs) {
  // A shared folder like the system's temporary one: world-writable with the sticky bit.
  const std::string shared = dir_ + "/shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  // The mode given to mkdir is reduced by the process's umask; chmod sets the exact bits.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  auto fd = openLogFile(shared + "/runner.log");
  ASSERT_TRUE(fd.has_value()) << fd.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
}

TEST_F(RunCommandTest, SystemIdIsKeptBesideTheConfiguration) {
  config::Config cfg;
  cfg.Dir = dir_;
  // The first call finds no file, so it makes an ID and stores it with a newline. The later call
  // returns the same one, which keeps this machine recognizable across restarts.
  auto made = systemIDOf(cfg);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  EXPECT_THAT(*made, ::testing::MatchesRegex("s_[0-9a-f]{12}"));
  EXPECT_EQ(readFile(dir_ + "/.runner_system_id"), *made + "\n");
  EXPECT_EQ(*systemIDOf(cfg), *made);
  // A damaged file leads to an error and not to a new ID, under which leftovers labelled with the
  // old one would no longer be matched.
  writeFile(dir_ + "/.runner_system_id", "not valid!\n");
  auto bad = systemIDOf(cfg);
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(), HasSubstr("does not contain a valid system ID"));
  // An ID from the configuration takes precedence: the invalid file is still in place and yet the
  // call succeeds.
  cfg.SystemID = "fixed_id";
  EXPECT_EQ(*systemIDOf(cfg), "fixed_id");
}

// Four causes, each ending the program with 1. What differs is where the message lands: in the
// normal log on standard error, in the log file, or as plain text when the log file itself can't
// be opened.
TEST_F(RunCommandTest, StartupFailures) {
  const std::string config = writeConfig();
  // The test holds the lock itself, so the child finds the configuration in use. It is released
  // below, before the same path is used again.
  auto unlock = lockConfig(config);
  ASSERT_TRUE(unlock.has_value());
  RunnerProcess locked({"run", "--config", config}, dir_ + "/locked.err");
  EXPECT_EQ(locked.Wait(), 1);
  EXPECT_THAT(readFile(dir_ + "/locked.err"),
              HasSubstr("msg=\"another runner process uses this configuration\""));
  (*unlock)();

  RunnerProcess missing(
      {"run", "--config", dir_ + "/nothing.toml", "--log-file", dir_ + "/missing.log"},
      dir_ + "/missing.err");
  EXPECT_EQ(missing.Wait(), 1);
  EXPECT_THAT(readFile(dir_ + "/missing.log"), HasSubstr("no runner is registered"));
  // The error went to the log file and left standard error empty, so `--log-file` takes effect
  // before the configuration is reported as missing.
  EXPECT_EQ(readFile(dir_ + "/missing.err"), "");

  // A regular file where the log path needs a folder, so the log can't be opened.
  writeFile(dir_ + "/file", "");
  RunnerProcess bad_log({"run", "--config", config, "--log-file", dir_ + "/file/x.log"},
                        dir_ + "/badlog.err");
  EXPECT_EQ(bad_log.Wait(), 1);
  EXPECT_THAT(readFile(dir_ + "/badlog.err"), ::testing::StartsWith("log file: "));

  const std::string no_git = writeConfig();
  // The text ends inside the `[[runners]]` table, so the appended key belongs to the runner.
  // writeConfig has just restored the rest of the file at the same path.
  writeFile(no_git, readFile(no_git) + "git_binary = \"/nonexistent/git\"\n");
  RunnerProcess git({"run", "--config", no_git}, dir_ + "/git.err");
  EXPECT_EQ(git.Wait(), 1);
  EXPECT_THAT(readFile(dir_ + "/git.err"), HasSubstr("msg=\"git is required\" "));
}

// A kubernetes runner whose cluster refuses it keeps the program from starting; the check's
// warnings are logged before its error.
TEST_F(RunCommandTest, AKubernetesRunnerIsCheckedAtStartUp) {
  ::brelmoth::testing::kube::FakeKubeServer cluster;
  // The cluster knows this token but gives it no rights, so the check fails on missing permissions
  // and not on an unknown token.
  cluster.AddToken("no-rights", "nobody");
  writeFile(dir_ + "/token", "no-rights\n");
  std::string config = writeKubernetesConfig(cluster);
  RunnerProcess run({"run", "--config", config}, dir_ + "/kube.err");
  EXPECT_EQ(run.Wait(), 1);
  std::string log = readFile(dir_ + "/kube.err");
  EXPECT_THAT(log, HasSubstr("msg=\"the Kubernetes cluster is not usable by this runner\""));
  EXPECT_THAT(log, HasSubstr(" runner=one error=\"this runner may not create pods, get pods, "));
  // The token's value must not show up in the log, although the error is about what that token may
  // do.
  EXPECT_EQ(log.find("no-rights"), std::string::npos);
}

// `run` sweeps what a killed process of a kubernetes runner left before it serves, and starts
// the runner's cleaner; nothing of another runner or machine is touched.
TEST_F(RunCommandTest, KubernetesRunnerSweepsItsLeftoversAtStartUp) {
  namespace fake = ::brelmoth::testing::kube;
  fake::FakeKubeServer cluster;
  writeFile(dir_ + "/token", cluster.AdminToken() + "\n");
  fake_.SetDefault("POST", "/v1/code/runner/verify", Reply::Json(200, R"({"id":3})"));
  fake_.SetDefault("POST", "/v1/code/runner/jobs/request", Reply::Status(204));
  // Fixed through the configuration, so that the test can label namespaces as this machine's
  // before the runner starts.
  const std::string system_id = "s_5eed00000001";
  std::string config = writeKubernetesConfig(cluster, fmt::format("system_id = \"{}\"", system_id));
  // Creates a namespace as a runner would have left it. The labels for runner and system ID tell
  // whose it is; the job id is the same in all three, so it can't be what decides.
  auto put = [&](const std::string& name, const std::string& short_token, const std::string& sys) {
    fake::Json ns = {{"metadata",
                      {{"name", name},
                       {"labels",
                        {{"brelmoth.com/managed-by", "vorlank-runner"},
                         {"brelmoth.com/runner", short_token},
                         {"brelmoth.com/system-id", sys},
                         {"brelmoth.com/job-id", "5"}}}}}};
    ASSERT_TRUE(cluster.Store().Create(*fake::FindResource("", "namespaces"), "", ns, false));
  };
  // Only this one matches in both labels. Each of the other two differs in a single label, so a
  // sweep that looked at just one of them would delete too much.
  put("vorlank-job-5-0a1b2c", "rrrrrrrr", system_id);         // this runner's, left behind
  put("vorlank-job-5-3d4e5f", "otherrun", system_id);         // another runner's
  put("vorlank-job-5-6a7b8c", "rrrrrrrr", "s_5eed00000002");  // another machine's

  RunnerProcess run({"run", "--config", config}, dir_ + "/kube.err");
  auto deletes = [&] {
    std::vector<std::string> out;
    for (const auto& r : cluster.Requests()) {
      if (r.method == "DELETE") out.push_back(r.path);
    }
    return out;
  };
  // Deletion is seen through the requests the cluster recorded, so the test doesn't depend on how
  // soon a namespace disappears.
  EXPECT_TRUE(eventually([&] { return !deletes().empty(); })) << readFile(dir_ + "/kube.err");
  // Waiting for verification gives the start-up pass time to finish, so a wrong deletion during it
  // would be in the record before the signal.
  EXPECT_TRUE(eventually([&] {
    return readFile(dir_ + "/kube.err").find("msg=\"runner verified\"") != std::string::npos;
  }));
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait(), 0);
  // ElementsAre demands exactly this one path, so a second deletion of any kind fails the test
  // too.
  EXPECT_THAT(deletes(), ::testing::ElementsAre("/api/v1/namespaces/vorlank-job-5-0a1b2c"));
  const std::string log = readFile(dir_ + "/kube.err");
  EXPECT_THAT(log, ::testing::Not(HasSubstr("cleaner could not start")));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("removed a leftover")));  // the start-up pass is quiet
  EXPECT_THAT(log, ::testing::Not(HasSubstr("removing resources left")));
}

// One job through the real program with the shell executor, then a graceful stop by signal.
TEST_F(RunCommandTest, ServesAJobAndStopsOnSignals) {
  // SIGTERM and SIGINT must lead to the same orderly stop; only the name in the log differs.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    // A new coordinator for each round, so the updates and the log of job 42 from the first round
    // can't satisfy the second.
    FakeCoordinator fake;
    testing::FakeJob job(fake, 42);
    fake_.ClearRequests();
    fake.SetDefault("POST", "/v1/code/runner/verify", Reply::Json(200, R"({"id":3})"));
    // The script prints the two concurrency ids and the masked variable. As the only running job
    // it gets slot 0 in both counts, hence `ids=0/0 [MASKED]`.
    fake.Push(
        "POST", "/v1/code/runner/jobs/request",
        Reply::Json(201,
                    fmt::format(R"({{"id":42,"token":"{}","job_info":{{"project_path":"g/p"}},)"
                                R"("git_info":{{"strategy":"none","submodule_strategy":"none"}},)"
                                R"("runner_info":{{"timeout_seconds":600}},)"
                                R"("variables":[{{"key":"TOP","value":"hidden-42",)"
                                R"("masked":true}}],)"
                                R"("steps":[{{"name":"script","script":[)"
                                R"("echo ids=$CI_CONCURRENT_ID/$CI_CONCURRENT_PROJECT_ID $TOP"],)"
                                R"("timeout_seconds":600,"when":"on_success"}}],)"
                                R"("lease":{{"heartbeat_interval_seconds":1}},)"
                                R"("trace":{{"max_bytes":1048576,"max_chunk_bytes":65536,)"
                                R"("update_interval_seconds":1}}}})",
                                kJobToken)));
    fake.SetDefault("POST", "/v1/code/runner/jobs/request", Reply::Status(204));
    std::string config = dir_ + "/config.toml";
    writeFile(config, fmt::format(R"(concurrent = 2
check_interval = 1
log_format = "text"
[[runners]]
name = "one"
url = "{}"
token = "{}"
executor = "shell"
shell = "bash"
builds_dir = "{}/builds"
work_dir = "{}/work"
)",
                                  fake.URL(), kRunnerToken, dir_, dir_));
    ::chmod(config.c_str(), 0600);
    const std::string log_path = dir_ + "/runner.log";
    // Without this, the lines of the first round would still be in the log and could satisfy the
    // checks of the second.
    fs::remove(log_path);
    // Port 0 lets the system pick a free port, so parallel tests don't collide.
    RunnerProcess runner(
        {"run", "--config", config, "--log-file", log_path, "--listen-address", "127.0.0.1:0"},
        dir_ + "/run.err");
    // Waits for a state other than running, not for success, so a failed job shows up at once in
    // the check below instead of after a timeout.
    ASSERT_TRUE(eventually([&] {
      auto updates = job.Updates();
      return !updates.empty() && updates.back().state != "running";
    }));
    EXPECT_EQ(job.Updates().back().state, "success");
    EXPECT_THAT(job.Log(), HasSubstr("ids=0/0 [MASKED]\n"));
    EXPECT_THAT(job.Log(), ::testing::Not(HasSubstr("hidden-42")));

    runner.Signal(sig);
    EXPECT_EQ(runner.Wait(), 0);
    const std::string log = readFile(log_path);
    EXPECT_THAT(log, HasSubstr("msg=\"health and metrics listening\""));
    EXPECT_THAT(log, HasSubstr(std::string("msg=\"stop signal received: finishing running jobs\" "
                                           "service=brelmoth-code-runner") +
                               ""));
    EXPECT_THAT(log, HasSubstr(sig == SIGTERM ? "signal=terminated" : "signal=interrupt"));
    EXPECT_THAT(log, HasSubstr("msg=\"stopping: no new jobs are requested\""));
    EXPECT_THAT(log, HasSubstr("msg=\"runner stopped\""));
    EXPECT_EQ(readFile(dir_ + "/run.err"), "");
    // The lock file outlives the process, as it does after a release in the lock test.
    EXPECT_TRUE(fs::exists(config + ".lock"));
  }
}

// Under the service control manager the runner serves until a stop request, which stands in
// for the first stop signal; the service stops with the run's exit code.
TEST_F(RunCommandTest, ServesAsAServiceUntilTheServiceManagerStopsIt) {
  fake_.SetDefault("POST", "/v1/code/runner/verify", Reply::Json(200, R"({"id":3})"));
  fake_.SetDefault("POST", "/v1/code/runner/jobs/request", Reply::Status(204));
  const std::string config = writeConfig();
  const std::string log_path = dir_ + "/runner.log";
  service::FakeServiceDispatcher dispatcher;
  std::ostringstream err;
  int code = -1;
  // Runs beside the test because cmdRunWith returns only after the stop. `code` and `err` belong
  // to the thread until it is joined.
  std::thread run([&] {
    code = cmdRunWith(dispatcher, {"--config", config, "--log-file", log_path}, err);
  });
  auto next = [&] {
    // The time limit keeps a missing report from hanging the test. The paused state returned in
    // that case is one no step below expects, so the comparison fails and the loop over
    // kStopPending ends.
    auto s = dispatcher.Status.Pop(rt::Scope::Background().WithTimeout(60s));
    EXPECT_TRUE(s.has_value());
    return s.value_or(service::ServiceStatus{.state = service::ServiceState::kPaused});
  };
  if (next().state != service::ServiceState::kStartPending) {
    // Not served as a service: the run watches its signals instead, and one ends it.
    ::kill(::getpid(), SIGTERM);
    // The thread has to be joined before FAIL returns, because destroying a std::thread that is
    // still joinable ends the whole program.
    run.join();
    FAIL() << "run did not serve under the service dispatcher";
  }
  EXPECT_EQ(next().state, service::ServiceState::kRunning);
  // The service reports that it is running independently of the coordinator, so the test waits for
  // verification before it asks for the stop.
  EXPECT_TRUE(eventually(
      [&] { return readFile(log_path).find("msg=\"runner verified\"") != std::string::npos; }));
  EXPECT_FALSE(dispatcher.Requests.Push(rt::Scope(), {.control = service::ServiceControl::kStop}));
  service::ServiceStatus status = next();
  EXPECT_EQ(status.state, service::ServiceState::kStopPending);
  // The first report of a pending stop carries checkpoint 1. More may follow while the run winds
  // down, and the loop reads past them to the final state.
  EXPECT_EQ(status.checkPoint, 1u);
  while (status.state == service::ServiceState::kStopPending) status = next();
  run.join();
  // Compares the whole status, so an error code left in the final report would fail here as well.
  EXPECT_EQ(status, service::ServiceStatus{.state = service::ServiceState::kStopped});
  EXPECT_EQ(code, 0);
  EXPECT_EQ(dispatcher.Name, "brelmoth-code-runner");
  const std::string log = readFile(log_path);
  EXPECT_THAT(log, HasSubstr("msg=\"stop signal received: finishing running jobs\" "));
  EXPECT_THAT(log, HasSubstr(" signal=\"service stop\""));
  EXPECT_THAT(log, HasSubstr("msg=\"runner stopped\""));
  EXPECT_EQ(err.str(), "");
  auto unlock = lockConfig(config);  // the run gave the lock back
  ASSERT_TRUE(unlock.has_value());
  (*unlock)();
}

// A service whose dispatcher fails never serves; the run ends with 1 after its clean-up.
TEST_F(RunCommandTest, AServiceWhoseDispatcherFailsEndsWithOne) {
  fake_.SetDefault("POST", "/v1/code/runner/verify", Reply::Json(200, R"({"id":3})"));
  const std::string config = writeConfig();
  service::FakeServiceDispatcher dispatcher;
  // Makes the dispatcher report a failure to connect instead of serving.
  dispatcher.Failure = rt::Error("the service process could not connect to the service controller");
  std::ostringstream err;
  int code = -1;
  // Atomic because this thread polls it while the other one sets it. `code` can stay a plain int,
  // since it is read only after the join.
  std::atomic<bool> ended = false;
  std::thread run([&] {
    code = cmdRunWith(dispatcher, {"--config", config, "--log-file", dir_ + "/runner.log"}, err);
    ended = true;
  });
  if (!eventually([&] { return ended.load(); })) {
    ::kill(::getpid(), SIGTERM);  // it serves, watching its signals, as if no service had failed
  }
  run.join();
  EXPECT_EQ(code, 1);
  // The coordinator would have accepted the runner, so the missing line shows that the daemon was
  // not started.
  EXPECT_THAT(readFile(dir_ + "/runner.log"), ::testing::Not(HasSubstr("runner verified")));
  // The lock can be taken again, so the run released it on this failing path too.
  auto unlock = lockConfig(config);
  ASSERT_TRUE(unlock.has_value());
  (*unlock)();
}

// Here no process is a service: `run` watches its stop signals.
TEST_F(RunCommandTest, ThisSystemsRunStopsOnSignals) {
  fake_.SetDefault("POST", "/v1/code/runner/verify", Reply::Json(200, R"({"id":3})"));
  fake_.SetDefault("POST", "/v1/code/runner/jobs/request", Reply::Status(204));
  const std::string config = writeConfig();
  const std::string log_path = dir_ + "/runner.log";
  // The real dispatcher of this platform, unlike the fake in the two tests before.
  auto dispatcher = service::NewServiceDispatcher();
  std::ostringstream err;
  int code = -1;
  std::thread run([&] {
    code = cmdRunWith(*dispatcher, {"--config", config, "--log-file", log_path}, err);
  });
  // The signal watcher is in place before the daemon verifies its runner.
  EXPECT_TRUE(eventually(
      [&] { return readFile(log_path).find("msg=\"runner verified\"") != std::string::npos; }));
  // Goes to the test program itself. Without the run's signal handling in place, the default
  // action of SIGTERM would end the program and the remaining tests with it, hence the wait above.
  EXPECT_EQ(::kill(::getpid(), SIGTERM), 0);
  run.join();
  EXPECT_EQ(code, 0);
  EXPECT_THAT(readFile(log_path),
              HasSubstr("msg=\"stop signal received: finishing running jobs\" "));
  EXPECT_THAT(readFile(log_path), HasSubstr(" signal=terminated"));
}

// Two runs on one configuration: the first serves its job and ends with 0, the second meets a
// coordinator that rejects the token.
TEST_F(RunCommandTest, RunSingleServesOneJobOrFailsWhenDisabled) {
  testing::FakeJob job(fake_, 7);
  fake_.SetDefault("POST", "/v1/code/runner/verify", Reply::Json(200, R"({"id":3})"));
  fake_.Push(
      "POST", "/v1/code/runner/jobs/request",
      Reply::Json(201, fmt::format(R"({{"id":7,"token":"{}","job_info":{{"project_path":"g/p"}},)"
                                   R"("git_info":{{"strategy":"none",)"
                                   R"("submodule_strategy":"none"}},)"
                                   R"("runner_info":{{"timeout_seconds":600}},)"
                                   R"("steps":[{{"name":"script","script":["true"],)"
                                   R"("timeout_seconds":600,"when":"on_success"}}],)"
                                   R"("trace":{{"max_bytes":1048576,)"
                                   R"("max_chunk_bytes":65536,"update_interval_seconds":1}},)"
                                   R"("lease":{{"heartbeat_interval_seconds":1}}}})",
                                   kJobToken)));
  const std::string config = writeConfig();
  RunnerProcess single({"run-single", "--config", config, "--max-jobs", "1"}, dir_ + "/single.err");
  EXPECT_EQ(single.Wait(), 0);
  EXPECT_EQ(job.Updates().back().state, "success") << job.Log();
  EXPECT_THAT(readFile(dir_ + "/single.err"), HasSubstr("msg=\"run-single finished\" "
                                                        "service=brelmoth-code-runner"));

  // Replaces the good answer for the second process. The 401 ends the run with an error, while the
  // 503 in the `run-single` tests is retried.
  fake_.SetDefault("POST", "/v1/code/runner/verify", Reply::Json(401, "{}"));
  RunnerProcess disabled({"run-single", "--config", config}, dir_ + "/disabled.err");
  EXPECT_EQ(disabled.Wait(), 1);
  const std::string err = readFile(dir_ + "/disabled.err");
  // Both lines are expected: the summary is logged even for a run that fails, followed by the
  // reason.
  EXPECT_THAT(err, HasSubstr("msg=\"run-single finished\""));
  EXPECT_THAT(err, HasSubstr("msg=\"run-single failed\""));
  EXPECT_THAT(err, HasSubstr("could not be verified"));
}

}  // namespace
}  // namespace brelmoth::cli::cmd_run_test
