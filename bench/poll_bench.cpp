// One job request of an idle runner, as its poll loop makes it: a fresh request key, then
// POST /jobs/request through the coordinator client to the fake coordinator on 127.0.0.1,
// which answers "no job" (204).
//
// The CPU time is the calling thread's (the poll loop's share); the transport's worker thread
// and the fake's server thread run beside it. Profile with perf to split them.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "internal/api/client.h"
#include "internal/daemon/daemon.h"
#include "internal/job/job.h"
#include "internal/testing/fake_coordinator.h"

namespace {

using namespace brelmoth;

void BM_RequestNoJob(benchmark::State& state) {
  testing::FakeCoordinator fake;
  fake.SetDefault("POST", "/v1/code/runner/jobs/request", testing::Reply::Status(204));
  auto client = api::Client::New({.URL = fake.URL(), .Token = "bcrt_" + std::string(43, 'R')});
  if (!client) return state.SkipWithError(client.error().Message().c_str());
  const api::Info info = job::Info("idle", "17.4.0", "4c0ffee1", "shell", "bash");
  const std::string system_id = "s_0123456789ab";
  std::string last_update;
  rt::Scope scope;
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
}
BENCHMARK(BM_RequestNoJob)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
