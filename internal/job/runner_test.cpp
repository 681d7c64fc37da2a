// The job runner driven end to end with an in-memory uploader and executor: the job log it
// writes, the outcome it reports and the order in which it uses the executor.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>

#include "internal/executor/errors.h"
#include "internal/job/fakes_for_test.h"
#include "internal/job/job.h"
#include "internal/rt/tempfile.h"

// A namespace of its own: the test program is a unity build, and other tests here give their
// helpers the same names.
namespace brelmoth::job::runner_test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::ExecutorRecord;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;
using testing::UploaderRecord;

const std::string kRunnerToken = "bcrt_abcd1234" + std::string(35, 'x');
const std::string kJobToken = "bcjt_" + std::string(43, 'j');

api::JobPayload validPayload() {
  api::JobPayload p;
  p.ID = 42;
  p.Token = kJobToken;
  p.JobInfo.Name = "test";
  p.JobInfo.Stage = "build";
  p.JobInfo.ProjectPath = "group/app";
  p.JobInfo.PipelineID = 7;
  p.GitInfo.Strategy = "none";
  p.GitInfo.SubmoduleStrategy = "none";
  p.RunnerInfo.TimeoutSeconds = 3600;
  p.Trace = {.MaxBytes = 1 << 20, .MaxChunkBytes = 1 << 16, .UpdateIntervalSeconds = 30};
  p.Lease.HeartbeatIntervalSeconds = 30;
  p.Steps.push_back(api::Step{
      .Name = "script", .Script = {"echo hello"}, .TimeoutSeconds = 3600, .When = "on_success"});
  return p;
}

// Blocks the step until its scope ends, as a real executor's Run does.
rt::Result<int> blockUntilStopped(const rt::Scope& scope) {
  scope.Wait();
  return rt::Fail(scope.Err());
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *rt::MkdirTemp(::testing::TempDir(), "job-runner-test-");
    settings_.Runner.Name = "box";
    settings_.Runner.Executor = "shell";
    settings_.Runner.Shell = "bash";
    settings_.Runner.BuildsDir = dir_ + "/builds";
    settings_.Runner.WorkDir = dir_ + "/work";
    settings_.Runner.ResolvedToken = kRunnerToken;
    settings_.SystemID = "s_0123456789ab";
    settings_.Version = "1.2.3";
    settings_.Revision = "abc123";
    settings_.Hostname = "host-1";
    settings_.NewExecutor = testing::FakeExecutorFactory(exe_);
    settings_.NewUploader = testing::FakeUploaderFactory(up_);
    settings_.OnAcknowledged = [this](bool ack) { acks_.push_back(ack); };
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  Result run(api::JobPayload payload, std::function<void(Runner&)> before = {}) {
    auto runner = Runner::New(std::move(payload), settings_);
    if (before) before(*runner);
    return runner->Run(rt::Scope());
  }

  // The job log with its section lines reduced to "[start name]" and "[end name]".
  std::string plainLog() const {
    std::string out;
    std::string_view log = up_->log;
    while (!log.empty()) {
      size_t nl = log.find('\n');
      std::string_view line = log.substr(0, nl);
      log.remove_prefix(nl == std::string_view::npos ? log.size() : nl + 1);
      bool section = false;
      for (std::string_view kind : {"section_start:", "section_end:"}) {
        if (!line.starts_with(kind)) continue;
        size_t colon = line.find(':', kind.size());
        size_t cr = line.find('\r');
        std::string name(line.substr(colon + 1, cr - colon - 1));
        out += (kind == "section_start:" ? "[start " : "[end ") + name + "]\n";
        section = true;
      }
      if (section) continue;
      out += std::string(line) + "\n";
    }
    return out;
  }

  std::string dir_;
  Settings settings_;
  std::shared_ptr<ExecutorRecord> exe_ = std::make_shared<ExecutorRecord>();
  std::shared_ptr<UploaderRecord> up_ = std::make_shared<UploaderRecord>();
  std::vector<bool> acks_;
};

