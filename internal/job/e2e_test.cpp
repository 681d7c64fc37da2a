// Whole jobs through the job runner with the host-shell executor and the coordinator-backed
// uploader against the fake coordinator on 127.0.0.1: what the coordinator receives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/executor/errors.h"
#include "internal/executor/shell/shell.h"
#include "internal/job/job.h"
#include "internal/rt/crypto.h"
#include "internal/rt/tempfile.h"
#include "internal/testing/fake_coordinator.h"
#include "internal/testing/fake_job.h"

namespace brelmoth::job {
namespace {

using namespace std::chrono_literals;
using brelmoth::testing::FakeCoordinator;
using brelmoth::testing::FakeJob;
using ::testing::HasSubstr;
using ::testing::Not;

// The eight characters after the prefix form the short token "abcd1234", which the log's opening
// lines are expected to show.
const std::string kRunnerToken = "bcrt_abcd1234" + std::string(35, 'x');
const std::string kJobToken = "bcjt_" + std::string(43, 'j');
constexpr int64_t kJobID = 77;

// Wires a real API client and the shell executor to the fake coordinator, inside a temporary
// directory per test. A test adjusts the payload or `settings_`, calls run, and then compares the
// returned Result with what `job_` recorded. Settings must be changed before run, because the
// runner is created there.
class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *rt::MkdirTemp(::testing::TempDir(), "job-e2e-");
    auto client = api::Client::New({.URL = fake_.URL(), .Token = kRunnerToken});
    ASSERT_TRUE(client) << client.error().Message();
    settings_.API = std::move(*client);
    settings_.Runner.Name = "box";
    settings_.Runner.Executor = "shell";
    settings_.Runner.Shell = "bash";
    settings_.Runner.BuildsDir = dir_ + "/builds";
    settings_.Runner.WorkDir = dir_ + "/work";
    settings_.Runner.ResolvedToken = kRunnerToken;
    settings_.SystemID = "s_0123456789ab";
    settings_.Version = "1.2.3";
    settings_.Revision = "abc123";
    settings_.MinRetryDelay = 10ms;
    // Called with the finished job record to make its executor. Tests that need a failing executor
    // replace this function with one that wraps the shell executor.
    settings_.NewExecutor = [](const executor::Job& job) {
      return rt::Result<std::unique_ptr<executor::Executor>>(executor::shell::New(job));
    };
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A minimal job with one step, which runs `script`. The "none" strategies mean no repository is
  // needed, and both timeouts are an hour, so a test that wants a timeout lowers just the one it
  // is about.
  static api::JobPayload payload(std::vector<std::string> script) {
    api::JobPayload p;
    p.ID = kJobID;
    p.Token = kJobToken;
    p.JobInfo.ProjectPath = "group/app";
    p.GitInfo.Strategy = "none";
    p.GitInfo.SubmoduleStrategy = "none";
    p.RunnerInfo.TimeoutSeconds = 3600;
    p.Trace = {.MaxBytes = 1 << 20, .MaxChunkBytes = 1 << 16, .UpdateIntervalSeconds = 1};
    p.Lease.HeartbeatIntervalSeconds = 1;
    p.Steps.push_back(api::Step{.Name = "script",
                                .Script = std::move(script),
                                .TimeoutSeconds = 3600,
                                .When = "on_success"});
    return p;
  }

  // Runs the job on a thread of its own; `during` runs on the test's thread meanwhile.
  Result run(api::JobPayload p, const std::function<void(Runner&)>& during = {}) {
    // The runner lives on this stack frame and is used by both threads; the join below ends the
    // other thread's use of it before it is destroyed.
    auto runner = Runner::New(std::move(p), settings_);
    Result result;
    std::thread t([&] { result = runner->Run(rt::Scope()); });
    // A failed ASSERT inside `during` leaves only that callback, so control still reaches the
    // join. The script then simply runs to its own end.
    if (during) during(*runner);
    // `result` is written by the other thread, so it may be read only after the join.
    t.join();
    return result;
  }

