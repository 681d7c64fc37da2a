// Single-runner mode, readiness during the stop and the token renewal of a serving runner,
// against the fake coordinator with fake jobs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/daemon/daemon.h"
#include "internal/daemon/log_sink_test_util.h"
#include "internal/rt/scope.h"
#include "internal/testing/fake_coordinator.h"

// A namespace of its own: the test program is a unity build, and other tests here give their
// helpers the same names.
namespace brelmoth::daemon::run_single_test {
namespace {

using namespace std::chrono_literals;
using testing::FakeCoordinator;
using ::testing::HasSubstr;
using testing::Reply;

// Limit for waits that normally end much sooner; it runs out only when an expected event never
// comes.
constexpr auto kWait = std::chrono::milliseconds(30000);
const std::string kVerify = "/v1/code/runner/verify";
const std::string kRequest = "/v1/code/runner/jobs/request";
const std::string kReset = "/v1/code/runner/reset_token";
// The two tokens differ only in their filler letter, so a request shows which one it carried. They
// share the prefix that the renewal test looks for in the log.
const std::string kOldToken = "bcrt_" + std::string(43, 'o');
const std::string kNewToken = "bcrt_" + std::string(43, 'n');

using testutil::LogSink;

// A job that acknowledges its lease and runs until finished or interrupted. The test keeps it
// after the daemon has let it go.
class FakeJob {
 public:
  explicit FakeJob(JobSettings settings) : settings(std::move(settings)) {}
  JobOutcome Run() {
    settings.OnAcknowledged(true);
    finish_.AsScope().Wait();
    // The outcome depends on interrupted_, not on what ended the wait, so a job that was both
    // finished and interrupted before this line reports the interruption.
    return interrupted_.IsSet()
               ? JobOutcome{.State = "failed", .FailureReason = "runner_interrupted"}
               : JobOutcome{.State = "success"};
  }
  void Interrupt() {
    // Set before finish_: Run wakes on finish_ and then reads interrupted_, so the other order
    // could report an interrupted job as a success.
    interrupted_.Set();
    finish_.Set();
  }
  void Finish() { finish_.Set(); }
  bool Interrupted() const { return interrupted_.IsSet(); }

  // Public so that a test can read what the daemon handed over, such as the runner's token; const,
  // so reading it needs no lock.
  const JobSettings settings;

 private:
  rt::Event finish_;
  rt::Event interrupted_;
};

// Makes the fake jobs and keeps each one, so a test can reach a job by its index. Ownership is
// shared with the handle the daemon gets: when the daemon destroys that handle, the job itself
// stays alive here.
class JobLog {
 public:
  JobFactory Factory() {
    // Captures `this`, so the JobLog must outlive any daemon that holds the factory.
    return [this](api::JobPayload, JobSettings settings) -> std::unique_ptr<JobRun> {
      auto job = std::make_shared<FakeJob>(std::move(settings));
      {
        std::lock_guard lock(mu_);
        // A job made after FinishAll is finished before it runs, so its Run doesn't block and
        // teardown can't hang on a late job.
        if (finish_all_) job->Finish();
        jobs_.push_back(job);
      }
      cv_.notify_all();
      struct Handle : JobRun {
        std::shared_ptr<FakeJob> job;
        JobOutcome Run(const rt::Scope&) override { return job->Run(); }
        void Interrupt() override { job->Interrupt(); }
      };
      auto handle = std::make_unique<Handle>();
      handle->job = job;
      return handle;
    };
  }
  // The index counts from 0: WaitJob(1) waits for the second job. Returns nullptr on timeout. The
  // pointer stays valid as long as the JobLog, since jobs are never removed and growth of the
  // vector moves only the shared pointers.
  FakeJob* WaitJob(size_t index) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kWait, [&] { return jobs_.size() > index; })) return nullptr;
    return jobs_[index].get();
  }
  void FinishAll() {
    // The factory checks the flag and adds its job under the same lock, so each job is either in
    // the list here or sees the flag.
    std::lock_guard lock(mu_);
    finish_all_ = true;
    for (auto& job : jobs_) job->Finish();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool finish_all_ = false;                     // guarded by mu_
  std::vector<std::shared_ptr<FakeJob>> jobs_;  // guarded by mu_
};

std::string jobJson(int id) {
  // Doubled braces are fmt's escape for single ones; only the `{}` after "id" is filled in.
  return fmt::format(R"({{"id":{},"token":"jt","job_info":{{"project_path":"g/p"}}}})", id);
}

