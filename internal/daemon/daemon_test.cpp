/*
 * Checks the daemon against a fake coordinator that serves scripted HTTP replies, with fake jobs
 * that end when the test says so. The DaemonTest fixture builds complete options, runs the daemon
 * on its own thread and stops it in TearDown; JobLog supplies the job factory and keeps the jobs
 * for inspection. Tests queue replies, start the daemon, wait for requests, log lines or jobs, and
 * then look at metrics, readiness and recorded requests. A test that leaves a job running must
 * finish it before the graceful stop, which would otherwise wait up to an hour.
 */
#include "internal/daemon/daemon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/daemon/log_sink_test_util.h"
#include "internal/rt/queue.h"
#include "internal/rt/scope.h"
#include "internal/testing/fake_coordinator.h"

namespace brelmoth::daemon {
namespace {

using namespace std::chrono_literals;
using testing::FakeCoordinator;
using ::testing::HasSubstr;
using testing::Reply;

// An upper bound for waits that normally end much sooner; reaching it means failure.
constexpr auto kWait = std::chrono::milliseconds(30000);
const std::string kVerify = "/v1/code/runner/verify";
const std::string kRequest = "/v1/code/runner/jobs/request";

using testutil::LogSink;

// A job that acknowledges its lease at once and runs until released or interrupted.
class FakeJob : public JobRun {
 public:
  FakeJob(api::JobPayload payload, JobSettings settings)
      : payload(std::move(payload)), settings(std::move(settings)) {}
  JobOutcome Run(const rt::Scope&) override {
    // Set before the acknowledgement, which lets the worker go on to its next request.
    started_.Set();
    settings.OnAcknowledged(true);
    // The scope parameter is ignored, which fits the daemon: it passes a background scope and
    // stops jobs through Interrupt.
    finish_.AsScope().Wait();
    return interrupted_.IsSet()
               ? JobOutcome{.State = "failed", .FailureReason = "runner_interrupted"}
               : JobOutcome{.State = "success"};
  }
  void Interrupt() override {
    // The order matters: finish_ wakes Run, which then reads interrupted_ to choose its outcome.
    // Set the other way round, an interrupted job could report success.
    interrupted_.Set();
    finish_.Set();
  }
  void Finish() { finish_.Set(); }
  bool Interrupted() const { return interrupted_.IsSet(); }
  // The daemon runs a job only after registering it, so a started job counts as running.
  bool WaitStarted() { return !started_.Wait(rt::Scope::Background().WithTimeout(kWait)); }

  const api::JobPayload payload;
  const JobSettings settings;

 private:
  rt::Event started_;
  rt::Event finish_;
  rt::Event interrupted_;
};

// Hands the daemon a job that the test keeps as well.
class SharedJob : public JobRun {
 public:
  // The factory has to return a job that the daemon owns and destroys. This thin wrapper is what
  // gets destroyed, while the FakeJob behind it lives on in JobLog, so a test can still ask it
  // whether it was interrupted.
  explicit SharedJob(std::shared_ptr<FakeJob> job) : job_(std::move(job)) {}
  JobOutcome Run(const rt::Scope& scope) override { return job_->Run(scope); }
  void Interrupt() override { job_->Interrupt(); }

 private:
  std::shared_ptr<FakeJob> job_;
};

// A reply whose body is cut short: the request got no usable answer. (A dropped connection
// is no good here: the transport may send the request again on a fresh one.)
Reply cutShort() { return Reply{.status = 201, .body = "{", .announced_length = 100}; }

// Every job the daemon made, in order.
class JobLog {
 public:
  JobFactory Factory() {
    return [this](api::JobPayload payload, JobSettings settings) {
      auto job = std::make_shared<FakeJob>(std::move(payload), std::move(settings));
      std::lock_guard lock(mu_);
      // Finishing before Run has started is fine, because the event stays set and Run then passes
      // its wait at once.
      if (finish_all_) job->Finish();
      jobs_.push_back(job);
      cv_.notify_all();
      return std::make_unique<SharedJob>(job);
    };
  }
  // The index-th job once the daemon has registered and started it.
  FakeJob* WaitJob(size_t index) {
    std::shared_ptr<FakeJob> job;
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, kWait, [&] { return jobs_.size() > index; })) return nullptr;
      job = jobs_[index];
    }
    // Waits after the lock is released, so the factory can add further jobs in the meantime.
    return job->WaitStarted() ? job.get() : nullptr;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return jobs_.size();
  }
  // Ends every job made so far and every later one at once. Jobs end on their own threads, so
  // only call this while the daemon still runs.
  void FinishAll() {
    std::lock_guard lock(mu_);
    finish_all_ = true;
    for (auto& job : jobs_) job->Finish();
  }

 private:
  bool finish_all_ = false;  // guarded by mu_
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<FakeJob>> jobs_;  // kept after the daemon lets them go
};