  std::string dir_;
  // Must be declared before `job_`, which is constructed from it; members are built in declaration
  // order and destroyed in reverse.
  FakeCoordinator fake_;
  FakeJob job_{fake_, kJobID};
  Settings settings_;
};

// Follows one job through its requests, the log and the final update. The script prints a masked
// value and also writes to stderr, so masking and the capture of both streams are checked
// together.
TEST_F(EndToEndTest, SuccessfulJob) {
  api::JobPayload p = payload({"echo \"hello $SECRET\"", "echo to-stderr >&2"});
  p.Variables.push_back({.Key = "SECRET", .Value = "s3cr3t-value", .Masked = true});
  Result r = run(p);

  EXPECT_EQ(r.State, "success");
  EXPECT_TRUE(r.Recorded);
  const auto requests = fake_.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().method, "PUT");  // the acknowledgement comes first
  EXPECT_THAT(requests.front().body, HasSubstr("\"state\":\"running\""));

  const std::string log = job_.Log();
  EXPECT_TRUE(log.starts_with("\x1b[0;33mRunning with the shell executor")) << log;
  EXPECT_THAT(log, HasSubstr("Running with brelmoth-runner 1.2.3 (abc123)\n"
                             "  on box abcd1234, system ID: s_0123456789ab\n"));
  // `at` moves past each section once its end is found, so the loop proves the order of the
  // sections as well as their presence.
  size_t at = 0;
  for (std::string_view section : {"prepare_executor", "prepare_script", "get_sources",
                                   "step_script", "cleanup_file_variables"}) {
    const size_t start = log.find(fmt::format("section_start:"), at);
    ASSERT_NE(start, std::string::npos) << section;
    // 14 is the length of "section_start:". The search from there finds the colon after the next
    // field, and the section's name has to follow it directly.
    EXPECT_EQ(log.substr(log.find(':', start + 14) + 1, section.size()), section);
    // Looks from this section's start for its name followed by the control sequence and a newline.
    const size_t end = log.find(fmt::format(":{}\r\x1b[0K\n", section), start);
    ASSERT_NE(end, std::string::npos) << section;
    at = end;
  }
  EXPECT_THAT(log, HasSubstr("\x1b[36;1mPreparing the \"shell\" executor\x1b[0;m\n"));
  // The shell expanded $SECRET, so the masking took place on the script's output and not on the
  // script's text.
  EXPECT_THAT(log, HasSubstr("hello [MASKED]\n"));
  EXPECT_THAT(log, HasSubstr("to-stderr\n"));
  EXPECT_THAT(log, Not(HasSubstr("s3cr3t-value")));
  // Stages for which the payload holds no work must leave no trace in the log, not even an empty
  // section.
  for (std::string_view absent : {"restore_cache", "download_artifacts", "step_release",
                                  "after_script", "archive_cache", "upload_artifacts"}) {
    EXPECT_THAT(log, Not(HasSubstr(absent)));
  }
  EXPECT_TRUE(log.ends_with("\x1b[32;1mJob succeeded\x1b[0;m\n"));

  const auto updates = job_.Updates();
  // At least the acknowledgement and the final update; others may come between them, so only the
  // last is examined.
  ASSERT_GE(updates.size(), 2u);
  const auto& final = updates.back();
  EXPECT_EQ(final.state, "success");
  EXPECT_EQ(final.failure_reason, "");
  EXPECT_EQ(final.exit_code, std::nullopt);
  // Size and checksum are compared with the log as the coordinator received it, that is, after
  // masking. The checksum is padded to eight hexadecimal digits.
  EXPECT_EQ(final.bytesize, static_cast<int64_t>(log.size()));
  EXPECT_EQ(final.checksum, fmt::format("crc32:{:08x}", rt::Crc32(0, log)));
}

// One script with its limits and the outcome expected for it. Fields left out of a case keep their
// defaults: timeouts of an hour, no list of accepted reasons and no exit code.
struct OutcomeCase {
  std::string name;
  std::vector<std::string> script;
  int64_t job_timeout = 3600;
  int64_t step_timeout = 3600;
  std::vector<std::string> failure_reasons;
  std::string state, reason;
  std::optional<int> exit_code;
  std::string last_line;
};

class OutcomeTest : public EndToEndTest, public ::testing::WithParamInterface<OutcomeCase> {};

