// `run-single` as a child process against the fake coordinator, with the Docker executor on the
// Engine of this machine and the test bed's job image.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "cmd/brelmoth-code-runner/runner_process_test_util.h"
#include "internal/engine/engine.h"
#include "internal/rt/crypto.h"
#include "internal/rt/tempfile.h"
#include "internal/testing/fake_coordinator.h"
#include "internal/testing/fake_job.h"

namespace brelmoth::cli {
namespace {

using namespace std::chrono_literals;
using testing::FakeCoordinator;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::Reply;
using testutil::readFile;
using testutil::RunnerProcess;

// Has to be on the Engine already: the first test expects the log to say that a local image was
// found.
const std::string kJobImage = "brelmoth-test/job:latest";
const std::string kRequest = "/v1/code/runner/jobs/request";

// The texts are pasted into JSON without escaping, so a double quote or backslash in a script must
// be written already escaped.
struct JobSpec {
  int64_t id;
  std::string script;
  std::string after_script;
  int timeout_seconds = 600;
  std::string image_extra;  // more keys of the job's image record, e.g. an entry point
  std::string variables = "[]";
};

std::string jobJson(const JobSpec& j) {
  std::string steps = fmt::format(
      R"({{"name":"script","script":["{}"],"timeout_seconds":600,"when":"on_success"}})", j.script);
  // The leading comma joins this step to the first one; without an after_script the list stays at
  // one element. "always" lets it run after a failed script.
  if (!j.after_script.empty()) {
    steps += fmt::format(
        R"(,{{"name":"after_script","script":["{}"],"timeout_seconds":600,"when":"always"}})",
        j.after_script);
  }
  // Doubled braces are fmt's escape for single ones. image_extra follows the image name directly,
  // so a non-empty value must begin with a comma. The one-second heartbeat and trace intervals let
  // the runner notice changes quickly and keep the tests short.
  return fmt::format(R"({{"id":{},"token":"bcjt_{}","job_info":{{"project_path":"g/p"}},)"
                     R"("git_info":{{"strategy":"none","submodule_strategy":"none"}},)"
                     R"("runner_info":{{"timeout_seconds":{}}},)"
                     R"("image":{{"name":"{}"{}}},"variables":{},)"
                     R"("steps":[{}],)"
                     R"("lease":{{"heartbeat_interval_seconds":1}},)"
                     R"("trace":{{"max_bytes":1048576,"max_chunk_bytes":65536,)"
                     R"("update_interval_seconds":1}}}})",
                     j.id, std::string(43, 'j'), j.timeout_seconds, kJobImage, j.image_extra,
                     j.variables, steps);
}

class RunDockerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto client = engine::NewClient({});
    if (!client || !(*client)->Ping(rt::Scope::Background().WithTimeout(10s))) {
      // On CI a missing Engine is a failure, so the tests cannot drop out unnoticed there;
      // elsewhere they are skipped.
      const char* ci = std::getenv("CI");
      if (ci && std::string_view(ci) == "true") FAIL() << "no Docker Engine answers";
      GTEST_SKIP() << "no Docker Engine answers on this machine";
    }
    engine_ = std::move(*client);
    dir_ = *rt::MkdirTemp(::testing::TempDir(), "run-docker-");
    // Random per test, and used as the start of the runner's token below: 8 hex digits and 35
    // times 'd' make 43 characters after the prefix. Together with the system ID it tells this
    // test's Engine objects from those of tests running at the same time.
    short_token_ = rt::RandomHex(4).value();
    system_id_ = "s_" + rt::RandomHex(6).value();
    fake_.SetDefault("POST", "/v1/code/runner/verify", Reply::Json(200, R"({"id":3})"));
    // Means "no job" and is the answer whenever no job has been pushed.
    fake_.SetDefault("POST", kRequest, Reply::Status(204));
    config_ = dir_ + "/config.toml";
    std::ofstream(config_) << fmt::format(R"(check_interval = 1
log_format = "text"
system_id = "{}"
[[runners]]
name = "docker"
url = "{}"
token = "bcrt_{}{}"
executor = "docker"
shell = "sh"
[runners.docker]
image = "{}"
pull_policy = "if-not-present"
)",
                                          system_id_, fake_.URL(), short_token_,
                                          std::string(35, 'd'), kJobImage);
    ::chmod(config_.c_str(), 0600);
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, when there is no Engine to ask.
    if (!engine_) return;
    // Makes each test here also a check that the runner cleaned up after itself.
    EXPECT_THAT(leftovers(), IsEmpty());
    std::filesystem::remove_all(dir_);
  }

  // The Engine objects this test's runner has on the Engine.
  std::vector<std::string> leftovers() const {
    engine::ListFilter filter{.Labels = {"com.brelmoth.runner.short-token=" + short_token_,
                                         "com.brelmoth.runner.system-id=" + system_id_}};
    rt::Scope bg = rt::Scope::Background();
    std::vector<std::string> out;
    // Without All the Engine lists just running containers, and a stopped one left behind would be
    // missed.
    const auto containers = engine_->ListContainers(bg, {.All = true, .Filter = filter}).value();
    for (const auto& c : containers) {
      out.push_back(c.Names.value.empty() ? c.Id.value : c.Names.value[0]);
    }
    const auto networks = engine_->ListNetworks(bg, filter).value();
    for (const auto& n : networks) out.push_back(n.Name.value);
    const auto volumes = engine_->ListVolumes(bg, filter).value();
    for (const auto& v : volumes) out.push_back(v.Name.value);
    return out;
  }

  // Runs one job through `run-single` to its end and gives the coordinator's view of it.
  void runJob(testing::FakeJob& job, const JobSpec& spec,
              const std::function<void(RunnerProcess&)>& during = nullptr) {
    // Pushed before the process starts, so its first request can already get the job. The default
    // of one job then ends run-single without further flags.
    fake_.Push("POST", kRequest, Reply::Json(201, jobJson(spec)));
    RunnerProcess runner({"run-single", "--config", config_}, dir_ + "/run.out");
    if (during) during(runner);
    // The exit code tells how the command ended, not the job: it is 0 for failed, cancelled and
    // interrupted jobs alike.
    EXPECT_EQ(runner.Wait(), 0) << readFile(dir_ + "/run.out");
    ASSERT_FALSE(job.Updates().empty()) << readFile(dir_ + "/run.out");
  }

  std::shared_ptr<engine::Engine> engine_;
  std::string dir_, config_, short_token_, system_id_;
  FakeCoordinator fake_;
};