// Polls `ready` until it holds or the generous test limit passes.
bool eventually(const std::function<bool()>& ready) {
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string jobJson(int id, const std::string& project) {
  // Doubled braces are fmt's way of writing a literal brace, so id 5 with project g/p gives
  // {"id":5,"token":"jt","job_info":{"project_path":"g/p"}}.
  return fmt::format(R"({{"id":{},"token":"jt","job_info":{{"project_path":"{}"}}}})", id, project);
}

// The reason and the request_id are fixed, so the tests can look for reason=busy and rq-9 in log
// lines and disable reasons.
std::string errorJson(const std::string& code) {
  return fmt::format(R"({{"code":"{}","message":"m","details":{{"reason":"busy"}},)"
                     R"("request_id":"rq-9"}})",
                     code);
}

class DaemonTest : public ::testing::Test {
 protected:
  config::Runner runner(const std::string& name) {
    config::Runner r;
    r.Name = name;
    r.URL = fake_.URL();
    // The token contains the runner's name, which lets a test tell by the Authorization header
    // which runner sent a request.
    r.Token = r.ResolvedToken = "brt_" + name + "token";
    r.Executor = "shell";
    r.RequestConcurrency = 1;
    return r;
  }

  // Settings that pass each check in New and keep a test still by default: after an empty answer
  // the worker sleeps for about an hour, and a graceful stop would wait just as long for a job.
  // Tests change the fields they are about.
  Options options(std::vector<config::Runner> runners) {
    Options o;
    o.Config.Concurrent = 4;
    o.Config.CheckInterval = 3600;  // an empty answer parks the worker
    o.Config.ShutdownMode = "graceful";
    o.Config.ShutdownTimeout = 3600;
    o.Config.Runners = std::move(runners);
    o.SystemID = "s_0123456789ab";
    o.Version = "1.2.3";
    o.Revision = "abc";
    o.Logger = log::Logger(sink_, {.level = log::Level::kDebug, .format = log::Format::kText});
    // New demands a factory, but FakeJob does not call it, so an error is enough here.
    o.NewExecutor = [](const config::Runner&,
                       const executor::Job&) -> rt::Result<std::unique_ptr<executor::Executor>> {
      return rt::Fail(rt::Error("no executor in this test"));
    };
    o.NewJob = jobs_.Factory();
    o.Describe = [](std::string_view name, std::string_view version, std::string_view revision,
                    std::string_view executor, std::string_view shell) {
      return api::Info{.Name = std::string(name),
                       .Version = std::string(version),
                       .Revision = std::string(revision),
                       .Executor = std::string(executor),
                       .Shell = std::string(shell)};
    };
    // Well below the default of 1 s, so tests with retries stay short.
    o.MinRetryDelay = 10ms;
    return o;
  }

  // Runs the daemon on a thread of its own until Stop.
  void Start(Options o) {
    auto made = Daemon::New(std::move(o));
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    daemon_ = std::move(*made);
    thread_ = std::thread([this] { daemon_->Run(scope_); });
  }
  // Can be called twice: a test may stop the daemon itself, and TearDown then finds the scope
  // cancelled and the thread already joined.
  void Stop() {
    scope_.Cancel();
    if (thread_.joinable()) thread_.join();
  }
  void TearDown() override { Stop(); }

  double requests(const std::string& runner, std::string_view result) {
    return daemon_->Metrics().JobRequests->WithLabelValues({runner, result}).Value();
  }

  FakeCoordinator fake_;
  std::shared_ptr<LogSink> sink_ = std::make_shared<LogSink>();
  // Declared before daemon_ and therefore destroyed after it, so the factory's pointer to this log
  // outlives the daemon that holds the factory.
  JobLog jobs_;
  rt::Scope scope_ = rt::Scope::Background().Child();
  std::unique_ptr<Daemon> daemon_;
  std::thread thread_;
};

TEST_F(DaemonTest, NewRefusesIncompleteOptions) {
  struct Case {
    std::function<void(Options&)> change;
    std::string error;
  } cases[] = {
      {[](Options& o) { o.Config.Runners.clear(); },
       "no runners are configured: register one first"},
      {[](Options& o) { o.NewExecutor = nullptr; }, "no executor factory"},
      {[](Options& o) { o.SystemID = "bad id"; }, "invalid system ID"},
      {[](Options& o) { o.SystemID = std::string(65, 'a'); }, "invalid system ID"},
      {[](Options& o) { o.Config.Runners[0].URL = "ftp://x"; }, "runner \"r1\": "},
  };
  for (const auto& c : cases) {
    Options o = options({runner("r1")});
    c.change(o);
    auto made = Daemon::New(std::move(o));
    ASSERT_FALSE(made.has_value()) << c.error;
    EXPECT_THAT(made.error().Message(), HasSubstr(c.error));
  }
}

TEST_F(DaemonTest, VerificationRetriesWithBackoffThenServes) {
  fake_.Push("POST", kVerify, Reply::Json(503, "{}"));
  fake_.Push("POST", kVerify, Reply::Json(503, "{}"));
  fake_.SetDefault("POST", kVerify, Reply::Json(200, R"({"id":7,"runner_type":"instance_type"})"));
  fake_.SetDefault("POST", kRequest, Reply::Status(204));
  Start(options({runner("r1")}));
  ASSERT_TRUE(sink_->WaitFor("msg=\"runner verified\" runner=r1 runner_id=7"));
  // Four requests are three verifications, two failed and one good, plus the first job request. Up
  // is set before the workers start, so it can be read safely after this wait.
  ASSERT_TRUE(fake_.WaitForRequests(4, kWait));
  std::string log = sink_->Data();
  EXPECT_THAT(log, HasSubstr("msg=\"runner verification failed, retrying\" runner=r1"));
  EXPECT_THAT(log, HasSubstr("msg=\"runner started\" runners=1 concurrent=4"));
  auto verifies = fake_.RequestsTo("POST", kVerify);
  ASSERT_EQ(verifies.size(), 3u);
  EXPECT_THAT(verifies[0].body, HasSubstr(R"("system_id":"s_0123456789ab")"));
  EXPECT_EQ(daemon_->Metrics().Up->WithLabelValues({"r1"}).Value(), 1);
  HttpResponse ready = daemon_->Handler().Serve({.method = "GET", .path = "/readyz"});
  EXPECT_EQ(ready.status, 200);
}

TEST_F(DaemonTest, UnverifiedRunnerIsNotReady) {
  fake_.SetDefault("POST", kVerify, Reply::Json(503, "{}"));
  Start(options({runner("r1")}));
  // With verification failing throughout, both requests must be verifications, so by then at least
  // one retry has been made.
  ASSERT_TRUE(fake_.WaitForRequests(2, kWait));
  HttpResponse ready = daemon_->Handler().Serve({.method = "GET", .path = "/readyz"});
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "r1: not verified yet\n");
  EXPECT_TRUE(fake_.RequestsTo("POST", kRequest).empty());
}