TEST_F(RunnerTest, SuccessfulJobWritesHeaderSectionsAndLastLine) {
  exe_->run = [](const rt::Scope&, const executor::Command&, rt::Writer& log) {
    (void)log.Write("hello " + kJobToken + "\n");
    return rt::Result<int>(0);
  };
  Result r = run(validPayload());

  EXPECT_EQ(r.JobID, 42);
  EXPECT_EQ(r.State, "success");
  EXPECT_TRUE(r.Recorded);
  EXPECT_FALSE(r.Aborted);
  EXPECT_THAT(acks_, ElementsAre(true));
  ASSERT_TRUE(up_->final);
  EXPECT_EQ(up_->final->state, "success");
  EXPECT_EQ(up_->final->reason, "");
  EXPECT_EQ(up_->final->exitCode, std::nullopt);

  const std::string header =
      "\x1b[0;33mRunning with the shell executor: the job runs directly on the runner host "
      "without isolation.\x1b[0;m\n"
      "Running with brelmoth-runner 1.2.3 (abc123)\n"
      "  on box abcd1234, system ID: s_0123456789ab\n";
  EXPECT_TRUE(up_->log.starts_with(header)) << up_->log;
  EXPECT_TRUE(up_->log.ends_with("\x1b[32;1mJob succeeded\x1b[0;m\n")) << up_->log;
  EXPECT_THAT(up_->log, HasSubstr("\r\x1b[0K\x1b[36;1mPreparing the \"fake\" executor\x1b[0;m\n"));
  const std::string log = plainLog();
  EXPECT_EQ(log.substr(log.find("system ID: ") + 11),
            std::string("s_0123456789ab\n") +
                "[start prepare_executor]\n[end prepare_executor]\n"
                "[start prepare_script]\nRunning on host-1...\n[end prepare_script]\n"
                "[start get_sources]\nSkipping Git repository setup (GIT_STRATEGY: none)\n"
                "[end get_sources]\n"
                "[start step_script]\nhello [MASKED]\n[end step_script]\n"
                "[start cleanup_file_variables]\n[end cleanup_file_variables]\n"
                "\x1b[32;1mJob succeeded\x1b[0;m\n");
  EXPECT_THAT(exe_->calls,
              ElementsAre("Prepare", "WriteFiles", "ImportSources", "Run:step_script", "Cleanup"));
  ASSERT_EQ(exe_->commands.size(), 1u);
  EXPECT_EQ(exe_->commands[0].Env.Get("CI_JOB_STATUS"), "running");
  EXPECT_THAT(exe_->commands[0].Script, HasSubstr("echo hello"));
  // The job's work directory is gone with the job.
  EXPECT_TRUE(std::filesystem::is_empty(settings_.Runner.WorkDir + "/jobs"));
}

TEST_F(RunnerTest, SectionTimestampsAreCurrentUnixSeconds) {
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  run(validPayload());
  const size_t at = up_->log.find("section_start:");
  ASSERT_NE(at, std::string::npos);
  const int64_t stamp = std::stoll(up_->log.substr(at + 14, 10));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, before + 600);
}

TEST_F(RunnerTest, FailingScriptRunsAfterScriptWithFailedStatus) {
  api::JobPayload p = validPayload();
  p.Steps.push_back(api::Step{
      .Name = "after_script", .Script = {"echo after"}, .TimeoutSeconds = 60, .When = "always"});
  exe_->run = [](const rt::Scope&, const executor::Command& c, rt::Writer&) {
    return rt::Result<int>(c.Name == "step_script" ? 3 : 5);
  };
  Result r = run(p);

  EXPECT_EQ(r.State, "failed");
  EXPECT_EQ(r.FailureReason, "script_failure");
  EXPECT_EQ(r.ExitCode, 3);
  ASSERT_EQ(exe_->commands.size(), 2u);
  EXPECT_EQ(exe_->commands[1].Name, "after_script");
  EXPECT_EQ(exe_->commands[1].Env.Get("CI_JOB_STATUS"), "failed");
  const std::string log = plainLog();
  EXPECT_THAT(log, HasSubstr("[start after_script]\n\x1b[32;1mRunning after script...\x1b[0;m\n"
                             "\x1b[0;33mWARNING: after_script failed, but the job continues "
                             "unaffected: exit code 5\x1b[0;m\n[end after_script]\n"));
  EXPECT_TRUE(log.ends_with("\x1b[31;1mERROR: Job failed: exit code 3\x1b[0;m\n")) << log;
}