// The outcome is checked twice, in the Result the caller gets and in the last update the
// coordinator received, since the two must agree.
TEST_P(OutcomeTest, StateReasonAndLastLine) {
  const OutcomeCase& c = GetParam();
  api::JobPayload p = payload(c.script);
  p.RunnerInfo.TimeoutSeconds = c.job_timeout;
  // Indexing is valid because payload adds exactly one step.
  p.Steps[0].TimeoutSeconds = c.step_timeout;
  p.Features.FailureReasons = c.failure_reasons;
  Result r = run(p);
  EXPECT_EQ(r.State, c.state);
  EXPECT_EQ(r.FailureReason, c.reason);
  EXPECT_EQ(r.ExitCode, c.exit_code);
  const auto updates = job_.Updates();
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.back().state, c.state);
  EXPECT_EQ(updates.back().failure_reason, c.reason);
  EXPECT_EQ(updates.back().exit_code, c.exit_code);
  EXPECT_TRUE(job_.Log().ends_with(c.last_line)) << job_.Log();
}

// The first two cases run the same script. With no list the reason is script_failure with exit
// code 3; with a list that lacks it the reason becomes unknown_failure and the code is not
// reported, though the log still names it. The two timeout cases share a reason and differ in the
// last line, which tells whether the limit of the job or that of the step ran out.
INSTANTIATE_TEST_SUITE_P(
    Jobs, OutcomeTest,
    ::testing::Values(
        OutcomeCase{.name = "ScriptFailure",
                    .script = {"exit 3"},
                    .state = "failed",
                    .reason = "script_failure",
                    .exit_code = 3,
                    .last_line = "\x1b[31;1mERROR: Job failed: exit code 3\x1b[0;m\n"},
        OutcomeCase{.name = "UnacceptedReason",
                    .script = {"exit 3"},
                    .failure_reasons = {"runner_system_failure"},
                    .state = "failed",
                    .reason = "unknown_failure",
                    .last_line = "\x1b[31;1mERROR: Job failed: exit code 3\x1b[0;m\n"},
        OutcomeCase{.name = "JobTimeout",
                    .script = {"sleep 60"},
                    .job_timeout = 2,
                    .state = "failed",
                    .reason = "job_execution_timeout",
                    .last_line = "\x1b[31;1mERROR: Job failed: execution took longer than 2 "
                                 "seconds\x1b[0;m\n"},
        OutcomeCase{.name = "StepTimeout",
                    .script = {"sleep 60"},
                    .step_timeout = 1,
                    .state = "failed",
                    .reason = "job_execution_timeout",
                    .last_line = "\x1b[31;1mERROR: Job failed: the script exceeded its timeout of "
                                 "1s\x1b[0;m\n"}),
    [](const auto& info) { return info.param.name; });

// The "canceling" status asks the runner to stop and report. The runner still closes the log with
// an error line and sends a final "canceled" update, without a failure reason.
TEST_F(EndToEndTest, CoordinatorCancel) {
  Result r = run(payload({"echo started", "sleep 60"}), [this](Runner&) {
    // Waiting for the script's first output makes sure that the status changes while the script is
    // running, not before it.
    ASSERT_TRUE(job_.WaitForLog("started", 60s));
    job_.SetJobStatus("canceling");
  });
  EXPECT_EQ(r.State, "canceled");
  EXPECT_EQ(job_.Updates().back().state, "canceled");
  EXPECT_EQ(job_.Updates().back().failure_reason, "");
  EXPECT_TRUE(job_.Log().ends_with("\x1b[31;1mERROR: Job failed: canceled\x1b[0;m\n"));
}

// With "canceled" the job is already over for the coordinator, unlike "canceling" above. The
// runner gives up without a state, a final update or a closing line in the log.
TEST_F(EndToEndTest, ServerEndsTheJob) {
  const size_t before = job_.Updates().size();
  Result r = run(payload({"echo started", "sleep 60"}), [this](Runner&) {
    ASSERT_TRUE(job_.WaitForLog("started", 60s));
    job_.SetJobStatus("canceled");
  });
  EXPECT_TRUE(r.Aborted);
  EXPECT_EQ(r.State, "");
  EXPECT_EQ(job_.Updates().size(), before + 1);  // the acknowledgement only
  EXPECT_THAT(job_.Log(), Not(HasSubstr("Job failed")));
}