class SingleTest : public ::testing::Test {
 protected:
  config::Runner runner(const std::string& name) {
    config::Runner r;
    r.Name = name;
    r.URL = fake_.URL();
    r.Token = r.ResolvedToken = kOldToken;
    r.Executor = "shell";
    r.RequestConcurrency = 1;
    return r;
  }

  Options options(std::vector<config::Runner> runners) {
    Options o;
    o.Config.Concurrent = 4;
    // Leaves room for the two jobs that the job limit test holds running at the same time.
    o.Config.CheckInterval = 3600;  // an empty answer parks the worker
    o.Config.ShutdownMode = "graceful";
    o.Config.ShutdownTimeout = 3600;
    o.Config.Runners = std::move(runners);
    o.SystemID = "s_0123456789ab";
    o.Version = "1.2.3";
    o.Logger = log::Logger(sink_, {.format = log::Format::kText});
    o.NewExecutor = [](const config::Runner&,
                       const executor::Job&) -> rt::Result<std::unique_ptr<executor::Executor>> {
      return rt::Fail(rt::Error("no executor in this test"));
    };
    o.NewJob = jobs_.Factory();
    o.Describe = [](std::string_view name, std::string_view, std::string_view, std::string_view,
                    std::string_view) { return api::Info{.Name = std::string(name)}; };
    o.MinRetryDelay = 10ms;
    return o;
  }

  Daemon& make(Options o) {
    auto made = Daemon::New(std::move(o));
    EXPECT_TRUE(made.has_value()) << made.error().Message();
    daemon_ = std::move(*made);
    return *daemon_;
  }

  // RunSingle on a thread of its own; its result arrives in result_.
  void startSingle(std::string name, int64_t max_jobs, rt::Duration idle) {
    // Captures the arguments by copy, because startSingle returns while the thread still uses
    // them.
    thread_ = std::thread([this, name, max_jobs, idle] {
      result_ = daemon_->RunSingle(scope_, name, max_jobs, idle);
    });
  }
  void join() {
    // May be called twice: a test joins to read the result, and TearDown joins again without
    // effect.
    if (thread_.joinable()) thread_.join();
  }
  void TearDown() override {
    // Stop first, then release the jobs, then join. RunSingle waits for its running jobs, so a
    // join before the release could block, and destroying a thread that is still joinable ends the
    // process.
    scope_.Cancel();
    jobs_.FinishAll();
    join();
  }

  FakeCoordinator fake_;
  std::shared_ptr<LogSink> sink_ = std::make_shared<LogSink>();
  JobLog jobs_;
  rt::Scope scope_ = rt::Scope::Background().Child();
  // Declared after fake_, sink_ and jobs_ and so destroyed before them, as its options refer to
  // them.
  std::unique_ptr<Daemon> daemon_;
  std::thread thread_;
  // The count of -1 marks that RunSingle has not returned yet.
  std::pair<int64_t, rt::Error> result_{-1, rt::Error("not run")};
};

TEST_F(SingleTest, PicksTheRunnerByNameOrTheFirst) {
  fake_.SetDefault("POST", kVerify, Reply::Status(401));
  Daemon& d = make(options({runner("a"), runner("b")}));

  auto missing = d.RunSingle(scope_, "c", 1, 0s);
  EXPECT_EQ(missing.first, 0);
  EXPECT_EQ(missing.second.Message(), "no runner named \"c\"");

  // A 401 to the verify disables the runner: the error names the runner found.
  const std::string reason =
      "could not be verified: the runner authentication token is invalid or expired (); create a "
      "new token and register again";
  EXPECT_EQ(d.RunSingle(scope_, "b", 1, 0s).second.Message(), "runner \"b\" " + reason);
  EXPECT_EQ(d.RunSingle(scope_, "", 1, 0s).second.Message(), "runner \"a\" " + reason);
}