TEST_F(RunnerTest, UnacceptedFailureReasonBecomesUnknownWithoutExitCode) {
  api::JobPayload p = validPayload();
  p.Features.FailureReasons = {"runner_system_failure", "job_execution_timeout"};
  exe_->run = [](const rt::Scope&, const executor::Command&, rt::Writer&) {
    return rt::Result<int>(3);
  };
  Result r = run(p);
  EXPECT_EQ(r.State, "failed");
  EXPECT_EQ(r.FailureReason, "unknown_failure");
  EXPECT_EQ(r.ExitCode, std::nullopt);
  EXPECT_EQ(up_->final->reason, "unknown_failure");
  EXPECT_EQ(up_->final->exitCode, std::nullopt);
}

TEST_F(RunnerTest, CancelRunsAfterScriptAndReportsCanceled) {
  api::JobPayload p = validPayload();
  p.Steps.push_back(api::Step{
      .Name = "after_script", .Script = {"echo after"}, .TimeoutSeconds = 60, .When = "always"});
  exe_->run = [this](const rt::Scope& scope, const executor::Command& c, rt::Writer&) {
    if (c.Name != "step_script") return rt::Result<int>(0);
    up_->Cancel();
    return blockUntilStopped(scope);
  };
  Result r = run(p);
  EXPECT_EQ(r.State, "canceled");
  EXPECT_EQ(r.FailureReason, "");
  ASSERT_EQ(exe_->commands.size(), 2u);
  EXPECT_EQ(exe_->commands[1].Env.Get("CI_JOB_STATUS"), "canceled");
  EXPECT_TRUE(up_->log.ends_with("\x1b[31;1mERROR: Job failed: canceled\x1b[0;m\n"));
  EXPECT_THAT(up_->log, Not(HasSubstr("Running the script failed")));
}

TEST_F(RunnerTest, CancelDuringAfterScriptTurnsSuccessIntoCanceled) {
  api::JobPayload p = validPayload();
  p.Steps.push_back(api::Step{
      .Name = "after_script", .Script = {"echo after"}, .TimeoutSeconds = 60, .When = "always"});
  exe_->run = [this](const rt::Scope&, const executor::Command& c, rt::Writer&) {
    if (c.Name == "after_script") up_->Cancel();
    return rt::Result<int>(0);
  };
  Result r = run(p);
  EXPECT_EQ(r.State, "canceled");
  EXPECT_EQ(up_->final->reason, "");
  EXPECT_TRUE(up_->log.ends_with("\x1b[31;1mERROR: Job failed: canceled\x1b[0;m\n"));
}

TEST_F(RunnerTest, ServerEndStopsWithoutLastLineOrFinalUpdate) {
  api::JobPayload p = validPayload();
  p.Steps.push_back(api::Step{
      .Name = "after_script", .Script = {"echo after"}, .TimeoutSeconds = 60, .When = "always"});
  exe_->run = [this](const rt::Scope& scope, const executor::Command&, rt::Writer&) {
    up_->End("failed");
    return blockUntilStopped(scope);
  };
  Result r = run(p);
  EXPECT_TRUE(r.Aborted);
  EXPECT_EQ(r.State, "");
  EXPECT_FALSE(r.Recorded);
  EXPECT_FALSE(up_->final);
  EXPECT_EQ(exe_->commands.size(), 1u);  // no after-script
  EXPECT_EQ(exe_->cleanups, 1);
}

TEST_F(RunnerTest, InterruptDuringScriptFailsWithRunnerInterrupted) {
  std::unique_ptr<Runner> runner;
  exe_->run = [&](const rt::Scope& scope, const executor::Command&, rt::Writer&) {
    runner->Interrupt();
    runner->Interrupt();  // harmless
    return blockUntilStopped(scope);
  };
  runner = Runner::New(validPayload(), settings_);
  Result r = runner->Run(rt::Scope());
  EXPECT_EQ(r.State, "failed");
  EXPECT_EQ(r.FailureReason, "runner_interrupted");
  EXPECT_TRUE(
      up_->log.ends_with("\x1b[31;1mERROR: Job failed: the runner is shutting down\x1b[0;m\n"));
}

