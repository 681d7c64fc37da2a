// `run-single` and `run` as child processes against the fake coordinator, with the Kubernetes
// executor on the fake API server, whose pods run as containers on the Engine of this machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "cmd/brelmoth-code-runner/runner_process_test_util.h"
#include "internal/archive/test_zip_writer.h"
#include "internal/archive/zip_reader.h"
#include "internal/rt/crypto.h"
#include "internal/rt/tempfile.h"
#include "internal/testing/fake_coordinator.h"
#include "internal/testing/fake_job.h"
#include "internal/testing/kube/engine_pods.h"
#include "internal/testing/kube/fake_kube_server.h"

// A namespace of its own: the test program is a unity build, and other tests here give their
// helpers the same names.
namespace brelmoth::cli::cmd_run_kubernetes_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeCoordinator;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RecordedRequest;
using testing::Reply;
using testutil::readFile;
using testutil::RunnerProcess;
namespace bed = ::brelmoth::testing::kube;

// Serves twice in these tests: as the image of the job container and, in the first test, as the
// image of the service beside it.
const std::string kJobImage = "brelmoth-test/job:latest";
const std::string kRequest = "/v1/code/runner/jobs/request";

// A job payload: a script step, an optional after-script, and whatever `extra` adds or replaces.
std::string jobJson(int64_t id, const std::string& script, const std::string& after_script = "",
                    int timeout_seconds = 600, const json& extra = json::object()) {
  // The braces around the single `script` argument make it a JSON array of one string, which is
  // the form a step's script has here.
  json steps = json::array({{{"name", "script"},
                             {"script", {script}},
                             {"timeout_seconds", 600},
                             {"when", "on_success"}}});
  // `always` lets this step run after a failed script: in the first test the script exits with 3
  // and the after-script still prints its line. The script step itself is `on_success`.
  if (!after_script.empty()) {
    steps.push_back({{"name", "after_script"},
                     {"script", {after_script}},
                     {"timeout_seconds", 600},
                     {"when", "always"}});
  }
  // Both git strategies are `none`, so a test needs no repository. The one-second heartbeat and
  // trace intervals let a test see log text and status changes soon after they happen.
  json doc = {
      {"id", id},
      {"token", "bcjt_" + std::string(43, 'j')},
      {"job_info", {{"project_path", "g/p"}}},
      {"git_info", {{"strategy", "none"}, {"submodule_strategy", "none"}}},
      {"runner_info", {{"timeout_seconds", timeout_seconds}}},
      {"image", {{"name", kJobImage}}},
      {"variables", json::array()},
      {"steps", steps},
      {"lease", {{"heartbeat_interval_seconds", 1}}},
      {"trace",
       {{"max_bytes", 1048576}, {"max_chunk_bytes", 65536}, {"update_interval_seconds", 1}}}};
  // The merge is shallow: a top-level key in `extra` replaces the whole value here. Passing
  // `variables` swaps out the empty array, but passing `trace` with one field would drop the other
  // two.
  doc.update(extra);
  return doc.dump();
}

