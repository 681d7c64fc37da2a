// A trivial job (`true`, no git) from payload to recorded final update, through the job runner
// with the host-shell executor against the fake coordinator on 127.0.0.1; against running the
// same rendered script with bash directly. The difference is the runner's overhead per job.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/executor/shell/shell.h"
#include "internal/job/job.h"
#include "internal/jobobject/cgroup.h"
#include "internal/jobobject/jobobject.h"
#include "internal/rt/tempfile.h"
#include "internal/shellscript/shellscript.h"
#include "internal/testing/fake_coordinator.h"

extern char** environ;

namespace {

using namespace brelmoth;
using testing::FakeCoordinator;
using testing::RecordedRequest;
using testing::Reply;

const std::string kRunnerToken = "bcrt_abcd1234" + std::string(35, 'x');
const std::string kJobToken = "bcjt_" + std::string(43, 'j');

api::JobPayload trivialPayload(int64_t id) {
  api::JobPayload p;
  p.ID = id;
  p.Token = kJobToken;
  p.JobInfo.ProjectPath = "group/app";
  p.GitInfo.Strategy = "none";
  p.GitInfo.SubmoduleStrategy = "none";
  p.RunnerInfo.TimeoutSeconds = 3600;
  p.Trace = {.MaxBytes = 1 << 20, .MaxChunkBytes = 1 << 20, .UpdateIntervalSeconds = 30};
  p.Lease.HeartbeatIntervalSeconds = 30;
  p.Steps.push_back(api::Step{
      .Name = "script", .Script = {"true"}, .TimeoutSeconds = 3600, .When = "on_success"});
  return p;
}

// Answers every job's requests without keeping state: updates are recorded as given, log
// chunks are taken whole.
void serveJobs(FakeCoordinator& fake) {
  fake.SetHandler("PUT", "/v1/code/runner/jobs/*", [](const RecordedRequest&) {
    return Reply::Json(200, R"({"id":1,"status":"success"})").WithHeader("Job-Status", "running");
  });
  fake.SetHandler("PATCH", "/v1/code/runner/jobs/*/trace", [](const RecordedRequest& req) {
    const std::string range = req.Header("Content-Range");
    const std::string held =
        range.empty() ? "0" : std::to_string(std::stoll(range.substr(range.find('-') + 1)) + 1);
    return Reply::Status(202).WithHeader("Range", "0-" + held);
  });
}

void BM_RunnerTrivialJob(benchmark::State& state) {
  FakeCoordinator fake(std::nullopt, /*tcp_nodelay=*/true);
  serveJobs(fake);
  const std::string dir = *rt::MkdirTemp("/tmp", "job-bench-");
  job::Settings settings;
  settings.API = std::move(*api::Client::New({.URL = fake.URL(), .Token = kRunnerToken}));
  settings.Runner.Executor = "shell";
  settings.Runner.Shell = "bash";
  settings.Runner.BuildsDir = dir + "/builds";
  settings.Runner.WorkDir = dir + "/work";
  settings.Runner.ResolvedToken = kRunnerToken;
  settings.NewExecutor = [](const executor::Job& job) {
    return rt::Result<std::unique_ptr<executor::Executor>>(executor::shell::New(job));
  };
  int64_t id = 1;
  for (auto _ : state) {
    // Jobs come a poll apart, not back to back (see BM_StepStart).
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    state.ResumeTiming();
    auto runner = job::Runner::New(trivialPayload(id++), settings);
    job::Result r = runner->Run(rt::Scope());
    if (!r.Recorded || r.State != "success") {
      state.SkipWithError("the job was not recorded as a success");
      break;
    }
  }
  fake.ClearRequests();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RunnerTrivialJob)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// bash reading the same rendered script from a pipe, output discarded, in the same kind of project
// directory.
void BM_BashDirect(benchmark::State& state) {
  const std::string dir = *rt::MkdirTemp("/tmp", "job-bench-");
  const std::string project = dir + "/builds/abcd1234/0/group/app";
  std::filesystem::create_directories(project);
  const std::string script =
      *shellscript::Script{.Shell = "bash", .Dir = project, .Lines = {"true"}}.Build();
  const shellscript::HostInvocation bash = *shellscript::HostCommand("bash", false);
  std::vector<const char*> argv{bash.Program.c_str()};
  for (const std::string& arg : bash.Args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  for (auto _ : state) {
    int in[2];
    if (pipe(in) != 0) {
      state.SkipWithError("pipe");
      break;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    (void)!write(in[1], script.data(), script.size());
    close(in[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("bash failed");
      break;
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_BashDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The host-shell executor alone (Prepare, the step, Cleanup), to tell its share of the runner's
// time from the job runner's own.
void BM_ShellExecutorOnly(benchmark::State& state) {
  const std::string dir = *rt::MkdirTemp("/tmp", "job-bench-");
  rt::StringWriter log;
  executor::Job job;
  job.Shell = "bash";
  job.ProjectDir = dir + "/p";
  job.TmpDir = dir + "/p.tmp";
  job.HostWorkDir = dir;
  job.Log = &log;
  const std::string script =
      *shellscript::Script{.Shell = "bash", .Dir = job.ProjectDir, .Lines = {"true"}}.Build();
  std::filesystem::create_directories(job.ProjectDir);
  for (auto _ : state) {
    auto exe = executor::shell::New(job);
    auto t0 = std::chrono::steady_clock::now();
    (void)exe->Prepare(rt::Scope());
    auto t1 = std::chrono::steady_clock::now();
    auto r = exe->Run(rt::Scope(), executor::Command{.Name = "step_script", .Script = script});
    auto t2 = std::chrono::steady_clock::now();
    (void)exe->Cleanup(rt::Scope());
    auto t3 = std::chrono::steady_clock::now();
    state.counters["prepare_ms"] = std::chrono::duration<double, std::milli>(t1 - t0).count();
    state.counters["run_ms"] = std::chrono::duration<double, std::milli>(t2 - t1).count();
    state.counters["cleanup_ms"] = std::chrono::duration<double, std::milli>(t3 - t2).count();
    if (!r) state.SkipWithError("run failed");
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ShellExecutorOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// One step's process and its Job alone (`/bin/true`): made, started, waited for and closed, for
// each way a cgroup Job can take its process in, and the subreaper. Steps start 50 ms apart, as
// steps of real jobs do: moving a process into a cgroup waits for the kernel to quiesce (an RCU
// grace period) unless another move happened just before, which back-to-back starts would hide.
void BM_StepStart(benchmark::State& state) {
  const auto kind = state.range(0);
  auto parent = jobobject::OwnCgroupDir();
  if (kind != 2 && !parent) {
    state.SkipWithError("no cgroup v2 directory");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    state.ResumeTiming();
    std::unique_ptr<jobobject::Job> job;
    if (kind == 2) {
      job = std::move(*jobobject::New(jobobject::Containment::kSubreaper));
    } else {
      auto made = jobobject::CgroupJob::Create(
          *parent, kind == 0 ? jobobject::JoinMethod::kClone : jobobject::JoinMethod::kWrite);
      if (!made) {
        state.SkipWithError("no writable cgroup");
        break;
      }
      job = std::move(*made);
    }
    if (job->Start(jobobject::Command{.Path = "/bin/true"}) || !job->Wait(rt::Scope()) ||
        job->Close()) {
      state.SkipWithError("the step failed");
      break;
    }
  }
  state.SetLabel(kind == 0 ? "cgroup, born inside" : kind == 1 ? "cgroup, moved in" : "subreaper");
}
BENCHMARK(BM_StepStart)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