TEST_F(RunnerTest, InterruptBeforeAcknowledgementStillAcknowledges) {
  exe_->run = [](const rt::Scope& scope, const executor::Command&, rt::Writer&) {
    return blockUntilStopped(scope);
  };
  Result r = run(validPayload(), [](Runner& runner) { runner.Interrupt(); });
  EXPECT_TRUE(up_->deadline.has_value());
  EXPECT_THAT(acks_, ElementsAre(true));
  EXPECT_EQ(r.State, "failed");
  EXPECT_EQ(r.FailureReason, "runner_interrupted");
  // No stage starts after the interrupt: only the executor's cleanup runs.
  EXPECT_THAT(exe_->calls, ElementsAre("Cleanup"));
  const std::string log = plainLog();
  EXPECT_EQ(log.substr(log.find("system ID: ") + 11),
            "s_0123456789ab\n"
            "[start cleanup_file_variables]\n[end cleanup_file_variables]\n"
            "\x1b[31;1mERROR: Job failed: the runner is shutting down\x1b[0;m\n");
}

TEST_F(RunnerTest, ACancelBeforeTheScriptSkipsItButNotTheAfterScript) {
  api::JobPayload p = validPayload();
  p.Steps.push_back(api::Step{
      .Name = "after_script", .Script = {"echo after"}, .TimeoutSeconds = 60, .When = "always"});
  exe_->importSources = [this] { up_->Cancel(); };
  exe_->run = [](const rt::Scope&, const executor::Command&, rt::Writer&) {
    return rt::Result<int>(0);
  };
  Result r = run(p);
  EXPECT_EQ(r.State, "canceled");
  EXPECT_THAT(exe_->calls,
              ElementsAre("Prepare", "WriteFiles", "ImportSources", "Run:after_script", "Cleanup"));
  EXPECT_THAT(up_->log, Not(HasSubstr("step_script")));
}

TEST_F(RunnerTest, TheJobDirectoryAndItsMissingParentsAreOwnerOnly) {
  settings_.Runner.WorkDir = dir_ + "/new/work";
  std::vector<unsigned> modes;
  exe_->run = [&](const rt::Scope&, const executor::Command&, rt::Writer&) {
    for (const std::string& d : {dir_ + "/new", dir_ + "/new/work", dir_ + "/new/work/jobs"}) {
      modes.push_back(static_cast<unsigned>(std::filesystem::status(d).permissions()));
    }
    return rt::Result<int>(0);
  };
  ::mode_t old = ::umask(0);
  Result r = run(validPayload());
  ::umask(old);
  EXPECT_EQ(r.State, "success");
  EXPECT_THAT(modes, ElementsAre(0700u, 0700u, 0700u));
}

TEST_F(RunnerTest, CancelThenInterruptEndsInterrupted) {
  api::JobPayload p = validPayload();
  // Holds the job until the interrupt has reached the finishing scope, when it runs at all.
  p.Steps.push_back(api::Step{
      .Name = "after_script", .Script = {"echo after"}, .TimeoutSeconds = 60, .When = "always"});
  std::unique_ptr<Runner> runner;
  exe_->run = [&](const rt::Scope& scope, const executor::Command& c, rt::Writer&) {
    if (c.Name == "after_script") return blockUntilStopped(scope);
    up_->Cancel();
    runner->Interrupt();
    return blockUntilStopped(scope);
  };
  runner = Runner::New(p, settings_);
  Result r = runner->Run(rt::Scope());
  EXPECT_EQ(r.State, "failed");
  EXPECT_EQ(r.FailureReason, "runner_interrupted");
}

TEST_F(RunnerTest, JobTimeoutEndsTheJob) {
  api::JobPayload p = validPayload();
  p.RunnerInfo.TimeoutSeconds = 1;
  exe_->run = [](const rt::Scope& scope, const executor::Command&, rt::Writer&) {
    return blockUntilStopped(scope);
  };
  Result r = run(p);
  EXPECT_EQ(r.State, "failed");
  EXPECT_EQ(r.FailureReason, "job_execution_timeout");
  EXPECT_TRUE(up_->log.ends_with(
      "\x1b[31;1mERROR: Job failed: execution took longer than 1 seconds\x1b[0;m\n"))
      << up_->log;
}

TEST_F(RunnerTest, StepTimeoutEndsTheStepWithItsDuration) {
  api::JobPayload p = validPayload();
  p.Steps[0].TimeoutSeconds = 1;
  exe_->run = [](const rt::Scope& scope, const executor::Command&, rt::Writer&) {
    return blockUntilStopped(scope);
  };
  Result r = run(p);
  EXPECT_EQ(r.State, "failed");
  EXPECT_EQ(r.FailureReason, "job_execution_timeout");
  EXPECT_TRUE(up_->log.ends_with(
      "\x1b[31;1mERROR: Job failed: the script exceeded its timeout of 1s\x1b[0;m\n"))
      << up_->log;
}