// Each test gets a coordinator, a cluster and a temporary directory of its own, so requests and
// namespaces of one test can't be counted in another. What the tests share is the Engine that runs
// the pods.
class RunKubernetesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pods = bed::EnginePods::Connect();
    if (!pods) {
      // Without an Engine the test is skipped on a developer's machine, but fails where CI is
      // exactly "true", so a build server can't pass by running nothing. Either way SetUp returns
      // here with `cluster_` still null.
      const char* ci = std::getenv("CI");
      if (ci && std::string_view(ci) == "true") FAIL() << "no Docker Engine answers";
      GTEST_SKIP() << "no Docker Engine answers on this machine";
    }
    bed::FakeKubeServer::Options options;
    options.pods = std::move(*pods);
    cluster_ = std::make_unique<bed::FakeKubeServer>(std::move(options));
    dir_ = *rt::MkdirTemp(::testing::TempDir(), "run-kube-");
    // Random, so that the runner of each test has a token of its own while the pods of these tests
    // share one Engine.
    short_token_ = rt::RandomHex(4).value();
    fake_.SetDefault("POST", "/v1/code/runner/verify", Reply::Json(200, R"({"id":3})"));
    // The fallback answer, meaning no job. A test puts its job ahead of it with Push, and a runner
    // that asks again afterwards gets 204.
    fake_.SetDefault("POST", kRequest, Reply::Status(204));
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file. The runner process started later therefore reads the complete token.
    std::ofstream(dir_ + "/token") << cluster_->AdminToken();
    config_ = dir_ + "/config.toml";
    std::ofstream(config_) << fmt::format(R"(check_interval = 1
log_format = "text"
[[runners]]
name = "kube"
url = "{}"
token = "bcrt_{}{}"
executor = "kubernetes"
shell = "sh"
[runners.kubernetes]
host = "{}"
ca_file = "{}"
bearer_token_file = "{}"
helper_image = "alpine:3.24"
terminate_grace_period = "1s"
cleanup_grace_period = "1s"
poll_interval = "200ms"
)",
                                          fake_.URL(), short_token_, std::string(35, 'k'),
                                          cluster_->URL(), cluster_->CAFile(), dir_ + "/token");
    ::chmod(config_.c_str(), 0600);
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp skipped or failed. Then there is no cluster to
    // ask, and `dir_` was never set.
    if (!cluster_) return;
    // Everything of the jobs went with them.
    EXPECT_TRUE(cluster_->WaitFor(
        [](bed::ObjectStore& store) { return jobNamespaces(store).empty(); }, 60s));
    std::filesystem::remove_all(dir_);
  }

  static std::vector<std::string> jobNamespaces(bed::ObjectStore& store) {
    // Only names with the job prefix count, since a cluster can hold namespaces that belong to no
    // job.
    std::vector<std::string> out;
    auto list = store.List(*bed::FindResource("", "namespaces"), "", {});
    // A failed listing yields a placeholder entry instead of an empty list. TearDown waits for an
    // empty list, so it can't mistake an error for a cleaned-up cluster.
    if (!list) return {"(no list)"};
    for (const auto& ns : (*list)["items"]) {
      const std::string name = ns["metadata"].value("name", "");
      if (name.starts_with("vorlank-job-")) out.push_back(name);
    }
    return out;
  }

  // Runs one job through `run-single` to its end.
  void runJob(testing::FakeJob& job, const std::string& payload,
              const std::function<void(RunnerProcess&)>& during = nullptr) {
    // The job has to be queued before the process starts, otherwise its first request could
    // already be answered with 204.
    fake_.Push("POST", kRequest, Reply::Json(201, payload));
    RunnerProcess runner({"run-single", "--config", config_}, dir_ + "/run.out");
    // Runs while the process is alive, between its start and the wait for its end. An ASSERT that
    // fails inside the callback leaves only the callback, so the wait below still takes place.
    if (during) during(runner);
    // Zero is expected even for jobs that fail, time out or are canceled: the exit code tells how
    // the runner fared, and the job's outcome is read from its updates.
    EXPECT_EQ(runner.Wait(), 0) << readFile(dir_ + "/run.out");
    ASSERT_FALSE(job.Updates().empty()) << readFile(dir_ + "/run.out");
  }

  // The regular files of a zip archive by name.
  std::map<std::string, std::string> unzipped(const std::string& zip) {
    // The same path is used for each call; opening the stream truncates what the previous archive
    // left.
    const std::string path = dir_ + "/upload.zip";
    std::ofstream(path, std::ios::binary) << zip;
    std::map<std::string, std::string> files;
    rt::Error err =
        archive::ReadZip(rt::Scope(), path, nullptr,
                         [&](const archive::Entry& e, const archive::OpenFunc& open) -> rt::Error {
                           // An empty Error means success, so folders such as `vendor/` are passed
                           // over and the reading goes on.
                           if (!e.IsRegular() || !open) return {};
                           auto in = open();
                           if (!in) return in.error();
                           // `files[e.Name]` creates the entry and ReadAll fills it in place, so
                           // an empty file still appears in the map.
                           return archive::ReadAll(**in, files[e.Name]);
                         });
    EXPECT_FALSE(err) << err.Message();
    return files;
  }

  std::unique_ptr<bed::FakeKubeServer> cluster_;
  std::string dir_, config_, short_token_;
  FakeCoordinator fake_;
};

