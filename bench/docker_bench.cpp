// A trivial job (`true`, no git) through the job runner and the Docker executor, from the
// payload to the recorded final update, against the fake coordinator and the Engine of this
// machine; against `docker run --rm IMAGE true` with the Docker command line. The job's time
// is split by phase (the Engine requests of the network, the volumes, the holder with the
// project directory, the step container, and Cleanup's removals), as counters in milliseconds.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "internal/engine/engine.h"
#include "internal/engine/forwarding_engine.h"
#include "internal/executor/docker/docker.h"
#include "internal/job/job.h"
#include "internal/rt/tempfile.h"
#include "internal/testing/fake_coordinator.h"

namespace {

using namespace brelmoth;
using testing::FakeCoordinator;
using testing::RecordedRequest;
using testing::Reply;

// Measures what a minimal job costs when it runs in Docker, and where that time goes. Each job
// gets a new executor, but all of them talk to one TimingEngine, which adds the duration of each
// request it overrides to a named phase. CleanupMarker wraps the executor and raises a flag on
// that engine while Cleanup runs, so that container removals at the end are told from those of a
// step. After each successful job the benchmark drains the phase times into a total, and at the
// end reports the average per job. A plain `docker run` gives the baseline.
const std::string kImage = "brelmoth-test/job:latest";
const std::string kRunnerToken = "bcrt_bench123" + std::string(35, 'x');
const std::string kJobToken = "bcjt_" + std::string(43, 'j');
using Clock = std::chrono::steady_clock;

// Adds up the time of Engine requests by phase, passing every request on to the real Engine.
class TimingEngine : public engine::ForwardingEngine {
  // Declared first: the overrides below deduce their results from it.
  template <class F>
  auto timed(const char* phase, F&& f) {
    const auto start = Clock::now();
    // The result may be move-only, such as a unique_ptr to a stream, so it is kept in a local and
    // returned by move.
    auto result = f();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // Locked only after the request is done, so concurrent requests do not wait for each other.
    // Requests that overlap each add their full duration, so the phases can sum to more than the
    // wall time.
    std::lock_guard lock(mu_);
    ms_[phase] += ms;
    return result;
  }

 public:
  explicit TimingEngine(std::shared_ptr<engine::Engine> inner)
      : ForwardingEngine(std::move(inner)) {}

  // Leaves an empty map behind, so each call returns only what was added since the one before.
  // Calling it once per job keeps the jobs apart.
  std::map<std::string, double> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(ms_, {});
  }
  // Affects RemoveContainer alone; the other overrides have a phase that does not depend on the
  // flag.
  void SetCleaning(bool on) { cleaning_ = on; }

