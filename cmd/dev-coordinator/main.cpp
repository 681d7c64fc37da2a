// dev-coordinator: a small coordinator on 127.0.0.1 for trying the runner by hand.
//
// It accepts any runner, hands out one sample job (its script prints a greeting that uses a
// masked variable) and then answers "no job". It prints its URL on the first line of standard
// output; once the job's final update has arrived it prints the job log as it received it and
// the final state, and exits (code 0 when the job succeeded, 1 otherwise). With
// --poll-only it never hands out a job, prints "polled <count>" after every job request and
// serves until it is killed (for benchmarks). With
// --jobs N it hands out N trivial jobs one after another, prints "finished <count>" after
// every hundredth final update, and serves until it is killed (for benchmarks); with --jobs N
// --faults it also fails some requests as a coordinator in trouble does: every 10th job request
// with 500, every 6th job update with 503, every 4th log upload by closing the connection. With
// --big-log MIB it does the same for one job whose script prints MIB MiB of log lines, and
// prints "handed <id>" when it hands the job out (for benchmarks).
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/testing/fake_coordinator.h"
#include "internal/testing/fake_job.h"

namespace {

using namespace std::chrono_literals;
using brelmoth::testing::FakeCoordinator;
using brelmoth::testing::FakeJob;
using brelmoth::testing::RecordedRequest;
using brelmoth::testing::Reply;

constexpr int64_t kJobID = 1001;
constexpr int64_t kFirstTrivialID = 100000;  // far from kJobID
constexpr std::string_view kPrefix = "/v1/code/runner";

// The sample job: the secret is masked in the job log the coordinator receives.
std::string sampleJob() {
  return fmt::format(
      R"({{"id":{},"token":"bcjt_demo-job-token-0000000000000000000000000000",)"
      R"("job_info":{{"name":"hello","stage":"test","project_id":"1","project_path":"demo/app"}},)"
      R"("git_info":{{"strategy":"none","submodule_strategy":"none"}},)"
      R"("runner_info":{{"timeout_seconds":600}},)"
      R"("variables":[{{"key":"DEMO_SECRET","value":"open-sesame-42","masked":true}},)"
      R"({{"key":"GREETING","value":"hello from the demo job"}}],)"
      R"("steps":[{{"name":"script","script":["echo \"$GREETING\"",)"
      R"("echo \"the secret is $DEMO_SECRET\"","uname -s"],)"
      R"("timeout_seconds":600,"when":"on_success"}}],)"
      R"("lease":{{"heartbeat_interval_seconds":1}},)"
      R"("trace":{{"max_bytes":4194304,"max_chunk_bytes":65536,"update_interval_seconds":1}}}})",
      kJobID);
}

// A job whose script does nothing; its log and updates are answered without being kept.
std::string trivialJob(int64_t id) {
  return fmt::format(
      R"({{"id":{},"token":"bcjt_trivial-job-token-0000000000000000000000000",)"
      R"("job_info":{{"name":"trivial","stage":"test","project_id":"1","project_path":"demo/app"}},)"
      R"("git_info":{{"strategy":"none","submodule_strategy":"none"}},)"
      R"("runner_info":{{"timeout_seconds":600}},)"
      R"("steps":[{{"name":"script","script":["true"],"timeout_seconds":600,"when":"on_success"}}],)"
      R"("lease":{{"heartbeat_interval_seconds":30}},)"
      R"("trace":{{"max_bytes":4194304,"max_chunk_bytes":65536,"update_interval_seconds":30}}}})",
      id);
}

// A job whose script prints `mib` MiB of log lines, all of which the log takes, sent in chunks
// of the uploader's default size.
std::string bigLogJob(int64_t id, int64_t mib) {
  const int64_t bytes = mib << 20;
  return fmt::format(
      R"({{"id":{},"token":"bcjt_big-log-job-token-0000000000000000000000000",)"
      R"("job_info":{{"name":"big-log","stage":"test","project_id":"1","project_path":"demo/app"}},)"
      R"("git_info":{{"strategy":"none","submodule_strategy":"none"}},)"
      R"("runner_info":{{"timeout_seconds":600}},)"
      R"("steps":[{{"name":"script","script":[)"
      R"x("head -c {} < <(yes 'compiling module 42: src/lib/part.cpp -> build/obj/part.o [ok] 0.1s')"],)x"
      R"("timeout_seconds":600,"when":"on_success"}}],)"
      R"("lease":{{"heartbeat_interval_seconds":30}},)"
      R"("trace":{{"max_bytes":{},"max_chunk_bytes":1048576,"update_interval_seconds":3}}}})",
      id, bytes, bytes + (1 << 20));
}