// One job covers several paths at once because starting a pod is slow. The script ends with `exit
// 3`, so the output of the commands before it is in the log and the after-script sees a failed
// job.
TEST_F(RunKubernetesTest, ScriptFailureWithItsExitCodeServicesAndTheAfterScript) {
  testing::FakeJob job(fake_, 21);
  // The alias `db` is the host name the script connects to. The loop starts a new listener
  // whenever `nc` ends, so an early connection doesn't leave the port closed for the script.
  json services = json::array(
      {{{"name", kJobImage},
        {"alias", "db"},
        {"command", {"sh", "-c", "while true; do echo svc-hello | nc -l -p 8080; done"}}}});
  // CONF is a file variable: `$CONF` holds a path, and `cat` prints the value stored there. The
  // value has no newline at its end, so the script's bare `echo` supplies the one that "file
  // content\n" expects.
  json variables =
      json::array({{{"key", "SECRET"}, {"value", "s3cr3t-value"}, {"masked", true}},
                   {{"key", "CONF"}, {"value", "file content"}, {"file", true}, {"public", true}}});
  runJob(job, jobJson(21,
                      "echo hello from kubernetes; echo $SECRET; cat $CONF; echo; "
                      "nc -w 5 db 8080 </dev/null; exit 3",
                      "echo after ran with $CI_JOB_STATUS", 600,
                      {{"services", services}, {"variables", variables}}));
  const auto last = job.Updates().back();
  EXPECT_EQ(last.state, "failed");
  EXPECT_EQ(last.failure_reason, "script_failure");
  EXPECT_EQ(last.exit_code, 3);
  const std::string log = job.Log();
  for (const std::string& line : std::vector<std::string>{
           "Preparing the \"kubernetes\" executor",
           "Using Kubernetes executor with image " + kJobImage + " ...",
           "Running the job in the namespace vorlank-job-21-", "hello from kubernetes\n",
           "[MASKED]\n", "file content\n", "svc-hello\n", "after ran with failed\n"}) {
    EXPECT_THAT(log, HasSubstr(line));
  }
  // Finding [MASKED] above shows only that one occurrence was replaced; this shows that the value
  // appears nowhere else in the log.
  EXPECT_THAT(log, Not(HasSubstr("s3cr3t-value")));
  EXPECT_THAT(log, Not(HasSubstr("__VORLANK_STEP__")));
}

// The three ways a running step is stopped, each a test of its own so that they can run side by
// side. The job's time limit leaves room for the pod to start first.
TEST_F(RunKubernetesTest, TimeoutStopsTheStep) {
  testing::FakeJob job(fake_, 22);
  // The step may take 600 seconds and sleeps for 600, so the job's limit of 20 is the one that
  // ends it.
  runJob(job, jobJson(22, "echo started; sleep 600", "", 20));
  EXPECT_EQ(job.Updates().back().state, "failed");
  EXPECT_EQ(job.Updates().back().failure_reason, "job_execution_timeout");
}

TEST_F(RunKubernetesTest, CancelStopsTheStep) {
  testing::FakeJob job(fake_, 23);
  runJob(job, jobJson(23, "echo started; sleep 600"), [&](RunnerProcess&) {
    // Canceling before the script prints would test a job that is still being prepared. The long
    // wait allows for the start of the pod.
    ASSERT_TRUE(job.WaitForLog("started", 120s));
    job.SetJobStatus("canceling");
  });
  EXPECT_EQ(job.Updates().back().state, "canceled");
}

TEST_F(RunKubernetesTest, InterruptStopsTheStep) {
  testing::FakeJob job(fake_, 24);
  runJob(job, jobJson(24, "echo started; sleep 600"), [&](RunnerProcess& runner) {
    ASSERT_TRUE(job.WaitForLog("started", 120s));
    // runJob still expects exit code 0: the signal ends the job as failed, while the runner itself
    // stops in good order.
    runner.Signal(SIGTERM);
  });
  EXPECT_EQ(job.Updates().back().state, "failed");
  EXPECT_EQ(job.Updates().back().failure_reason, "runner_interrupted");
}