TEST_F(RunnerTest, StepThatNeverStartedIsRetried) {
  api::JobPayload p = validPayload();
  p.Variables.push_back({.Key = "EXECUTOR_JOB_SECTION_ATTEMPTS", .Value = "3", .Public = true});
  int runs = 0;
  exe_->run = [&](const rt::Scope&, const executor::Command&, rt::Writer&) -> rt::Result<int> {
    if (++runs < 3) {
      return rt::Fail(executor::NotStarted(rt::Error("no shell at https://u:p@h/x")));
    }
    return 0;
  };
  Result r = run(p);
  EXPECT_EQ(r.State, "success");
  EXPECT_EQ(runs, 3);
  for (int attempt : {2, 3}) {
    EXPECT_THAT(up_->log,
                HasSubstr(fmt::format("\x1b[0;33mWARNING: step_script could not start (no shell "
                                      "at https://[REDACTED]@h/x): retrying (attempt {} of 3)",
                                      attempt)));
  }
}

TEST_F(RunnerTest, OutOfRangeAttemptsWarnAndTryOnce) {
  api::JobPayload p = validPayload();
  p.Variables.push_back({.Key = "EXECUTOR_JOB_SECTION_ATTEMPTS", .Value = "11", .Public = true});
  int runs = 0;
  exe_->run = [&](const rt::Scope&, const executor::Command&, rt::Writer&) -> rt::Result<int> {
    ++runs;
    return rt::Fail(executor::NotStarted(rt::Error("no shell")));
  };
  Result r = run(p);
  EXPECT_EQ(runs, 1);
  EXPECT_THAT(up_->log, HasSubstr("WARNING: EXECUTOR_JOB_SECTION_ATTEMPTS must be a number from 1 "
                                  "to 10; using 1"));
  EXPECT_EQ(r.FailureReason, "runner_system_failure");
  EXPECT_THAT(up_->log, HasSubstr("ERROR: Running the script failed: no shell"));
}

TEST_F(RunnerTest, InvalidPayloadGivesHeaderAndOneRedLineOnly) {
  api::JobPayload p = validPayload();
  p.Steps.clear();
  Result r = run(p);
  EXPECT_EQ(r.State, "failed");
  EXPECT_EQ(r.FailureReason, "runner_unsupported");
  EXPECT_THAT(up_->log, Not(HasSubstr("section_")));
  EXPECT_THAT(up_->log, HasSubstr("\x1b[31;1minvalid job payload: steps must not be empty"));
  EXPECT_TRUE(exe_->calls.empty());
}

TEST_F(RunnerTest, BadEnvironmentEntryFailsBeforeTheExecutor) {
  settings_.Runner.Environment = {"NOEQUALS"};
  Result r = run(validPayload());
  EXPECT_EQ(r.FailureReason, "runner_configuration_error");
  EXPECT_TRUE(exe_->calls.empty());
  EXPECT_TRUE(
      up_->log.ends_with("\x1b[31;1mERROR: Job failed: invalid runner configuration\x1b[0;m\n"));
}

TEST_F(RunnerTest, VariablesThatExpandPastTheirBoundFailTheJobAlone) {
  // Each value twice the one before: unbounded, 41 links would need terabytes.
  api::JobPayload p = validPayload();
  p.Variables.push_back(api::Variable{.Key = "V0", .Value = std::string(50, 'x')});
  for (int i = 1; i <= 41; ++i) {
    p.Variables.push_back(
        api::Variable{.Key = "V" + std::to_string(i), .Value = fmt::format("$V{0}$V{0}", i - 1)});
  }
  Result r = run(p);
  EXPECT_EQ(r.State, "failed");
  EXPECT_EQ(r.FailureReason, "runner_unsupported");
  EXPECT_TRUE(exe_->calls.empty());
  EXPECT_THAT(up_->log,
              HasSubstr("\x1b[31;1mvariable V15 expands to more than 1048576 bytes\x1b[0;m\n"));
  EXPECT_TRUE(
      up_->log.ends_with("\x1b[31;1mERROR: Job failed: the job variables are too large\x1b[0;m\n"));
}

TEST_F(RunnerTest, ExecutorFactoryReasonIsKept) {
  settings_.NewExecutor =
      [](const executor::Job&) -> rt::Result<std::unique_ptr<executor::Executor>> {
    return rt::Fail(executor::WithReason("image_pull_failure", rt::Error("no image")));
  };
  Result r = run(validPayload());
  EXPECT_EQ(r.FailureReason, "image_pull_failure");
  EXPECT_THAT(up_->log, Not(HasSubstr("cleanup_file_variables")));
}