  // Counted with the image requests, so the "image" phase is not zero even when nothing is pulled.
  rt::Result<engine::PingResult> Ping(const rt::Scope& s) override {
    return timed("image", [&] { return to_->Ping(s); });
  }
  rt::Result<engine::ImageInspect> InspectImage(const rt::Scope& s, std::string_view r,
                                                const std::optional<engine::Platform>& p) override {
    return timed("image", [&] { return to_->InspectImage(s, r, p); });
  }
  rt::Error PullImage(const rt::Scope& s, std::string_view r,
                      const std::optional<engine::Platform>& p, std::string_view a) override {
    return timed("image", [&] { return to_->PullImage(s, r, p, a); });
  }
  rt::Result<std::string> CreateNetwork(const rt::Scope& s,
                                        const engine::NetworkCreate& n) override {
    return timed("network", [&] { return to_->CreateNetwork(s, n); });
  }
  // Network and volume removals count as cleanup whether or not the flag is set.
  rt::Error RemoveNetwork(const rt::Scope& s, std::string_view id) override {
    return timed("cleanup", [&] { return to_->RemoveNetwork(s, id); });
  }
  rt::Result<engine::Volume> CreateVolume(const rt::Scope& s,
                                          const engine::VolumeCreate& v) override {
    return timed("volumes", [&] { return to_->CreateVolume(s, v); });
  }
  rt::Error RemoveVolume(const rt::Scope& s, std::string_view n, bool force) override {
    return timed("cleanup", [&] { return to_->RemoveVolume(s, n, force); });
  }
  rt::Result<engine::ContainerCreateResponse> CreateContainer(
      const rt::Scope& s, const engine::ContainerConfig& c, const engine::HostConfig& h,
      const engine::NetworkingConfig& n, const std::optional<engine::Platform>& p,
      std::string_view name) override {
    // The holder is recognised by its name alone: a name ending in "-files" goes to "holder", any
    // other to "step". If the executor changed that suffix, the holder's creation would silently
    // move to the step phase.
    return timed(name.ends_with("-files") ? "holder" : "step",
                 [&] { return to_->CreateContainer(s, c, h, n, p, name); });
  }
  rt::Error StartContainer(const rt::Scope& s, std::string_view id) override {
    return timed("step", [&] { return to_->StartContainer(s, id); });
  }
  // Covers opening the stream only; reading the output from it later is not timed.
  rt::Result<std::unique_ptr<engine::AttachedStream>> AttachContainer(
      const rt::Scope& s, std::string_view id, const engine::AttachOptions& o) override {
    return timed("step", [&] { return to_->AttachContainer(s, id, o); });
  }
  // The time blocked in this call counts too, so the "step" figure includes waiting for the
  // container to finish and not just request overhead.
  rt::Result<int64_t> WaitContainer(const rt::Scope& s, std::string_view id) override {
    return timed("step", [&] { return to_->WaitContainer(s, id); });
  }
  rt::Error RemoveContainer(const rt::Scope& s, std::string_view id,
                            const engine::RemoveOptions& o) override {
    return timed(cleaning_ ? "cleanup" : "step", [&] { return to_->RemoveContainer(s, id, o); });
  }
  // Whatever time the call spends in `produce` is part of the phase, so building the tar is
  // measured along with sending it.
  rt::Error CopyToContainer(const rt::Scope& s, std::string_view id, std::string_view path,
                            const engine::CopyToOptions& o,
                            const engine::TarProducer& produce) override {
    return timed("holder", [&] { return to_->CopyToContainer(s, id, path, o, produce); });
  }
  // Ends when the reader is handed back, so what the caller reads afterwards is not in the figure.
  rt::Result<std::unique_ptr<rt::Reader>> CopyFromContainer(const rt::Scope& s, std::string_view id,
                                                            std::string_view path) override {
    return timed("holder", [&] { return to_->CopyFromContainer(s, id, path); });
  }

 private:
  // Atomic because it is read outside mu_, possibly on another thread than the one running
  // Cleanup.
  std::atomic<bool> cleaning_{false};
  std::mutex mu_;
  // Guarded by mu_. A phase appears with its first request, so one that had none gets no counter.
  std::map<std::string, double> ms_;
};

api::JobPayload trivialPayload(int64_t id) {
  api::JobPayload p;
  p.ID = id;
  p.Token = kJobToken;
  p.JobInfo.ProjectPath = "group/app";
  // With both strategies set to "none" the job has no sources to fetch, which keeps git out of the
  // measurement.
  p.GitInfo.Strategy = "none";
  p.GitInfo.SubmoduleStrategy = "none";
  p.RunnerInfo.TimeoutSeconds = 3600;
  // The 30 s intervals here and for the heartbeat are far longer than such a job should take, so
  // periodic requests should not disturb the timing.
  p.Trace = {.MaxBytes = 1 << 20, .MaxChunkBytes = 1 << 20, .UpdateIntervalSeconds = 30};
  p.Lease.HeartbeatIntervalSeconds = 30;
  p.Steps.push_back(api::Step{
      .Name = "script", .Script = {"true"}, .TimeoutSeconds = 3600, .When = "on_success"});
  return p;
}

void serveJobs(FakeCoordinator& fake) {
  // The same body answers every job, with id 1 even though the benchmark's job ids count up.
  fake.SetHandler("PUT", "/v1/code/runner/jobs/*", [](const RecordedRequest&) {
    return Reply::Json(200, R"({"id":1,"status":"success"})").WithHeader("Job-Status", "running");
  });
  fake.SetHandler("PATCH", "/v1/code/runner/jobs/*/trace", [](const RecordedRequest& req) {
    const std::string range = req.Header("Content-Range");
    // Turns the last byte offset of the chunk into the number of bytes held: "0-99" gives 99 + 1,
    // so the reply says "0-100". Without the header the reply is "0-0".
    const std::string held =
        range.empty() ? "0" : std::to_string(std::stoll(range.substr(range.find('-') + 1)) + 1);
    return Reply::Status(202).WithHeader("Range", "0-" + held);
  });
}