// A cache restored into the pod, then uploaded again with the project's files, and an artifact
// collected from the pod.
TEST_F(RunKubernetesTest, CachesAndArtifactsTravelThroughThePod) {
  // The id in this path has to match the FakeJob and the payload below, or the artifact requests
  // would miss the handlers set here.
  const std::string jobs = "/v1/code/runner/jobs/25";
  // The script reads `vendor/lib`, which exists only if this archive was unpacked into the pod
  // before the script ran.
  fake_.SetDefault("GET", "/cache/k",
                   Reply{.status = 200,
                         .body = archive::testing::BuildZip(
                             {archive::testing::FixtureDir("vendor/"),
                              archive::testing::FixtureFile("vendor/lib", "cached lib\n", 0644)})});
  fake_.SetDefault("PUT", "/cache-up/k", Reply::Json(201, R"({"key":"k"})"));
  fake_.SetHandler("POST", jobs + "/artifacts/authorize", [](const RecordedRequest&) {
    return Reply::Json(200, R"({"max_size_bytes":0})");
  });
  fake_.SetDefault("PUT", jobs + "/artifacts",
                   Reply::Json(200, R"({"id":"7","file_type":"archive","size":11})"));
  testing::FakeJob job(fake_, 25);
  // `pull-push` asks for both directions: the download before the script and the upload after it.
  // The upload limit of 1 << 20 is 1048576 bytes, far above this small archive.
  json cache =
      json::array({{{"key", "k"},
                    {"downloads", json::array({{{"key", "k"}, {"url", fake_.URL() + "/cache/k"}}})},
                    {"upload_url", fake_.URL() + "/cache-up/k"},
                    {"policy", "pull-push"},
                    {"paths", {"vendor/"}},
                    {"when", "on_success"},
                    {"max_size_bytes", 1 << 20}}});
  json artifacts = json::array({{{"name", "bin"},
                                 {"paths", {"out/"}},
                                 {"when", "on_success"},
                                 {"artifact_type", "archive"},
                                 {"artifact_format", "zip"}}});
  runJob(job,
         jobJson(25, "cat vendor/lib; echo more >> vendor/lib; mkdir -p out; echo built > out/bin",
                 "", 600, {{"cache", cache}, {"artifacts", artifacts}}));
  EXPECT_EQ(job.Updates().back().state, "success") << job.Log();
  EXPECT_THAT(job.Log(), HasSubstr("cached lib\n"));
  const auto cached = fake_.RequestsTo("PUT", "/cache-up/k");
  ASSERT_EQ(cached.size(), 1u) << job.Log();
  // The first line came from the restored cache and the second from the script, so the upload
  // holds the state after the job and not the archive that was downloaded.
  EXPECT_EQ(unzipped(cached[0].body)["vendor/lib"], "cached lib\nmore\n");
  const auto uploads = fake_.RequestsTo("PUT", jobs + "/artifacts");
  ASSERT_EQ(uploads.size(), 1u) << job.Log();
  EXPECT_EQ(unzipped(uploads[0].body)["out/bin"], "built\n");
}

// `run` takes jobs until it is told to stop; each one runs in a pod of its own.
TEST_F(RunKubernetesTest, RunTakesJobsUntilStopped) {
  testing::FakeJob job(fake_, 26);
  fake_.Push("POST", kRequest, Reply::Json(201, jobJson(26, "echo from run")));
  RunnerProcess runner({"run", "--config", config_}, dir_ + "/run.out");
  // `run` doesn't end after a job, so the test polls the updates instead of waiting for the
  // process. The signal follows only once success is reported, so it can't interrupt the job.
  ASSERT_TRUE(testutil::eventually([&] {
    const auto updates = job.Updates();
    return !updates.empty() && updates.back().state == "success";
  })) << readFile(dir_ + "/run.out");
  EXPECT_THAT(job.Log(), HasSubstr("from run\n"));
  runner.Signal(SIGTERM);
  EXPECT_EQ(runner.Wait(), 0) << readFile(dir_ + "/run.out");
}

}  // namespace
}  // namespace brelmoth::cli::cmd_run_kubernetes_test