// Interrupt is called from the test's thread while Run is busy on the other one. The sleeping
// script must be cut short and the job reported as failed.
TEST_F(EndToEndTest, InterruptDuringTheScript) {
  Result r = run(payload({"echo started", "sleep 60"}), [this](Runner& runner) {
    ASSERT_TRUE(job_.WaitForLog("started", 60s));
    runner.Interrupt();
  });
  EXPECT_EQ(r.State, "failed");
  EXPECT_EQ(r.FailureReason, "runner_interrupted");
  EXPECT_TRUE(
      job_.Log().ends_with("\x1b[31;1mERROR: Job failed: the runner is shutting down\x1b[0;m\n"));
}

// Does not use run, because its callback starts only after the thread does and could come too
// late. Here the interrupt surely precedes Run, and the job must still be acknowledged as
// "running" before it is reported as failed.
TEST_F(EndToEndTest, InterruptBeforeTheAcknowledgement) {
  auto runner = Runner::New(payload({"sleep 60"}), settings_);
  runner->Interrupt();
  Result r = runner->Run(rt::Scope());
  EXPECT_EQ(job_.Updates().front().state, "running");
  EXPECT_EQ(r.State, "failed");
  EXPECT_EQ(r.FailureReason, "runner_interrupted");
}

// Forwards to the host-shell executor, except where a test gives its steps or its walk a
// behaviour of their own.
class Intercepted : public executor::Executor {
 public:
  using RunFunc = std::function<rt::Result<int>(const rt::Scope&, const executor::Command&,
                                                executor::Executor& inner)>;
  // An empty `run` or a `walk` without an error leaves that operation to the inner executor, so a
  // test sets only the one it wants to change.
  Intercepted(std::unique_ptr<executor::Executor> inner, RunFunc run, rt::Error walk = {})
      : inner_(std::move(inner)), run_(std::move(run)), walk_(std::move(walk)) {}
  rt::Error Cleanup(const rt::Scope& s) override { return inner_->Cleanup(s); }
  rt::Error Extract(const rt::Scope& s, const std::string& p,
                    const executor::WarnFunc& w) override {
    return inner_->Extract(s, p, w);
  }
  rt::Error ImportSources(const rt::Scope& s) override { return inner_->ImportSources(s); }
  std::string Name() const override { return inner_->Name(); }
  rt::Error Prepare(const rt::Scope& s) override { return inner_->Prepare(s); }
  rt::Result<std::string> ReadFile(const rt::Scope& s, std::string_view n, int64_t l) override {
    return inner_->ReadFile(s, n, l);
  }
  rt::Result<int> Run(const rt::Scope& s, const executor::Command& c) override {
    // The replacement also receives the inner executor, so it can fail some calls and pass on the
    // rest.
    return run_ ? run_(s, c, *inner_) : inner_->Run(s, c);
  }
  std::string SourcesDir() const override { return inner_->SourcesDir(); }
  archive::TrackedSet Tracked(const rt::Scope& s) override { return inner_->Tracked(s); }
  rt::Error Walk(const rt::Scope& s, const executor::DescendFunc& d,
                 const archive::WalkFunc& v) override {
    // An error here is returned at once, before any file is visited.
    return walk_ ? walk_ : inner_->Walk(s, d, v);
  }
  rt::Error WriteFiles(const rt::Scope& s, std::span<const executor::File> f) override {
    return inner_->WriteFiles(s, f);
  }

 private:
  // Owned by the wrapper, so the shell executor lives exactly as long as the wrapper does.
  std::unique_ptr<executor::Executor> inner_;
  RunFunc run_;
  rt::Error walk_;
};

TEST_F(EndToEndTest, StepThatCannotStartIsTriedAgain) {
  // The first step reports that it could not start (as when the shell cannot be spawned),
  // before anything ran.
  auto runs = std::make_shared<int>(0);
  // The counter is shared through the pointer, so it keeps counting even if the factory is called
  // again and makes a second executor.
  settings_.NewExecutor = [runs](const executor::Job& job) {
    return rt::Result<std::unique_ptr<executor::Executor>>(std::make_unique<Intercepted>(
        executor::shell::New(job),
        [runs](const rt::Scope& s, const executor::Command& c,
               executor::Executor& inner) -> rt::Result<int> {
          // The first call sees 0 and fails; the second sees 1 and runs the command for real.
          if ((*runs)++ == 0) {
            // NotStarted marks the error as one raised before the command ran, which is what the
            // retry in this test depends on.
            return rt::Fail(executor::NotStarted(
                rt::Error("fork/exec bash: resource temporarily unavailable")));
          }
          return inner.Run(s, c);
        }));
  };
  api::JobPayload p = payload({"echo ran"});
  // Two attempts leave room for exactly one retry, matching "attempt 2 of 2" in the warning below.
  p.Variables.push_back({.Key = "EXECUTOR_JOB_SECTION_ATTEMPTS", .Value = "2", .Public = true});
  Result r = run(p);
  EXPECT_EQ(r.State, "success") << job_.Log();
  EXPECT_THAT(job_.Log(), HasSubstr("\x1b[0;33mWARNING: step_script could not start (fork/exec "
                                    "bash: resource temporarily unavailable): retrying (attempt 2 "
                                    "of 2)\x1b[0;m\n"));
  // The newline in front requires "ran" on a line of its own, so an echoed "echo ran" command
  // would not satisfy it.
  EXPECT_THAT(job_.Log(), HasSubstr("\nran\n"));
}