// Marks the start of Cleanup's removals: the step's own removal comes before.
class CleanupMarker : public executor::Executor {
 public:
  // Owns the executor but only refers to the engine, which must outlive it.
  CleanupMarker(std::unique_ptr<executor::Executor> inner, TimingEngine& timing)
      : inner_(std::move(inner)), timing_(timing) {}
  rt::Error Cleanup(const rt::Scope& s) override {
    timing_.SetCleaning(true);
    // The error is held back until the flag is down again, so a failed Cleanup does not make the
    // next job's step removals count as cleanup. One flag serves the whole engine, which works
    // because the jobs run one after another.
    rt::Error err = inner_->Cleanup(s);
    timing_.SetCleaning(false);
    return err;
  }
  // From here on the calls go to the inner executor unchanged.
  rt::Error Extract(const rt::Scope& s, const std::string& z,
                    const executor::WarnFunc& w) override {
    return inner_->Extract(s, z, w);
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
    return inner_->Walk(s, d, v);
  }
  rt::Error WriteFiles(const rt::Scope& s, std::span<const executor::File> f) override {
    return inner_->WriteFiles(s, f);
  }

 private:
  std::unique_ptr<executor::Executor> inner_;
  TimingEngine& timing_;
};

void BM_DockerTrivialJob(benchmark::State& state) {
  auto client = engine::NewClient({});
  if (!client) {
    state.SkipWithError("no Engine client");
    return;
  }
  auto timing = std::make_shared<TimingEngine>(std::move(*client));
  // Without TCP_NODELAY small replies could be held back by Nagle's algorithm, and that delay
  // would show up in the job's time.
  FakeCoordinator fake(std::nullopt, /*tcp_nodelay=*/true);
  serveJobs(fake);
  const std::string dir = *rt::MkdirTemp("/tmp", "docker-bench-");
  job::Settings settings;
  settings.API = std::move(*api::Client::New({.URL = fake.URL(), .Token = kRunnerToken}));
  settings.Runner.Executor = "docker";
  settings.Runner.Shell = "sh";
  settings.Runner.BuildsDir = "/builds";
  settings.Runner.CacheDir = "/cache";
  settings.Runner.WorkDir = dir + "/work";
  settings.Runner.ResolvedToken = kRunnerToken;
  settings.Runner.Docker = std::make_shared<config::Docker>();
  settings.Runner.Docker->Image = kImage;
  // An image that is already on the machine is used without a pull, so registry traffic stays out
  // of the figures.
  settings.Runner.Docker->PullPolicy = {"if-not-present"};
  settings.SystemID = "s_bench";
  // The factory below captures this copy and `timing` by reference, so both must live as long as
  // an executor may still be made.
  const config::Runner runner = settings.Runner;
  settings.NewExecutor = [&](const executor::Job& job) {
    auto made = executor::docker::NewWithEngine(runner, job, timing);
    if (!made) return made;
    // Both returns need the same type for the lambda's result to be deduced, hence the explicit
    // Result around the wrapped executor.
    return rt::Result<std::unique_ptr<executor::Executor>>(
        std::make_unique<CleanupMarker>(std::move(*made), *timing));
  };
  int64_t id = 1, jobs = 0;
  std::map<std::string, double> total;
  for (auto _ : state) {
    auto job = job::Runner::New(trivialPayload(id++), settings);
    job::Result r = job->Run(rt::Scope());
    // A job that fails early would look fast, so anything but a recorded success ends the run,
    // before its phase times are added.
    if (!r.Recorded || r.State != "success") {
      state.SkipWithError("the job was not recorded as a success");
      break;
    }
    ++jobs;
    for (const auto& [phase, ms] : timing->Take()) total[phase] += ms;
  }
  for (const auto& [phase, ms] : total) {
    // An average: 900 ms of "step" over 3 jobs is reported as step_ms = 300.
    state.counters[phase + "_ms"] = jobs ? ms / static_cast<double>(jobs) : 0;
  }
  fake.ClearRequests();
  std::filesystem::remove_all(dir);
}
// Wall time, since most of the work happens in the Engine's process and not in this one.
BENCHMARK(BM_DockerTrivialJob)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

void BM_DockerRunCLI(benchmark::State& state) {
  // Each iteration pays for a shell and for starting the docker client, as well as for the
  // container itself.
  const std::string command = "docker run --rm " + kImage + " true >/dev/null 2>&1";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("docker run failed");
      break;
    }
  }
}
BENCHMARK(BM_DockerRunCLI)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

}  // namespace

BENCHMARK_MAIN();