TEST_F(RunnerTest, PrepareFailureStillCleansUpOnce) {
  exe_->prepareError = rt::Error("cannot reach https://user:secret@registry/x");
  exe_->cleanupError = rt::Error("disk gone");
  Result r = run(validPayload());
  EXPECT_EQ(r.FailureReason, "runner_system_failure");
  EXPECT_EQ(exe_->cleanups, 1);
  EXPECT_THAT(exe_->calls, ElementsAre("Prepare", "Cleanup"));
  const std::string log = plainLog();
  EXPECT_THAT(log, HasSubstr("ERROR: Preparing the executor failed: cannot reach "
                             "https://[REDACTED]@registry/x"));
  EXPECT_THAT(log, HasSubstr("[start cleanup_file_variables]\n\x1b[0;33mWARNING: Cleanup failed: "
                             "disk gone\x1b[0;m\n[end cleanup_file_variables]\n"));
}

// Collects process-log records; safe from many threads.
class LockedWriter : public rt::Writer {
 public:
  rt::Error Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    data_.append(bytes);
    return {};
  }
  std::string data() {
    std::lock_guard lock(mu_);
    return data_;
  }

 private:
  std::mutex mu_;
  std::string data_;
};

TEST_F(RunnerTest, ProcessLogNamesTheJobAndNoSecret) {
  auto sink = std::make_shared<LockedWriter>();
  settings_.Logger = log::Logger(sink, {.format = log::Format::kText});
  api::JobPayload p = validPayload();
  p.Variables.push_back({.Key = "SECRET", .Value = "hunter2", .Masked = true});
  run(p);
  const std::string logged = sink->data();
  EXPECT_THAT(logged, HasSubstr("job started"));
  EXPECT_THAT(logged, HasSubstr("job finished"));
  EXPECT_THAT(logged, HasSubstr("job_id=42"));
  EXPECT_THAT(logged, HasSubstr("project_path=group/app"));
  EXPECT_THAT(logged, HasSubstr("pipeline_id=7"));
  for (const std::string& secret : {kJobToken, kRunnerToken, std::string("hunter2")}) {
    EXPECT_THAT(logged, Not(HasSubstr(secret)));
  }
}

TEST_F(RunnerTest, FailedAcknowledgementRunsNothing) {
  auto sink = std::make_shared<LockedWriter>();
  settings_.Logger = log::Logger(sink, {.format = log::Format::kText});
  up_->ackError = rt::Error("job lease lost");
  Result r = run(validPayload());
  EXPECT_THAT(sink->data(), HasSubstr("lease not acknowledged: the job is not run"));
  EXPECT_TRUE(r.Aborted);
  EXPECT_EQ(r.State, "");
  EXPECT_THAT(acks_, ElementsAre(false));
  EXPECT_TRUE(exe_->calls.empty());
  EXPECT_TRUE(std::filesystem::is_empty(settings_.Runner.WorkDir + "/jobs"));
}

TEST_F(RunnerTest, WorkDirectoryFailureAbortsBeforeAnyRequest) {
  std::ofstream(dir_ + "/file") << "x";
  settings_.Runner.WorkDir = dir_ + "/file";
  Result r = run(validPayload());
  EXPECT_TRUE(r.Aborted);
  EXPECT_THAT(acks_, ElementsAre(false));
  EXPECT_FALSE(up_->deadline.has_value());
}

TEST_F(RunnerTest, AcknowledgementDeadline) {
  for (auto [lead, expect_own] : {std::pair{5s, false}, std::pair{60s, true}}) {
    api::JobPayload p = validPayload();
    const api::Time by = std::chrono::system_clock::now() + lead;
    p.Lease.AcknowledgeBy = by;
    run(p);
    ASSERT_TRUE(up_->deadline);
    if (expect_own) {
      EXPECT_EQ(*up_->deadline, by);
    } else {
      EXPECT_GT(*up_->deadline, by + 20s);
    }
  }
}