// `reason` is what the executor attaches to its error, `message` is that error's text and
// `last_line` names the stage that failed. The first two must come through unchanged although the
// stage ends the log in its own words.
struct PodFailureCase {
  std::string name;
  bool under_uploads;  // else under the script
  std::string reason, message, last_line;
};

class PodFailureTest : public EndToEndTest, public ::testing::WithParamInterface<PodFailureCase> {};

// A job pod that failed under a step or under the artifact uploads: the final update carries
// the reason the executor classified, not the stage's own.
TEST_P(PodFailureTest, TheExecutorsReasonReachesTheFinalUpdate) {
  const PodFailureCase& c = GetParam();
  const rt::Error failure = executor::WithReason(c.reason, rt::Error(c.message));
  // Capturing by reference is sound because run joins the job's thread before `failure` and the
  // test parameter go out of scope.
  settings_.NewExecutor = [&](const executor::Job& job) {
    // Left empty for the upload cases, so the script really runs and succeeds; otherwise the job
    // would not get as far as the uploads.
    Intercepted::RunFunc run;
    if (!c.under_uploads) {
      run = [&](const rt::Scope&, const executor::Command&, executor::Executor&) {
        return rt::Result<int>(rt::Fail(failure));
      };
    }
    // Only one of the two failures is armed: the step's through `run`, or the uploads' through the
    // walk.
    return rt::Result<std::unique_ptr<executor::Executor>>(std::make_unique<Intercepted>(
        executor::shell::New(job), std::move(run), c.under_uploads ? failure : rt::Error()));
  };
  api::JobPayload p = payload({"true"});
  // Gives the job something to upload. The script creates no "out", which does not matter because
  // the walk fails before looking at any file.
  p.Artifacts.push_back(api::Artifact{.Name = "out",
                                      .Paths = {"out"},
                                      .When = "on_success",
                                      .ArtifactType = "archive",
                                      .ArtifactFormat = "zip"});
  Result r = run(p);
  EXPECT_EQ(r.State, "failed");
  EXPECT_EQ(r.FailureReason, c.reason);
  const auto updates = job_.Updates();
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.back().state, "failed");
  EXPECT_EQ(updates.back().failure_reason, c.reason);
  // The pod failed, not the script, so there is no exit code to report.
  EXPECT_EQ(updates.back().exit_code, std::nullopt);
  EXPECT_THAT(job_.Log(), HasSubstr(c.message));
  EXPECT_TRUE(job_.Log().ends_with("\x1b[31;1mERROR: Job failed: " + c.last_line + "\x1b[0;m\n"))
      << job_.Log();
}

// The deadline appears under both stages with the same reason but different last lines, which
// shows that the reason follows the executor's error and not the stage. The eviction case shows a
// second reason passing through the uploads.
INSTANTIATE_TEST_SUITE_P(
    Pods, PodFailureTest,
    ::testing::Values(
        PodFailureCase{"DeadlineUnderTheScript", false, "job_execution_timeout",
                       "the job pod reached its deadline", "running the script failed"},
        PodFailureCase{"EvictionUnderTheUploads", true, "runner_system_failure",
                       "the job pod was evicted from its node", "uploading artifacts failed"},
        PodFailureCase{"DeadlineUnderTheUploads", true, "job_execution_timeout",
                       "the job pod reached its deadline", "uploading artifacts failed"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace brelmoth::job