TEST_F(DaemonTest, VerificationDisablesOnUnauthorizedAndRefused) {
  struct Case {
    Reply reply;
    std::string reason;
  } cases[] = {
      {Reply::Json(401, "{}"),
       "the runner authentication token is invalid or expired (); create a new token and "
       "register again"},
      {Reply::Json(400, errorJson("RUNNER_PROTOCOL_UNSUPPORTED")),
       "the server refused this runner: POST /v1/code/runner/verify: 400 "
       "RUNNER_PROTOCOL_UNSUPPORTED: m (request_id rq-9)"},
  };
  for (auto& c : cases) {
    FakeCoordinator fake;
    fake.SetDefault("POST", kVerify, c.reply);
    auto r = runner("r1");
    r.URL = fake.URL();
    auto made = Daemon::New(options({r}));
    ASSERT_TRUE(made.has_value());
    rt::Scope scope = rt::Scope::Background().Child();
    std::thread t([&] { (*made)->Run(scope); });
    HttpResponse ready;
    // At most 3000 rounds of 10 ms, which comes to the same 30 s as kWait.
    for (int i = 0; i < 3000; ++i) {
      ready = (*made)->Handler().Serve({.method = "GET", .path = "/readyz"});
      if (ready.body.find("disabled") != std::string::npos) break;
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(ready.body, "r1: disabled: " + c.reason + "\n");
    scope.Cancel();
    t.join();
    // A single verification shows that neither answer was retried.
    EXPECT_EQ(fake.RequestsTo("POST", kVerify).size(), 1u);
    EXPECT_TRUE(fake.RequestsTo("POST", kRequest).empty());
  }
}

TEST_F(DaemonTest, RequestKeysAndLastUpdate) {
  fake_.SetDefault("POST", kVerify, Reply::Json(200, R"({"id":1})"));
  fake_.Push("POST", kRequest, cutShort());                           // 0: no usable reply
  fake_.Push("POST", kRequest, Reply::Json(500, "{}"));               // 1: same key as 0
  fake_.Push("POST", kRequest, Reply::Json(201, jobJson(5, "g/p")));  // 2: new key
  fake_.Push("POST", kRequest,
             Reply::Status(204).WithHeader("X-Vorlank-Last-Update", "lu-1"));  // 3: new, none
  fake_.Push("POST", kRequest, Reply::Json(201, jobJson(6, "g/p")));           // 4: new key, lu-1
  fake_.SetDefault("POST", kRequest, Reply::Hang());                           // 5: new key, none
  auto o = options({runner("r1")});
  // Without this the empty answer, number 3, would park the worker for about an hour and request 4
  // would not come.
  o.Config.CheckInterval = 0;
  Start(std::move(o));
  FakeJob* first = jobs_.WaitJob(0);
  ASSERT_NE(first, nullptr);
  first->Finish();
  // One verification and job requests 0 to 5 make seven. The last one hangs, which keeps the
  // worker from sending more.
  ASSERT_TRUE(fake_.WaitForRequests(7, kWait));
  auto got = fake_.RequestsTo("POST", kRequest);
  ASSERT_GE(got.size(), 6u);
  auto key = [&](size_t i) {
    auto pos = got[i].body.find(R"("request_key":")");
    EXPECT_NE(pos, std::string::npos) << got[i].body;
    // The searched text, "request_key":" with its quotes and colon, is 15 characters long, and a
    // key is 32: 24 random bytes in Base64 without padding.
    return got[i].body.substr(pos + 15, 32);
  };
  EXPECT_EQ(key(0), key(1));
  // Request 1 was answered with a 500. That is an error, but an answer all the same, so request 2
  // has a new key.
  EXPECT_NE(key(1), key(2));
  EXPECT_NE(key(2), key(3));
  EXPECT_NE(key(3), key(4));
  EXPECT_NE(key(4), key(5));
  EXPECT_EQ(
      key(0).find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  for (size_t i : {0, 1, 2, 3, 5}) {
    EXPECT_THAT(got[i].body, ::testing::Not(HasSubstr("last_update"))) << i;
  }
  EXPECT_THAT(got[4].body, HasSubstr(R"("last_update":"lu-1")"));
  // The cut-short reply and the 500 both count as errors, although they treat the key differently.
  EXPECT_EQ(requests("r1", kRequestError), 2);
  EXPECT_EQ(requests("r1", kRequestJob), 2);
  EXPECT_EQ(requests("r1", kRequestNoJob), 1);
  // The second job is still running, and the graceful stop in TearDown would wait for it.
  jobs_.WaitJob(1)->Finish();
}

// Each case gives one scripted answer to the first job request and then lets requests hang. A
// worker that carries on is thus held in its second request or in its delay, and the counter of
// the case stays at 1.
TEST_F(DaemonTest, JobRequestErrorTable) {
  struct Case {
    Reply reply;
    std::string_view result;
    std::vector<std::string> lines;
    std::string disabledReason;  // empty: stays enabled
  } cases[] = {
      {Reply::Json(401, "{}"),
       kRequestUnauthorized,
       {"msg=\"runner disabled: it stops requesting jobs\""},
       "the runner authentication token is invalid or expired ()"},
      {Reply::Json(403, errorJson("RUNNER_PAUSED")),
       kRequestPaused,
       {"msg=\"runner is paused\" runner=r1 retry_in=1m0s"},
       ""},
      {Reply::Json(403, errorJson("RUNNER_PAUSED")).WithHeader("Retry-After", "120"),
       kRequestPaused,
       {"msg=\"runner is paused\" runner=r1 retry_in=2m0s"},
       ""},
      {Reply::Json(422, "{}"),
       kRequestRefused,
       {},
       "the server refused this runner: POST /v1/code/runner/jobs/request: 422: Unprocessable "
       "Entity"},
      {Reply::Json(400, errorJson("RUNNER_PROTOCOL_UNSUPPORTED")),
       kRequestRefused,
       {},
       "the server refused this runner: POST /v1/code/runner/jobs/request: 400 "
       "RUNNER_PROTOCOL_UNSUPPORTED: m (request_id rq-9)"},
      {Reply::Json(409, errorJson("X")),
       kRequestError,
       {"msg=\"job request conflict\" runner=r1 reason=busy request_id=rq-9",
        "msg=\"job request failed\" runner=r1"},
       ""},
      {Reply::Json(500, "{}"), kRequestError, {"msg=\"job request failed\" runner=r1"}, ""},
      {cutShort(), kRequestError, {"msg=\"job request failed\" runner=r1"}, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.result) + " " + std::to_string(c.reply.status));
    FakeCoordinator fake;
    auto sink = std::make_shared<LogSink>();
    fake.SetDefault("POST", kVerify, Reply::Json(200, R"({"id":1})"));
    fake.Push("POST", kRequest, c.reply);
    fake.SetDefault("POST", kRequest, Reply::Hang());
    auto r = runner("r1");
    r.URL = fake.URL();
    auto o = options({r});
    o.MinRetryDelay = 1ms;
    o.Logger = log::Logger(sink, {.format = log::Format::kText});
    auto made = Daemon::New(std::move(o));
    ASSERT_TRUE(made.has_value());
    Daemon& d = **made;
    rt::Scope scope = rt::Scope::Background().Child();
    std::thread t([&] { d.Run(scope); });
    // The worker raises this counter after requestErrorDelay has returned, so once it shows 1 the
    // log lines are written and a disable has taken effect.
    for (int i = 0;
         i < 3000 && d.Metrics().JobRequests->WithLabelValues({"r1", c.result}).Value() == 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(d.Metrics().JobRequests->WithLabelValues({"r1", c.result}).Value(), 1);
    for (const auto& line : c.lines) EXPECT_TRUE(sink->WaitFor(line)) << sink->Data();
    HttpResponse ready = d.Handler().Serve({.method = "GET", .path = "/readyz"});
    if (c.disabledReason.empty()) {
      // Pauses, conflicts and failed requests leave the runner ready; of the outcomes in this
      // table, just the ones that disable it change readiness.
      EXPECT_EQ(ready.status, 200) << ready.body;
    } else {
      EXPECT_EQ(ready.body, "r1: disabled: " + c.disabledReason + "\n");
      EXPECT_EQ(fake.RequestsTo("POST", kRequest).size(), 1u);
    }
    scope.Cancel();
    t.join();
  }
}

TEST_F(DaemonTest, ConcurrencyIdsAreLowestFreePerRunnerAndProject) {
  fake_.SetDefault("POST", kVerify, Reply::Json(200, R"({"id":1})"));
  // Job requests wait for the test to hand out each answer.
  auto answers = std::make_shared<rt::Queue<Reply>>(8);
  rt::Scope gate = rt::Scope::Background().Child();
  fake_.SetHandler("POST", kRequest, [answers, gate](const testing::RecordedRequest&) {
    // Blocks the request until an answer is queued or the gate is cancelled; the 204 lets the
    // handler return in the second case.
    auto reply = answers->Pop(gate);
    return reply ? *reply : Reply::Status(204);
  });
  auto answer = [&](int id, const std::string& project) {
    ASSERT_FALSE(answers->Push(rt::Scope(), Reply::Json(201, jobJson(id, project))));
  };
  answer(1, "g/a");
  answer(2, "g/a");
  answer(3, "g/b");
  Start(options({runner("r1")}));
  std::vector<FakeJob*> got;
  // With one worker, a request follows the acknowledgement of the job before it, so jobs arrive in
  // the order in which their answers were queued.
  for (size_t i = 0; i < 3; ++i) got.push_back(jobs_.WaitJob(i));
  ASSERT_NE(got[2], nullptr);
  auto ids = [](FakeJob* j) {
    return std::pair(j->settings.ConcurrentID, j->settings.ConcurrentProjectID);
  };
  using Ids = std::pair<int64_t, int64_t>;
  EXPECT_EQ(ids(got[0]), Ids(0, 0));
  EXPECT_EQ(ids(got[1]), Ids(1, 1));
  EXPECT_EQ(ids(got[2]), Ids(2, 0));
  EXPECT_EQ(got[0]->settings.Runner.Name, "r1");
  EXPECT_EQ(got[0]->settings.SystemID, "s_0123456789ab");
  EXPECT_EQ(got[0]->payload.ID, 1);
  ASSERT_TRUE(eventually([&] { return daemon_->RunningCount() == 3; }));
  EXPECT_EQ(daemon_->Metrics().JobsRunning->WithLabelValues({"r1"}).Value(), 3);

  got[0]->Finish();
  ASSERT_TRUE(eventually([&] { return daemon_->RunningCount() == 2; }));
  // The job's thread counts the outcome before it removes the job from the running set, so the
  // metric is already up when the count has fallen to 2.
  EXPECT_EQ(daemon_->Metrics().JobsTotal->WithLabelValues({"r1", "success", ""}).Value(), 1);
  answer(4, "g/b");
  FakeJob* fourth = jobs_.WaitJob(3);
  ASSERT_NE(fourth, nullptr);
  // The first job gave back runner-wide ID 0. In g/b, ID 0 still belongs to the third job, so the
  // new one gets 1.
  EXPECT_EQ(ids(fourth), Ids(0, 1));

  // Cancelled first, so the worker asks for nothing more. The jobs are then finished for the
  // graceful wait, and the gate frees a handler that may still be blocked in Pop.
  scope_.Cancel();
  jobs_.FinishAll();
  gate.Cancel();
  Stop();
}

TEST_F(DaemonTest, GlobalSlotsBoundJobsOverRunners) {
  fake_.SetDefault("POST", kVerify, Reply::Json(200, R"({"id":1})"));
  fake_.SetDefault("POST", kRequest, Reply::Json(201, jobJson(1, "g/a")));
  auto o = options({runner("r1"), runner("r2")});
  o.Config.Concurrent = 1;
  Start(std::move(o));
  FakeJob* first = jobs_.WaitJob(0);
  ASSERT_NE(first, nullptr);
  // While the job runs, its slot is taken: nobody else even asks for a job.
  std::this_thread::sleep_for(200ms);
  // A slot is taken before a request is sent, so with one slot in use neither runner may have a
  // second request on record.
  EXPECT_EQ(fake_.RequestsTo("POST", kRequest).size(), 1u);
  EXPECT_EQ(jobs_.Count(), 1u);
  first->Finish();
  FakeJob* second = jobs_.WaitJob(1);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(fake_.RequestsTo("POST", kRequest).size(), 2u);
  second->Finish();
  // Both runners are served one job at a time.
  for (size_t i = 2; i < 6; ++i) {
    FakeJob* job = jobs_.WaitJob(i);
    ASSERT_NE(job, nullptr);
    ASSERT_TRUE(eventually([&] { return daemon_->RunningCount() >= 1; }));
    EXPECT_EQ(daemon_->RunningCount(), 1u);
    job->Finish();
  }
  scope_.Cancel();
  jobs_.FinishAll();
  Stop();
  std::set<std::string> served;
  // The two runners use different tokens, so two distinct headers mean that both had a turn with
  // the single slot.
  for (const auto& req : fake_.RequestsTo("POST", kRequest)) {
    served.insert(req.Header("Authorization"));
  }
  EXPECT_EQ(served.size(), 2u);
}

TEST_F(DaemonTest, RunnerLimitBoundsOneRunner) {
  fake_.SetDefault("POST", kVerify, Reply::Json(200, R"({"id":1})"));
  fake_.SetDefault("POST", kRequest, Reply::Json(201, jobJson(1, "g/a")));
  auto r = runner("r1");
  r.Limit = 2;
  // Four workers and four global places against a limit of 2: it must be the runner's limit that
  // holds back the other two workers, before they send a request.
  r.RequestConcurrency = 4;
  Start(options({r}));
  ASSERT_NE(jobs_.WaitJob(1), nullptr);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(jobs_.Count(), 2u);
  EXPECT_EQ(fake_.RequestsTo("POST", kRequest).size(), 2u);
  scope_.Cancel();
  jobs_.FinishAll();
  Stop();
}

TEST_F(DaemonTest, GracefulStopWithoutJobs) {
  fake_.SetDefault("POST", kVerify, Reply::Json(200, R"({"id":1})"));
  fake_.SetDefault("POST", kRequest, Reply::Hang());
  Start(options({runner("r1")}));
  // The verification and one job request, which hangs. The stop therefore has to cancel an open
  // request.
  ASSERT_TRUE(fake_.WaitForRequests(2, kWait));
  Stop();
  std::string log = sink_->Data();
  EXPECT_THAT(log, HasSubstr("msg=\"stopping: no new jobs are requested\" running_jobs=0 "
                             "mode=graceful shutdown_timeout_seconds=3600"));
  EXPECT_THAT(log, HasSubstr("msg=\"runner stopped\""));
  EXPECT_EQ(daemon_->Metrics().Up->WithLabelValues({"r1"}).Value(), 0);
  // The coordinator sees the hanging request go away, so the cancel reached the connection and not
  // just the waiting worker.
  EXPECT_TRUE(fake_.WaitForNoHanging(kWait));
}

// Three ways to end a job that would not end by itself: a graceful timeout of 1 s, a force signal
// during a wait of an hour, and interrupt mode, where the hour must not matter.
TEST_F(DaemonTest, StopWaitsForJobsThenInterruptsOnTimeoutOrForce) {
  struct Case {
    std::string mode;
    int64_t timeout;
    bool force;
    std::string line;
  } cases[] = {
      {"graceful", 1, false, "shutdown timeout reached: interrupting running jobs"},
      {"graceful", 3600, true, "forced stop: interrupting running jobs"},
      {"interrupt", 3600, false,
       "msg=\"stopping: no new jobs are requested\" running_jobs=1 "
       "mode=interrupt"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.line);
    FakeCoordinator fake;
    JobLog jobs;
    auto sink = std::make_shared<LogSink>();
    fake.SetDefault("POST", kVerify, Reply::Json(200, R"({"id":1})"));
    fake.Push("POST", kRequest, Reply::Json(201, jobJson(1, "g/a")));
    fake.SetDefault("POST", kRequest, Reply::Hang());
    auto r = runner("r1");
    r.URL = fake.URL();
    auto o = options({r});
    o.NewJob = jobs.Factory();
    o.Config.ShutdownMode = c.mode;
    o.Config.ShutdownTimeout = c.timeout;
    o.Logger = log::Logger(sink, {.format = log::Format::kText});
    auto made = Daemon::New(std::move(o));
    ASSERT_TRUE(made.has_value());
    Daemon& d = **made;
    rt::Scope scope = rt::Scope::Background().Child();
    std::thread t([&] { d.Run(scope); });
    FakeJob* job = jobs.WaitJob(0);
    ASSERT_NE(job, nullptr);
    scope.Cancel();
    // Waiting for this line puts the force signal after the start of the shutdown, so it meets a
    // stop that is already under way.
    ASSERT_TRUE(sink->WaitFor("stopping: no new jobs are requested"));
    if (c.force) d.ForceStop();
    t.join();
    EXPECT_TRUE(job->Interrupted());
    EXPECT_THAT(sink->Data(), HasSubstr(c.line));
    EXPECT_THAT(sink->Data(), HasSubstr("msg=\"runner stopped\""));
    EXPECT_EQ(
        d.Metrics().JobsTotal->WithLabelValues({"r1", "failed", "runner_interrupted"}).Value(), 1);
    EXPECT_EQ(d.RunningCount(), 0u);
  }
}

TEST_F(DaemonTest, RunSingleEndsAtTheJobLimitIdleTimeOrDisable) {
  fake_.SetDefault("POST", kVerify, Reply::Json(200, R"({"id":1})"));
  fake_.Push("POST", kRequest, Reply::Json(201, jobJson(1, "g/a")));
  fake_.Push("POST", kRequest, Reply::Json(201, jobJson(2, "g/a")));
  fake_.SetDefault("POST", kRequest, Reply::Status(204));
  auto o = options({runner("r0"), runner("r1")});
  o.Config.CheckInterval = 0;
  // Called before a daemon exists, so it just sets the flag that makes the factory finish later
  // jobs as they are made.
  jobs_.FinishAll();  // every job ends at once
  auto made = Daemon::New(std::move(o));
  ASSERT_TRUE(made.has_value());
  // Picks the second of two runners by name. The worker compares its count with the limit before
  // it asks again, so it stops after exactly two jobs.
  auto [taken, err] = (*made)->RunSingle(rt::Scope(), "r1", 2, {});
  EXPECT_EQ(taken, 2);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ((*made)->RunningCount(), 0u);
  EXPECT_EQ(jobs_.WaitJob(1)->settings.Runner.Name, "r1");

  auto idle = Daemon::New(options({runner("r1")}));
  const auto start = std::chrono::steady_clock::now();
  // An empty name picks the first runner. Its worker is parked by the 204 for about an hour, so
  // the return also shows that the idle end wakes a sleeping worker.
  auto [none, idle_err] = (*idle)->RunSingle(rt::Scope(), "", 0, 300ms);
  EXPECT_EQ(none, 0);
  EXPECT_FALSE(idle_err);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  auto unknown = Daemon::New(options({runner("r1")}));
  // The name is looked up before anything else, so this fails without a verification.
  EXPECT_EQ((*unknown)->RunSingle(rt::Scope(), "zz", 1, {}).second.Message(),
            "no runner named \"zz\"");

  FakeCoordinator refusing;
  refusing.SetDefault("POST", kVerify, Reply::Json(401, "{}"));
  auto r = runner("r1");
  r.URL = refusing.URL();
  auto disabled = Daemon::New(options({r}));
  EXPECT_EQ((*disabled)->RunSingle(rt::Scope(), "r1", 1, {}).second.Message(),
            "runner \"r1\" could not be verified: the runner authentication token is invalid "
            "or expired (); create a new token and register again");
}

TEST_F(DaemonTest, RunSingleStopInterruptsRunningJobs) {
  fake_.SetDefault("POST", kVerify, Reply::Json(200, R"({"id":1})"));
  fake_.Push("POST", kRequest, Reply::Json(201, jobJson(1, "g/a")));
  fake_.SetDefault("POST", kRequest, Reply::Hang());
  auto made = Daemon::New(options({runner("r1")}));
  ASSERT_TRUE(made.has_value());
  rt::Scope scope = rt::Scope::Background().Child();
  std::pair<int64_t, rt::Error> result;
  std::thread t([&] { result = (*made)->RunSingle(scope, "", 0, {}); });
  FakeJob* job = jobs_.WaitJob(0);
  ASSERT_NE(job, nullptr);
  // No job limit and no idle time are set and the job does not end by itself, so this cancel is
  // what makes RunSingle return. The job already taken still counts in the result.
  scope.Cancel();
  t.join();
  EXPECT_TRUE(job->Interrupted());
  EXPECT_EQ(result.first, 1);
  EXPECT_TRUE(rt::Is(result.second, rt::ErrCanceled));

  // A stop while the verification still retries ends it at once.
  FakeCoordinator failing;
  failing.SetDefault("POST", kVerify, Reply::Json(503, "{}"));
  auto r = runner("r1");
  r.URL = failing.URL();
  auto verifying = Daemon::New(options({r}));
  rt::Scope scope2 = rt::Scope::Background().Child();
  std::thread t2([&] { result = (*verifying)->RunSingle(scope2, "", 1, {}); });
  // Two requests mean that one verification has failed and the retry loop is running.
  ASSERT_TRUE(failing.WaitForRequests(2, kWait));
  scope2.Cancel();
  t2.join();
  EXPECT_EQ(result.first, 0);
  EXPECT_TRUE(rt::Is(result.second, rt::ErrCanceled));
}

TEST(IdPool, TakesTheLowestFreeId) {
  IdPool pool;
  EXPECT_EQ(pool.Take(), 0);
  EXPECT_EQ(pool.Take(), 1);
  EXPECT_EQ(pool.Take(), 2);
  pool.Put(0);
  pool.Put(7);  // never taken: ignored
  EXPECT_EQ(pool.Take(), 0);
  pool.Put(1);
  pool.Put(2);
  pool.Put(0);
  // IDs may come back in a different order from the one they were taken in; the pool is empty once
  // 0, 1 and 2 are all back.
  EXPECT_TRUE(pool.Empty());
  EXPECT_EQ(pool.Take(), 0);
}

TEST(RequestKey, NewAfterAnswersSameAfterNoAnswer) {
  const std::string key = NewRequestKey().value();
  EXPECT_EQ(key.size(), 32u);
  EXPECT_NE(NewRequestKey(), key);
  // An empty error stands for success.
  EXPECT_NE(NextRequestKey(key, {}), key);
  // An error built from a status is an api::Error, so the key changes; the two errors below are
  // not, so the key stays.
  EXPECT_NE(NextRequestKey(key, api::MakeError({.StatusCode = 500})), key);
  EXPECT_EQ(NextRequestKey(key, api::MakeTransportError("POST", "/x", rt::Error("reset"))), key);
  EXPECT_EQ(NextRequestKey(key, rt::Error("invalid response body")), key);
}

}  // namespace
}  // namespace brelmoth::daemon
