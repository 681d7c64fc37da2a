// In-memory stand-ins for the job runner's boundaries, for its tests: an uploader whose
// coordinator is the test, and an executor whose steps the test scripts.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/executor/executor.h"
#include "internal/executor/job.h"
#include "internal/job/job.h"
#include "internal/job/uploader.h"
#include "internal/rt/scope.h"

namespace brelmoth::job::testing {

// What the fake uploader saw; shared with the test, which outlives nothing of the job.
struct UploaderRecord {
  std::mutex mu;
  UploaderConfig config;              // as handed over (callbacks included)
  std::optional<api::Time> deadline;  // of the acknowledgement
  rt::Error ackError;                 // what Acknowledge answers
  bool started = false;
  bool canceled = false;  // the "coordinator" asked to cancel
  bool aborted = false;   // the "coordinator" ended the job
  struct Final {
    std::string state, reason;
    std::optional<int> exitCode;
  };
  std::optional<Final> final;
  std::string log;  // the job log as it was when Finish was called

  // Act as the coordinator's answers do, through the job runner's callbacks.
  void Cancel() {
    {
      std::lock_guard lock(mu);
      canceled = true;
    }
    config.OnCancel();
  }
  void End(std::string_view status) {
    {
      std::lock_guard lock(mu);
      aborted = true;
    }
    config.OnAbort(status, "server reported the job finished");
  }
};

class FakeUploader : public Uploader {
 public:
  explicit FakeUploader(std::shared_ptr<UploaderRecord> rec) : rec_(std::move(rec)) {}
  rt::Error Acknowledge(const rt::Scope&, api::Time deadline) override {
    std::lock_guard lock(rec_->mu);
    rec_->deadline = deadline;
    return rec_->ackError;
  }
  void Start(const rt::Scope&) override {
    std::lock_guard lock(rec_->mu);
    rec_->started = true;
  }
  void Stop() override {}
  bool Aborted() const override {
    std::lock_guard lock(rec_->mu);
    return rec_->aborted;
  }
  bool CancelRequested() const override {
    std::lock_guard lock(rec_->mu);
    return rec_->canceled;
  }
  FinishResult Finish(const rt::Scope&, std::string_view state, std::string_view reason,
                      std::optional<int> exit_code) override {
    std::lock_guard lock(rec_->mu);
    auto all = rec_->config.Buffer->ReadRange(0, rec_->config.Buffer->Size());
    rec_->log = all ? *all : all.error().Message();
    if (rec_->aborted) return FinishResult{.Aborted = true};
    rec_->final = UploaderRecord::Final{std::string(state), std::string(reason), exit_code};
    return FinishResult{.Recorded = true, .JobStatus = std::string(state)};
  }

 private:
  std::shared_ptr<UploaderRecord> rec_;
};

inline UploaderFactory FakeUploaderFactory(std::shared_ptr<UploaderRecord> rec) {
  return [rec](UploaderConfig config) -> std::unique_ptr<Uploader> {
    rec->config = std::move(config);
    return std::make_unique<FakeUploader>(rec);
  };
}

// What the fake executor saw, and how its steps behave.
struct ExecutorRecord {
  std::mutex mu;
  executor::Job job;
  std::vector<std::string> calls;  // operation names, "Run:<step>" for steps
  std::vector<executor::Command> commands;
  std::vector<executor::File> files;
  int cleanups = 0;
  rt::Error prepareError;
  rt::Error cleanupError;
  // Called inside ImportSources when set.
  std::function<void()> importSources;
  // The step's behaviour; exits 0 when empty.
  std::function<rt::Result<int>(const rt::Scope&, const executor::Command&, rt::Writer& log)> run;
};

class FakeExecutor : public executor::Executor {
 public:
  explicit FakeExecutor(std::shared_ptr<ExecutorRecord> rec) : rec_(std::move(rec)) {}
  rt::Error Cleanup(const rt::Scope&) override {
    note("Cleanup");
    std::lock_guard lock(rec_->mu);
    ++rec_->cleanups;
    return rec_->cleanupError;
  }
  rt::Error Extract(const rt::Scope&, const std::string&, const executor::WarnFunc&) override {
    note("Extract");
    return {};
  }
  rt::Error ImportSources(const rt::Scope&) override {
    note("ImportSources");
    if (rec_->importSources) rec_->importSources();
    return {};
  }
  std::string Name() const override { return "fake"; }
  rt::Error Prepare(const rt::Scope&) override {
    note("Prepare");
    return rec_->prepareError;
  }
  rt::Result<std::string> ReadFile(const rt::Scope&, std::string_view, int64_t) override {
    return rt::Fail(rt::Error("no files here"));
  }
  rt::Result<int> Run(const rt::Scope& scope, const executor::Command& command) override {
    note("Run:" + command.Name);
    decltype(rec_->run) run;
    {
      std::lock_guard lock(rec_->mu);
      rec_->commands.push_back(command);
      run = rec_->run;
    }
    if (!run) return 0;
    return run(scope, command, *rec_->job.Log);
  }
  std::string SourcesDir() const override { return rec_->job.ProjectDir; }
  archive::TrackedSet Tracked(const rt::Scope&) override { return {}; }
  rt::Error Walk(const rt::Scope&, const executor::DescendFunc&,
                 const archive::WalkFunc&) override {
    return {};
  }
  rt::Error WriteFiles(const rt::Scope&, std::span<const executor::File> files) override {
    note("WriteFiles");
    std::lock_guard lock(rec_->mu);
    rec_->files.assign(files.begin(), files.end());
    return {};
  }

 private:
  void note(std::string call) {
    std::lock_guard lock(rec_->mu);
    rec_->calls.push_back(std::move(call));
  }
  std::shared_ptr<ExecutorRecord> rec_;
};

inline ExecutorFactory FakeExecutorFactory(std::shared_ptr<ExecutorRecord> rec) {
  return [rec](const executor::Job& job) -> rt::Result<std::unique_ptr<executor::Executor>> {
    rec->job = job;
    return std::unique_ptr<executor::Executor>(std::make_unique<FakeExecutor>(rec));
  };
}

}  // namespace brelmoth::job::testing
