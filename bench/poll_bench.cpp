// One job request of an idle runner, as its poll loop makes it: a fresh request key, then
// POST /jobs/request through the coordinator client to the fake coordinator on 127.0.0.1,
// which answers "no job" (204).
//
// The CPU time is the calling thread's (the poll loop's share); the counter transport_cpu is
// that of the threads the client started (the transport's libcurl worker), per request. The
// fake's server threads run beside them and count in neither.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "internal/api/client.h"
#include "internal/daemon/daemon.h"
#include "internal/http/transport.h"
#include "internal/job/job.h"
#include "internal/testing/fake_coordinator.h"

namespace {

using namespace brelmoth;

std::set<std::string> threads() {
  std::set<std::string> ids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(task.path().filename().string());
  }
  return ids;
}

// The CPU time of the given threads so far, in nanoseconds (the scheduler's count).
double cpuNanoseconds(const std::set<std::string>& ids) {
  double sum = 0;
  for (const std::string& id : ids) {
    std::ifstream in("/proc/self/task/" + id + "/schedstat");
    double ns = 0;
    if (in >> ns) sum += ns;
  }
  return sum;
}

void BM_RequestNoJob(benchmark::State& state) {
  testing::FakeCoordinator fake;
  fake.SetDefault("POST", "/v1/code/runner/jobs/request", testing::Reply::Status(204));
  const std::set<std::string> before = threads();
  auto client = api::Client::New({.URL = fake.URL(), .Token = "bcrt_" + std::string(43, 'R')});
  if (!client) return state.SkipWithError(client.error().Message().c_str());
  std::set<std::string> started;
  for (const std::string& id : threads()) {
    if (!before.contains(id)) started.insert(id);
  }
  const api::Info info = job::Info("idle", "17.4.0", "4c0ffee1", "shell", "bash");
  const std::string system_id = "s_0123456789ab";
  std::string last_update;
  rt::Scope scope;
  const double transport_start = cpuNanoseconds(started);
  for (auto _ : state) {
    auto key = daemon::NewRequestKey();
    if (!key) return state.SkipWithError(key.error().Message().c_str());
    auto reply = (*client)->RequestJob(
        scope,
        {.SystemID = system_id, .Info = info, .LastUpdate = last_update, .RequestKey = *key});
    if (!reply) return state.SkipWithError(reply.error().Message().c_str());
    last_update = reply->LastUpdate;
    fake.ClearRequests();  // a copy of one request: cheap, and keeps the fake's memory flat
  }
  state.counters["transport_cpu_us"] = benchmark::Counter(
      (cpuNanoseconds(started) - transport_start) / 1e3, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RequestNoJob)->Unit(benchmark::kMicrosecond);

// The same exchange one layer down: a 980-byte POST answered by 204 on a kept connection.
void BM_TransportRoundTrip(benchmark::State& state) {
  testing::FakeCoordinator fake;
  fake.SetDefault("POST", "/v1/code/runner/jobs/request", testing::Reply::Status(204));
  const std::set<std::string> before = threads();
  auto transport = http::HttpTransport::New({});
  if (!transport) return state.SkipWithError(transport.error().Message().c_str());
  std::set<std::string> started;
  for (const std::string& id : threads()) {
    if (!before.contains(id)) started.insert(id);
  }
  const std::string url = fake.URL() + "/v1/code/runner/jobs/request";
  const std::string body(980, 'x');
  rt::Scope scope;
  const double transport_start = cpuNanoseconds(started);
  for (auto _ : state) {
    auto reply = (*transport)
                     ->RoundTrip(scope, {.method = "POST",
                                         .url = url,
                                         .headers = {{"Content-Type", "application/json"}},
                                         .body = http::BodySource::FromString(body)});
    if (!reply) return state.SkipWithError(reply.error().Message().c_str());
    (*reply)->Close();
    fake.ClearRequests();
  }
  state.counters["transport_cpu_us"] = benchmark::Counter(
      (cpuNanoseconds(started) - transport_start) / 1e3, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TransportRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
