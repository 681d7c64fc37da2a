// Test support of the Docker executor's tests: the Engine of this machine, a job whose every
// Engine object carries a label naming the test run, and a job log that tests can wait on.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/engine/engine.h"
#include "internal/engine/forwarding_engine.h"
#include "internal/executor/docker/docker.h"
#include "internal/executor/docker/names.h"
#include "internal/executor/job.h"
#include "internal/rt/crypto.h"
#include "internal/rt/io.h"
#include "internal/rt/tempfile.h"
#include "internal/shellscript/shellscript.h"
#include "internal/testing/engine_testbed.h"

namespace brelmoth::executor::docker::testbed {

using namespace std::chrono_literals;

// The test bed's images (scripts/testbed.sh).
inline const std::string kJobImage(testing::kJobImage);
inline const std::string kHelperImage(testing::kHelperImage);

// The label that marks every Engine object of a test; TestJob gives each job a value of its own.
inline const std::string kRunLabel(testing::kTestRunLabel);

// The Engine on this machine; nullptr when none answers (the caller skips, or fails under CI).
inline std::shared_ptr<engine::Engine> LocalEngine() {
  auto client = engine::NewClient({});
  if (!client) return nullptr;
  std::shared_ptr<engine::Engine> engine = std::move(*client);
  if (!engine->Ping(rt::Scope::Background().WithTimeout(10s))) return nullptr;
  return engine;
}

#define BRELMOTH_REQUIRE_ENGINE(engine)                                               \
  do {                                                                                \
    if (!(engine)) {                                                                  \
      const char* ci = std::getenv("CI");                                             \
      if (ci && std::string_view(ci) == "true") FAIL() << "no Docker Engine answers"; \
      GTEST_SKIP() << "no Docker Engine answers on this machine";                     \
    }                                                                                 \
  } while (0)

// Collects everything written, from any thread; WaitFor lets a test wait for a text.
class SyncLog : public rt::Writer {
 public:
  rt::Error Write(std::string_view bytes) override {
    {
      std::lock_guard lock(mu_);
      text_.append(bytes);
    }
    changed_.notify_all();
    return {};
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  bool WaitFor(std::string_view want, std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return text_.find(want) != std::string::npos; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string text_;
};

// One job of a test: a runner with a docker section, the Job record and a host folder; every
// Engine object made for it carries kRunLabel = run, and whatever is left is removed at the end.
class TestJob {
 public:
  explicit TestJob(std::shared_ptr<engine::Engine> engine, int64_t id = 1)
      : engine_(std::move(engine)), run_(rt::RandomHex(8).value()) {
    host_ = rt::MkdirTemp(::testing::TempDir(), "docker-executor-*").value_or("/nonexistent");
    runner.Executor = "docker";
    runner.Docker = std::make_shared<config::Docker>();
    runner.Docker->Image = kJobImage;
    runner.Docker->HelperImage = kHelperImage;
    runner.Docker->PullPolicy = {"if-not-present"};
    job.ID = id;
    job.Shell = "sh";
    job.BuildsDir = "/builds";
    job.CacheDir = "/cache";
    job.ProjectDir = "/builds/abcd1234/0/group/project";
    job.TmpDir = "/builds/abcd1234/0.tmp/group/project";
    job.HostWorkDir = host_ + "/work";
    job.HostSourcesDir = host_ + "/sources";
    job.GitBinary = "git";
    job.Log = &log;
    job.Labels = {{LabelKey(".runner.managed"), "true"},
                  {LabelKey(".runner.system-id"), "s_test" + run_},
                  {LabelKey(".runner.short-token"), run_.substr(0, 8)},
                  {LabelKey(".runner.job-id"), std::to_string(id)},
                  {LabelKey(".runner.concurrent-id"), "0"},
                  {kRunLabel, run_}};
    std::filesystem::create_directories(job.HostWorkDir);
  }

  ~TestJob() {
    RemoveLeftovers();
    std::error_code ec;
    std::filesystem::remove_all(host_, ec);
  }

  std::unique_ptr<Executor> Make() { return NewWithEngine(runner, job, engine_).value(); }

  // "name (kind)" of every container, network and volume of this run still on the Engine.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    engine::ListFilter filter{.Labels = {kRunLabel + "=" + run_}};
    rt::Scope scope = rt::Scope::Background().WithTimeout(60s);
    if (auto list = engine_->ListContainers(scope, {.All = true, .Filter = filter})) {
      for (const auto& c : *list) {
        out.push_back((c.Names.value.empty() ? c.Id.value : c.Names.value[0]) + " (container)");
      }
    }
    if (auto list = engine_->ListNetworks(scope, filter)) {
      for (const auto& n : *list) out.push_back(n.Name.value + " (network)");
    }
    if (auto list = engine_->ListVolumes(scope, filter)) {
      for (const auto& v : *list) out.push_back(v.Name.value + " (volume)");
    }
    return out;
  }

  void RemoveLeftovers() const {
    rt::Error err = SweepEngine(rt::Scope::Background().WithTimeout(120s), *engine_,
                                job.Labels.at(LabelKey(".runner.system-id")),
                                job.Labels.at(LabelKey(".runner.short-token")));
    EXPECT_FALSE(err) << err.Message();
  }

  // A step of `lines` for the job's shell.
  Command Step(std::vector<std::string> lines, std::string name = "step_script",
               vars::List env = {}) const {
    shellscript::Script script{.Shell = job.Shell, .Lines = std::move(lines)};
    return Command{
        .Name = std::move(name), .Script = script.Build().value(), .Env = std::move(env)};
  }

  const std::string& run() const { return run_; }
  engine::Engine& engine() const { return *engine_; }

  SyncLog log;  // declared before the job that points at it
  config::Runner runner;
  Job job;

 private:
  std::shared_ptr<engine::Engine> engine_;
  std::string run_;
  std::string host_;
};

}  // namespace brelmoth::executor::docker::testbed