TEST_F(SingleTest, ReturnsAfterTheJobLimitOnceEveryJobHasEnded) {
  fake_.SetDefault("POST", kVerify,
                   Reply::Json(200, R"({"id":1,"token_expires_at":"2026-12-17T09:00:00Z"})"));
  // Pushed replies are used up first, then the default applies. A third request would hang, but
  // the limit of 2 must keep it from being sent, as the request count below checks.
  fake_.Push("POST", kRequest, Reply::Json(201, jobJson(1)));
  fake_.Push("POST", kRequest, Reply::Json(201, jobJson(2)));
  fake_.SetDefault("POST", kRequest, Reply::Hang());
  auto o = options({runner("r1")});
  o.TokenRenewBefore = 24h;  // a renewal task would reset at once
  make(std::move(o));
  startSingle("r1", 2, 0s);

  // Once the second job exists the first does too, so WaitJob(0) below returns at once.
  ASSERT_NE(jobs_.WaitJob(1), nullptr);
  jobs_.WaitJob(0)->Finish();
  // Gives RunSingle time to return too early; the second job is still running.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(result_.first, -1) << "returned while a job was running";
  jobs_.WaitJob(1)->Finish();
  join();

  EXPECT_EQ(result_.first, 2);
  EXPECT_TRUE(result_.second.ok()) << result_.second.Message();
  EXPECT_EQ(fake_.RequestsTo("POST", kRequest).size(), 2u);
  EXPECT_TRUE(fake_.RequestsTo("POST", kReset).empty());
  EXPECT_EQ(daemon_->Metrics().Up->WithLabelValues({"r1"}).Value(), 0);
  EXPECT_EQ(daemon_->Metrics().JobsTotal->WithLabelValues({"r1", "success", ""}).Value(), 2);
}

TEST_F(SingleTest, EndsAfterTheIdleTime) {
  fake_.SetDefault("POST", kVerify, Reply::Json(200, R"({"id":1})"));
  // The first 204 parks the worker for the check interval of an hour, so it is the idle time that
  // ends the run, not another poll.
  fake_.SetDefault("POST", kRequest, Reply::Status(204));
  make(options({runner("r1")}));

  const auto start = std::chrono::steady_clock::now();
  auto [jobs, err] = daemon_->RunSingle(scope_, "r1", 0, 300ms);

  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(jobs, 0);
  EXPECT_TRUE(err.ok()) << err.Message();
}

TEST_F(SingleTest, RunnerDisabledWhileServingEndsWithTheReason) {
  fake_.SetDefault("POST", kVerify, Reply::Json(200, R"({"id":1})"));
  // A refusal of the job request with 422 disables the runner. With neither a job limit nor an
  // idle time, that is what makes RunSingle return here.
  fake_.Push("POST", kRequest, Reply::Json(422, R"({"code":"X","message":"too old"})"));
  make(options({runner("r1")}));

  auto [jobs, err] = daemon_->RunSingle(scope_, "r1", 0, 0s);

  EXPECT_EQ(jobs, 0);
  EXPECT_THAT(err.Message(), HasSubstr("the server refused this runner: POST "));
}

TEST_F(SingleTest, StopDuringVerificationEndsAtOnce) {
  // Unlike a 401, a 503 is retried, so RunSingle stays in verification until the stop.
  fake_.SetDefault("POST", kVerify, Reply::Status(503));
  make(options({runner("r1")}));
  startSingle("r1", 1, 0s);
  // Waiting for this message makes sure that the stop comes after a failed attempt and not before
  // the first one.
  ASSERT_TRUE(sink_->WaitFor("runner verification failed, retrying"));

  scope_.Cancel();
  join();

  EXPECT_EQ(result_.first, 0);
  EXPECT_TRUE(rt::Is(result_.second, rt::ErrCanceled)) << result_.second.Message();
  EXPECT_TRUE(fake_.RequestsTo("POST", kRequest).empty());
}

TEST_F(SingleTest, StopInterruptsRunningJobsAtOnce) {
  // With a job limit of 1 the worker has already ended when the stop comes, so the wait for the
  // last job must watch the stop as well.
  for (int64_t max_jobs : {1, 0}) {
    SCOPED_TRACE(max_jobs);
    // Each round has its own coordinator, job log and scope: the fixture's would carry over
    // requests and jobs, and a cancelled scope can't serve the second round.
    FakeCoordinator fake;
    JobLog jobs;
    fake.SetDefault("POST", kVerify, Reply::Json(200, R"({"id":1})"));
    fake.Push("POST", kRequest, Reply::Json(201, jobJson(1)));
    fake.SetDefault("POST", kRequest, Reply::Hang());
    auto r = runner("r1");
    r.URL = fake.URL();
    auto o = options({r});
    o.NewJob = jobs.Factory();
    auto made = Daemon::New(std::move(o));
    ASSERT_TRUE(made.has_value());
    rt::Scope scope = rt::Scope::Background().Child();
    std::pair<int64_t, rt::Error> result;
    std::thread t([&] { result = (*made)->RunSingle(scope, "r1", max_jobs, 0s); });
    FakeJob* job = jobs.WaitJob(0);
    ASSERT_NE(job, nullptr);
    // Without a limit the worker asks again while the job runs. Waiting for the third request
    // makes the stop hit a hanging poll; with a limit of 1 that request never comes.
    if (max_jobs == 0) {  // verify, job, next poll
      ASSERT_TRUE(fake.WaitForRequests(3, kWait));
    }

    scope.Cancel();
    t.join();

    EXPECT_TRUE(job->Interrupted());
    EXPECT_EQ(result.first, 1);
    EXPECT_TRUE(rt::Is(result.second, rt::ErrCanceled));
    EXPECT_EQ((*made)
                  ->Metrics()
                  .JobsTotal->WithLabelValues({"r1", "failed", "runner_interrupted"})
                  .Value(),
              1);
    EXPECT_EQ((*made)->RunningCount(), 0u);
    // The stop must also drop the hanging poll, not only the job.
    EXPECT_TRUE(fake.WaitForNoHanging(kWait));
  }
}