TEST_F(RunnerTest, UploaderSettingsFromThePayload) {
  api::JobPayload p = validPayload();
  p.Trace.MaxChunkBytes = 32 << 20;
  p.Trace.UpdateIntervalSeconds = 5;
  p.Lease.HeartbeatIntervalSeconds = 7;
  run(p);
  EXPECT_EQ(up_->config.MaxChunkBytes, 16 << 20);
  EXPECT_EQ(up_->config.UpdateInterval, 5s);
  EXPECT_EQ(up_->config.HeartbeatInterval, 7s);
  EXPECT_EQ(up_->config.JobID, 42);
  EXPECT_EQ(up_->config.Token, kJobToken);
}

TEST_F(RunnerTest, SecretsAreMaskedInTheJobLog) {
  api::JobPayload p = validPayload();
  p.Variables = {
      {.Key = "CERT", .Value = "pa$$word", .Masked = true, .File = true},
      {.Key = "DOCKER_AUTH_CONFIG", .Value = "{\"auths\":{\"r\":{}}}", .File = true},
  };
  p.Credentials = {{.Type = "git", .URL = "http://h", .Username = "u", .Password = "gitpass"}};
  exe_->run = [](const rt::Scope&, const executor::Command&, rt::Writer& log) {
    (void)log.Write(fmt::format("{} {} {} {} {}\n", "pa$word", "{\"auths\":{\"r\":{}}}",
                                kRunnerToken, "gitpass", "Basic dTpnaXRwYXNz"));
    return rt::Result<int>(0);
  };
  Result r = run(p);
  EXPECT_EQ(r.State, "success");
  EXPECT_THAT(plainLog(), HasSubstr("\n[MASKED] [MASKED] [MASKED] [MASKED] [MASKED]\n"));
  // The files reach the executor with their expanded content, mode 0600, in the temporary
  // directory beside the numeric concurrency folder.
  ASSERT_EQ(exe_->files.size(), 2u);
  EXPECT_EQ(exe_->files[0].Content, "pa$word");
  EXPECT_EQ(exe_->files[0].Mode, 0600u);
  EXPECT_EQ(exe_->files[0].Path, settings_.Runner.BuildsDir + "/abcd1234/0.tmp/group/app/CERT");
  EXPECT_EQ(exe_->job.DockerAuthConfig, "{\"auths\":{\"r\":{}}}");
  // The executor learns every value the log masks, so it can keep them out of what others read.
  EXPECT_THAT(exe_->job.Secrets,
              IsSupersetOf({kJobToken, kRunnerToken, std::string("gitpass"), std::string("pa$word"),
                            std::string("{\"auths\":{\"r\":{}}}")}));
}

TEST_F(RunnerTest, HugeTimeoutsSaturate) {
  api::JobPayload p = validPayload();
  p.RunnerInfo.TimeoutSeconds = std::numeric_limits<int64_t>::max();
  p.Steps[0].TimeoutSeconds = std::numeric_limits<int64_t>::max();
  Result r = run(p);
  EXPECT_EQ(r.State, "success");
  EXPECT_GT(exe_->job.Timeout, std::chrono::hours(24 * 365 * 100));
}

// An executor task that keeps writing until the executor is destroyed: its writes land before
// the last line, and nothing is written into a closed log.
class ChattyExecutor : public testing::FakeExecutor {
 public:
  ChattyExecutor(std::shared_ptr<ExecutorRecord> rec, rt::Writer& log)
      : FakeExecutor(std::move(rec)), writer_([this, &log] {
          while (!stop_) {
            (void)log.Write("tick\n");
            std::this_thread::sleep_for(1ms);
          }
        }) {}
  ~ChattyExecutor() override {
    stop_ = true;
    writer_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread writer_;
};

TEST_F(RunnerTest, ExecutorTasksEndBeforeTheLastLine) {
  settings_.NewExecutor =
      [this](const executor::Job& job) -> rt::Result<std::unique_ptr<executor::Executor>> {
    exe_->job = job;
    return std::unique_ptr<executor::Executor>(std::make_unique<ChattyExecutor>(exe_, *job.Log));
  };
  Result r = run(validPayload());
  EXPECT_EQ(r.State, "success");
  const std::string log = plainLog();
  EXPECT_TRUE(log.ends_with("tick\n\x1b[32;1mJob succeeded\x1b[0;m\n") ||
              log.ends_with("[end cleanup_file_variables]\n\x1b[32;1mJob succeeded\x1b[0;m\n"))
      << log.substr(log.size() - 200);
}

}  // namespace
}  // namespace brelmoth::job::runner_test