TEST_F(RunDockerTest, ScriptFailureWithItsExitCodeAndTheAfterScript) {
  testing::FakeJob job(fake_, 11);
  // The script's own exit code 3 must come through unchanged, although the after_script that
  // follows it succeeds.
  runJob(job, {.id = 11,
               .script = "echo hello from docker; exit 3",
               .after_script = "echo after ran with $CI_JOB_STATUS"});
  const auto last = job.Updates().back();
  EXPECT_EQ(last.state, "failed");
  EXPECT_EQ(last.failure_reason, "script_failure");
  EXPECT_EQ(last.exit_code, 3);
  const std::string log = job.Log();
  // Each text is looked for on its own, so their order is not checked. The image digest is cut off
  // after "sha256:" because it differs between builds.
  for (const std::string& line : std::vector<std::string>{
           "Preparing the \"docker\" executor",
           "Using Docker executor with image " + kJobImage + " ...",
           "Using locally found image " + kJobImage,
           "Using docker image sha256:", "hello from docker\n", "after ran with failed\n"}) {
    EXPECT_THAT(log, HasSubstr(line));
  }
}

// The three ways a running step is stopped, each a test of its own so that they can run side by
// side: a container that ignores SIGTERM is only killed after the stop's grace period.
TEST_F(RunDockerTest, TimeoutStopsTheStep) {
  testing::FakeJob job(fake_, 12);
  // The job's 3 seconds run out long before the step's own limit of 600, so it is the job limit
  // that is tested.
  runJob(job, {.id = 12, .script = "echo started; sleep 600", .timeout_seconds = 3});
  EXPECT_EQ(job.Updates().back().state, "failed");
  EXPECT_EQ(job.Updates().back().failure_reason, "job_execution_timeout");
}