// With faults, true for every `every`-th call counted in `calls` (one counter per route).
bool failThisCall(bool faults, std::atomic<int64_t>& calls, int64_t every) {
  return faults && ++calls % every == 0;
}

// Serves `count` jobs made by `make_job` from their ID until killed.
[[noreturn]] void serveJobs(FakeCoordinator& fake, int64_t count,
                            std::function<std::string(int64_t)> make_job, bool print_handed,
                            bool faults) {
  const std::string prefix(kPrefix);
  std::atomic<int64_t> handed{0};
  std::atomic<int64_t> finished{0};
  std::atomic<int64_t> requests{0};
  std::atomic<int64_t> updates{0};
  std::atomic<int64_t> uploads{0};
  fake.SetHandler("POST", prefix + "/jobs/request", [&](const RecordedRequest&) {
    if (failThisCall(faults, requests, 10)) {
      return Reply::Json(500, R"({"message":"internal error"})");
    }
    const int64_t n = ++handed;
    if (n > count) return Reply::Status(204);
    if (print_handed) {
      std::printf("handed %lld\n", static_cast<long long>(kFirstTrivialID + n));
      std::fflush(stdout);
    }
    return Reply::Json(201, make_job(kFirstTrivialID + n));
  });
  fake.SetHandler("PUT", prefix + "/jobs/*", [&](const RecordedRequest& req) {
    if (failThisCall(faults, updates, 6)) return Reply::Json(503, R"({"message":"unavailable"})");
    if (req.body.find(R"("state":"running")") == std::string::npos) ++finished;
    return Reply::Json(200, R"({"id":1,"status":"success"})").WithHeader("Job-Status", "running");
  });
  fake.SetHandler("PATCH", prefix + "/jobs/*/trace", [&](const RecordedRequest& req) {
    if (failThisCall(faults, uploads, 4)) return Reply::Drop();
    const std::string range = req.Header("Content-Range");
    const std::string held =
        range.empty() ? "0" : std::to_string(std::stoll(range.substr(range.find('-') + 1)) + 1);
    return Reply::Status(202).WithHeader("Range", "0-" + held);
  });
  const int64_t step = std::min<int64_t>(count, 100);
  int64_t reported = 0;
  while (true) {
    std::this_thread::sleep_for(20ms);
    fake.ClearRequests();  // thousands of jobs, or a big log: keep the fake's own memory flat
    for (; step > 0 && reported + step <= finished.load(); reported += step) {
      std::printf("finished %lld\n", static_cast<long long>(reported + step));
      std::fflush(stdout);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  const bool poll_only = mode == "--poll-only";
  FakeCoordinator fake;
  FakeJob job(fake, kJobID);
  const std::string prefix(kPrefix);
  fake.SetDefault("POST", prefix + "/verify",
                  Reply::Json(200, R"({"id":1,"runner_type":"instance_type","paused":false})"));
  if (!poll_only && mode != "--jobs" && mode != "--big-log") {
    fake.Push("POST", prefix + "/jobs/request", Reply::Json(201, sampleJob()));
  }
  fake.SetDefault("POST", prefix + "/jobs/request", Reply::Status(204));
  std::atomic<int64_t> polls{0};
  if (poll_only) {
    fake.SetHandler("POST", prefix + "/jobs/request", [&polls](const RecordedRequest&) {
      std::printf("polled %lld\n", static_cast<long long>(++polls));
      std::fflush(stdout);
      return Reply::Status(204);
    });
  }
  std::printf("%s\n", fake.URL().c_str());
  std::fflush(stdout);
  if (mode == "--jobs" && argc > 2) {
    const bool faults = argc > 3 && std::string_view(argv[3]) == "--faults";
    serveJobs(fake, std::stoll(argv[2]), trivialJob, false, faults);
  }
  if (mode == "--big-log" && argc > 2) {
    const int64_t mib = std::stoll(argv[2]);
    serveJobs(
        fake, 1, [mib](int64_t id) { return bigLogJob(id, mib); }, true, false);
  }

  while (true) {
    std::this_thread::sleep_for(100ms);
    if (poll_only) continue;
    auto updates = job.Updates();
    if (updates.empty() || updates.back().state == "running") continue;
    std::this_thread::sleep_for(500ms);  // let the runner read the answer to its final update
    const auto& final_update = updates.back();
    std::printf("----- job log as the coordinator received it -----\n%s", job.Log().c_str());
    std::printf("----- final state: %s%s -----\n", final_update.state.c_str(),
                final_update.failure_reason.empty()
                    ? ""
                    : (" (" + final_update.failure_reason + ")").c_str());
    std::fflush(stdout);
    return final_update.state == "success" ? 0 : 1;
  }
}
