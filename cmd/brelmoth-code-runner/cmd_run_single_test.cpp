// `run-single` as a child process against the fake coordinator, with the shell executor.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cmd/brelmoth-code-runner/runner_process_test_util.h"
#include "internal/rt/tempfile.h"
#include "internal/testing/fake_coordinator.h"
#include "internal/testing/fake_job.h"

// A namespace of its own: the test program is a unity build, and other tests here give their
// helpers the same names.
namespace brelmoth::cli::cmd_run_single_test {
namespace {

using namespace std::chrono_literals;
using testing::FakeCoordinator;
using ::testing::HasSubstr;
using testing::Reply;

namespace fs = std::filesystem;
using testutil::eventually;
using testutil::readFile;
using testutil::RunnerProcess;

const std::string kRunnerToken = "bcrt_" + std::string(43, 's');
const std::string kJobToken = "bcjt_" + std::string(43, 'j');
const std::string kRequest = "/v1/code/runner/jobs/request";

// The doubled braces are fmt's escape for literal ones. `script` is pasted into a JSON string
// unescaped, so it must hold no double quotes, backslashes or line breaks.
std::string jobJson(int64_t id, const std::string& script) {
  return fmt::format(R"({{"id":{},"token":"{}","job_info":{{"project_path":"g/p"}},)"
                     R"("git_info":{{"strategy":"none","submodule_strategy":"none"}},)"
                     R"("runner_info":{{"timeout_seconds":600}},)"
                     R"("steps":[{{"name":"script","script":["{}"],)"
                     R"("timeout_seconds":600,"when":"on_success"}}],)"
                     R"("lease":{{"heartbeat_interval_seconds":1}},)"
                     R"("trace":{{"max_bytes":1048576,"max_chunk_bytes":65536,)"
                     R"("update_interval_seconds":1}}}})",
                     id, kJobToken, script);
}

// Coordinator, configuration and builds folder are new for each test, and the jobs run directly on
// this machine in bash. The tests wait for their processes to exit before TearDown removes the
// directory.
class RunSingleCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *rt::MkdirTemp(::testing::TempDir(), "run-single-");
    fake_.SetDefault("POST", "/v1/code/runner/verify", Reply::Json(200, R"({"id":3})"));
    // The answer when no pushed job is waiting: 204, no job.
    fake_.SetDefault("POST", kRequest, Reply::Status(204));
    config_ = dir_ + "/config.toml";
    std::ofstream(config_) << fmt::format(R"(check_interval = 1
log_format = "text"
[[runners]]
name = "one"
url = "{}"
token = "{}"
executor = "shell"
shell = "bash"
builds_dir = "{}/builds"
)",
                                          fake_.URL(), kRunnerToken, dir_);
    ::chmod(config_.c_str(), 0600);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string dir_;
  std::string config_;
  FakeCoordinator fake_;
};

// Covers the three exit codes: 0 after a served job, 1 when the run can't be carried out, and 2
// for a flag value that doesn't parse.
TEST_F(RunSingleCommandTest, EndsAfterItsJobOrWithAnError) {
  testing::FakeJob job(fake_, 7);
  fake_.Push("POST", kRequest, Reply::Json(201, jobJson(7, "echo one job")));
  RunnerProcess served({"run-single", "--config", config_}, dir_ + "/served.out");
  EXPECT_EQ(served.Wait(), 0);
  ASSERT_FALSE(job.Updates().empty());
  EXPECT_EQ(job.Updates().back().state, "success");
  EXPECT_THAT(readFile(dir_ + "/served.out"), HasSubstr("msg=\"run-single finished\" "));
  EXPECT_THAT(readFile(dir_ + "/served.out"), HasSubstr(" jobs=1"));
  // Exactly one request shows that `run-single` stopped asking after its job, though the
  // coordinator would have gone on answering 204.
  EXPECT_EQ(fake_.RequestsTo("POST", kRequest).size(), 1u);

  RunnerProcess missing({"run-single", "--config", config_, "--name", "two"},
                        dir_ + "/missing.out");
  EXPECT_EQ(missing.Wait(), 1);
  EXPECT_THAT(readFile(dir_ + "/missing.out"),
              HasSubstr("msg=\"run-single failed\" service=brelmoth-code-runner"));
  // The log's text format quotes the error and escapes the quotes within it, hence the backslashes
  // around the name.
  EXPECT_THAT(readFile(dir_ + "/missing.out"), HasSubstr("no runner named \\\"two\\\""));

  RunnerProcess bad_flag({"run-single", "--config", config_, "--max-jobs", "x"},
                         dir_ + "/flag.out");
  EXPECT_EQ(bad_flag.Wait(), 2);
}

TEST_F(RunSingleCommandTest, StopSignalInterruptsTheLastJobAtOnce) {
  testing::FakeJob job(fake_, 8);
  fake_.Push("POST", kRequest, Reply::Json(201, jobJson(8, "echo started; sleep 600")));
  RunnerProcess runner({"run-single", "--config", config_, "--max-jobs", "1"}, dir_ + "/run.out");
  // The signal must reach a running script; sent earlier, it could stop the runner before the job
  // had begun.
  ASSERT_TRUE(job.WaitForLog("started", 60s));

  const auto signalled = std::chrono::steady_clock::now();
  runner.Signal(SIGTERM);
  EXPECT_EQ(runner.Wait(), 0);

  // The script sleeps for 600 seconds, so ending within 300 proves that the runner didn't wait for
  // it, while leaving ample time for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 300s) << "waited for the job";
  ASSERT_FALSE(job.Updates().empty());
  EXPECT_EQ(job.Updates().back().state, "failed");
  // The job is reported as failed because of the runner, yet the process ends with 0 and logs no
  // failure: a requested stop isn't an error of the command.
  EXPECT_EQ(job.Updates().back().failure_reason, "runner_interrupted");
  EXPECT_THAT(readFile(dir_ + "/run.out"), HasSubstr("msg=\"run-single finished\" "));
  EXPECT_THAT(readFile(dir_ + "/run.out"), ::testing::Not(HasSubstr("run-single failed")));
}

TEST_F(RunSingleCommandTest, StopSignalDuringVerificationEndsWithSuccess) {
  // Replaces the good answer from SetUp. A 503 is treated as temporary, so the runner keeps
  // retrying and the signal finds it between attempts.
  fake_.SetDefault("POST", "/v1/code/runner/verify", Reply::Status(503));
  RunnerProcess runner({"run-single", "--config", config_}, dir_ + "/run.out");
  ASSERT_TRUE(eventually([&] {
    return readFile(dir_ + "/run.out").find("runner verification failed, retrying") !=
           std::string::npos;
  }));
  runner.Signal(SIGINT);
  EXPECT_EQ(runner.Wait(), 0);
  EXPECT_THAT(readFile(dir_ + "/run.out"), HasSubstr(" jobs=0"));
  // No job may be requested before the runner is verified; one taken at this point would have
  // nobody to run it.
  EXPECT_TRUE(fake_.RequestsTo("POST", kRequest).empty());
}

}  // namespace
}  // namespace brelmoth::cli::cmd_run_single_test