TEST_F(RunDockerTest, CancelStopsTheStep) {
  testing::FakeJob job(fake_, 13);
  runJob(job, {.id = 13, .script = "echo started; sleep 600"}, [&](RunnerProcess&) {
    // Waiting for the script's output makes sure the cancel hits a running step and not the
    // preparation.
    ASSERT_TRUE(job.WaitForLog("started", 120s));
    job.SetJobStatus("canceling");
  });
  EXPECT_EQ(job.Updates().back().state, "canceled");
}

TEST_F(RunDockerTest, InterruptStopsTheStep) {
  testing::FakeJob job(fake_, 14);
  runJob(job, {.id = 14, .script = "echo started; sleep 600"}, [&](RunnerProcess& runner) {
    ASSERT_TRUE(job.WaitForLog("started", 120s));
    // The first stop signal cancels the scope given to RunSingle, which ends the job instead of
    // letting it finish as `run` would. runJob still expects exit code 0.
    runner.Signal(SIGTERM);
  });
  EXPECT_EQ(job.Updates().back().state, "failed");
  EXPECT_EQ(job.Updates().back().failure_reason, "runner_interrupted");
}

// The entry point does not exist, so the container is created but cannot start. With two attempts
// allowed, the first failure is logged as a retry and the second becomes the job's error.
TEST_F(RunDockerTest, AStepThatNeverStartsIsRetriedUnderTheNextStepNumber) {
  testing::FakeJob job(fake_, 15);
  runJob(job,
         {.id = 15,
          .script = "echo never",
          .image_extra = R"(,"entrypoint":["/no/such"])",
          .variables = R"([{"key":"EXECUTOR_JOB_SECTION_ATTEMPTS","value":"2","public":true}])"});
  EXPECT_EQ(job.Updates().back().state, "failed");
  const std::string log = job.Log();
  EXPECT_THAT(log, HasSubstr("step_script could not start (start the step_script container: "));
  EXPECT_THAT(log, HasSubstr("retrying (attempt 2 of 2)"));
  EXPECT_THAT(log,
              HasSubstr("ERROR: Running the script failed: start the step_script container: "));
}

TEST_F(RunDockerTest, StartSweepsWhatAKilledRunnerLeft) {
  rt::Scope bg = rt::Scope::Background();
  auto labels = [&](std::string token) {
    return engine::Labels{{"com.brelmoth.runner.managed", "true"},
                          {"com.brelmoth.runner.system-id", system_id_},
                          {"com.brelmoth.runner.short-token", token}};
  };
  // Stands in for what a killed process left: it carries this runner's system ID and short token.
  ASSERT_TRUE(engine_->CreateVolume(
      bg, {.Name = "brelmoth-left-" + short_token_, .Labels = labels(short_token_)}));
  const std::string other = "brelmoth-other-" + short_token_;
  // Same system ID but another runner's token, so a sweep that matched the machine alone would
  // wrongly remove it.
  ASSERT_TRUE(engine_->CreateVolume(bg, {.Name = other, .Labels = labels("othertok")}));
  fake_.SetDefault("POST", kRequest, Reply::Status(204));
  // No job is pushed, so the idle limit of one second ends the process; the sweep has to happen
  // without any job.
  RunnerProcess runner({"run-single", "--config", config_, "--wait-timeout", "1s"},
                       dir_ + "/run.out");
  EXPECT_EQ(runner.Wait(), 0);
  EXPECT_THAT(leftovers(), IsEmpty());
  // Removing succeeds only if the volume is still there, which proves the sweep spared it. It is
  // also the clean-up, since leftovers() does not list this volume.
  EXPECT_FALSE(engine_->RemoveVolume(bg, other, true)) << "the other runner's volume was swept";
}

}  // namespace
}  // namespace brelmoth::cli