TEST_F(SingleTest, ReadinessSaysShuttingDownFromTheStartOfTheStop) {
  fake_.SetDefault("POST", kVerify, Reply::Json(200, R"({"id":1})"));
  fake_.Push("POST", kRequest, Reply::Json(201, jobJson(1)));
  fake_.SetDefault("POST", kRequest, Reply::Hang());
  Daemon& d = make(options({runner("r1")}));
  std::thread run([&] { d.Run(scope_); });
  FakeJob* job = jobs_.WaitJob(0);
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(d.Handler().Serve({.method = "GET", .path = "/readyz"}).status, 200);

  scope_.Cancel();
  // The message is the sign that the stop has begun; from then on readiness must answer 503,
  // although the job is still running.
  ASSERT_TRUE(sink_->WaitFor("stopping: no new jobs are requested"));
  auto ready = d.Handler().Serve({.method = "GET", .path = "/readyz"});
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "shutting down\n");
  EXPECT_FALSE(job->Interrupted());  // graceful: the job goes on

  // Run returns only after this, because a graceful stop waits for the job.
  job->Finish();
  run.join();
  EXPECT_THAT(sink_->Data(), HasSubstr("msg=\"runner stopped\""));
}

TEST_F(SingleTest, ServingRunnerRenewsItsTokenForLaterRequestsAndJobs) {
  fake_.SetDefault("POST", kVerify,
                   Reply::Json(200, R"({"id":1,"token_expires_at":"2099-01-01T00:00:00Z"})"));
  // Empty answers until a request carries the new token; that one gets a job.
  std::atomic<bool> handed_out{false};
  fake_.SetHandler("POST", kRequest, [&](const testing::RecordedRequest& request) {
    if (request.Header("Authorization") != "Bearer " + kNewToken) return Reply::Status(204);
    // Only the first request with the new token gets the job; exchange keeps that true even if two
    // requests arrive together.
    if (handed_out.exchange(true)) return Reply::Hang();
    return Reply::Json(201, jobJson(1));
  });
  // The new token has no expiry, so no second renewal falls due and the test can expect exactly
  // one reset.
  fake_.Push("POST", kReset,
             Reply::Json(201, fmt::format(R"({{"token":"{}","token_expires_at":null,)"
                                          R"("previous_token_expires_at":"2099-01-01T00:00:00Z"}})",
                                          kNewToken)));
  auto o = options({runner("r1")});
  // With the fixture's 3600 the worker would stay parked after its first empty answer and not send
  // the new token in time.
  o.Config.CheckInterval = 1;            // the next request after the renewal comes soon
  // 36500 days before the expiry in 2099 falls in 1999, long past.
  o.TokenRenewBefore = 24h * 365 * 100;  // due at once
  Daemon& d = make(std::move(o));
  std::thread run([&] { d.Run(scope_); });

  FakeJob* job = jobs_.WaitJob(0);
  ASSERT_NE(job, nullptr);
  ASSERT_EQ(fake_.RequestsTo("POST", kReset).size(), 1u);
  // The job's copy of the runner record must hold the new token in both fields, not the one the
  // daemon started with.
  EXPECT_EQ(job->settings.Runner.Token, kNewToken);
  EXPECT_EQ(job->settings.Runner.ResolvedToken, kNewToken);
  EXPECT_EQ(d.ResolvedToken(0), kNewToken);  // what the Kubernetes cleaner reads
  EXPECT_EQ(d.Metrics().TokenResets->WithLabelValues({"r1", "success"}).Value(), 1);
  EXPECT_THAT(sink_->Data(), HasSubstr("msg=\"runner token reset\" runner=r1"));
  // The shared prefix covers both tokens, so neither the old nor the new one may appear in the
  // log.
  EXPECT_THAT(sink_->Data(), ::testing::Not(HasSubstr("bcrt_")));

  scope_.Cancel();
  job->Finish();
  run.join();
}

}  // namespace
}  // namespace brelmoth::daemon::run_single_test
