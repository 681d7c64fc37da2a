/*
 * Takes jobs from a coordinator for the configured runners, runs them and brings them to an end on
 * a stop. A runner's task verifies it first, then starts workers; a worker takes a slot, asks for
 * a job and passes both to startJob, whose job thread later returns the slot and the IDs.
 * Cancelling the workers' scope ends the polling, while running jobs are reached through Interrupt
 * on the entries of running_. RunSingle drives the same verification and worker code for one
 * runner. Workers must be joined before jobs are waited for, since workers are what add jobs.
 */
#include "internal/daemon/daemon.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "internal/api/errors.h"
#include "internal/api/identifiers.h"
#include "internal/daemon/token_renewal.h"
#include "internal/rt/crypto.h"
#include "internal/rt/quote.h"

namespace brelmoth::daemon {

using namespace std::chrono_literals;

const rt::Error ErrNoRunners("no runners are configured: register one first");
const rt::Error ErrNoExecutorFactory("no executor factory");
const rt::Error ErrInvalidSystemID("invalid system ID");

namespace {

constexpr rt::Duration kMaxRetryDelay = 60s;
constexpr rt::Duration kPausedDelay = 60s;
constexpr rt::Duration kSweepLimit = 120s;
// RunSingle looks at the job count at this interval, so an idle end can come about 100 ms later
// than the idle time itself.
constexpr rt::Duration kSinglePollPeriod = 100ms;
constexpr std::string_view kProtocolUnsupported = "RUNNER_PROTOCOL_UNSUPPORTED";
constexpr std::string_view kRunnerPaused = "RUNNER_PAUSED";

// Cause of the graceful wait's end when the force signal fires.
const rt::Error errForced("forced stop");

std::string unauthorizedReason(const rt::Error& err) {
  return "the runner authentication token is invalid or expired (" + api::CodeOf(err) + ")";
}

std::string refusedReason(const rt::Error& err) {
  return "the server refused this runner: " + err.Message();
}

// Tells a final refusal from a failure worth retrying: callers disable the runner on true. The
// code counts whatever the status, so a 400 carrying RUNNER_PROTOCOL_UNSUPPORTED is as final as a
// 422.
bool refused(const rt::Error& err) {
  return api::StatusOf(err) == 422 || api::CodeOf(err) == kProtocolUnsupported;
}

}  // namespace

namespace {

// The cast cuts off what is finer than api::Time's resolution, so the expiry given to the renewal
// is not rounded up.
api::Time toSystemTime(rt::SysTime t) {
  return std::chrono::time_point_cast<api::Time::duration>(t);
}

}  // namespace

rt::Result<std::string> NewRequestKey() {
  auto random = rt::RandomBytes(24);
  if (!random) return random;
  return rt::Base64URLEncode(*random);
}

// The error's type decides: an api::Error means the coordinator did answer, so the old key is used
// up. A broken connection or an unreadable body carries no api::Error, and repeating the key lets
// the coordinator recognise the same request.
rt::Result<std::string> NextRequestKey(const std::string& key, const rt::Error& outcome) {
  if (outcome.ok() || rt::As<api::Error>(outcome) != nullptr) return NewRequestKey();
  return key;
}

// Lives behind a unique_ptr in runners_, which does not change after New, so tasks and job threads
// can keep plain pointers and references to it. Outside the token fields, cfg is read without the
// lock and must stay unchanged once the tasks run.
struct Daemon::RunnerState {
  explicit RunnerState(config::Runner record) : cfg(std::move(record)) {}

  config::Runner cfg;  // token fields guarded by mu
  std::shared_ptr<api::Client> client;
  api::Info info;
  std::unique_ptr<rt::Semaphore> limit;  // null when the runner has no limit

  std::mutex mu;
  IdPool concurrent;                         // guarded by mu
  std::map<std::string, IdPool> projectIDs;  // guarded by mu

  // Atomic because readiness calls read them while the runner's task and workers are running.
  // Nothing here sets either back to false: a disabled runner stays disabled for the life of this
  // daemon.
  std::atomic<bool> verified{false};
  std::atomic<bool> disabled{false};
  mutable std::mutex disabledMu;  // leaf lock around disabledMsg
  std::string disabledMsg;

  std::string disabledReason() const {
    std::lock_guard lock(disabledMu);
    return disabledMsg;
  }
};

rt::Result<std::unique_ptr<Daemon>> Daemon::New(Options options) {
  if (options.Config.Runners.empty()) return rt::Fail(ErrNoRunners);
  if (!options.NewExecutor) return rt::Fail(ErrNoExecutorFactory);
  if (!api::ValidSystemID(options.SystemID)) return rt::Fail(ErrInvalidSystemID);
  if (!options.NewJob) return rt::Fail(rt::Error("no job factory"));
  if (!options.Describe) return rt::Fail(rt::Error("no runner description"));

  std::unique_ptr<Daemon> d(new Daemon(std::move(options)));
  // Walks the daemon's own configuration, because the options were moved into it above. The states
  // are added in configuration order, which is what makes the index of ResolvedToken match.
  for (const config::Runner& runner : d->cfg_.Runners) {
    auto rs = std::make_unique<RunnerState>(runner);
    auto client = api::Client::New({.URL = runner.URL,
                                    .Token = runner.ResolvedToken,
                                    .CAFile = runner.TLSCAFile,
                                    .Version = d->opts_.Version});
    if (!client) {
      return rt::Fail(rt::Error::WithCause(
          fmt::format("runner {}: {}", rt::Quote(runner.Name), client.error().Message()),
          client.error()));
    }
    rs->client = std::move(*client);
    // Built once per runner and reused for verification, job requests and token renewal, so the
    // coordinator gets the same description in each.
    rs->info = d->opts_.Describe(runner.Name, d->opts_.Version, d->opts_.Revision, runner.Executor,
                                 runner.Shell);
    if (runner.Limit > 0) rs->limit = std::make_unique<rt::Semaphore>(runner.Limit);
    d->runners_.push_back(std::move(rs));
  }
  return d;
}

// cfg_ refers into opts_, and the other members read opts_ too, so opts_ has to stay declared
// first in the class. A Concurrent of 0 or less still yields one slot; with zero slots no worker
// could ever get past acquire.
Daemon::Daemon(Options options)
    : opts_(std::move(options)),
      cfg_(opts_.Config),
      logger_(opts_.Logger),
      metrics_(NewMetrics(opts_.Version, opts_.Revision, opts_.Config.Concurrent)),
      slots_(static_cast<size_t>(opts_.Config.Concurrent > 0 ? opts_.Config.Concurrent : 1)),
      handler_(*metrics_.Registry, *this) {}

// Job threads use this object's metrics, locks and runner states, so they have to be joined before
// the members are destroyed.
Daemon::~Daemon() { job_tasks_.Wait(); }

rt::Duration Daemon::retryInitial() const {
  return opts_.MinRetryDelay > rt::Duration::zero() ? opts_.MinRetryDelay : rt::Duration(1s);
}

// Returns a fresh back-off, so the failures of one worker do not lengthen the delays of another.
// With the default settings the first delay is based on 1 s and growth stops at 60 s.
backoff::Backoff Daemon::newBackoff() const {
  backoff::Backoff back_off;
  back_off.Initial = retryInitial();
  back_off.Max = kMaxRetryDelay;
  return back_off;
}

bool Daemon::ShuttingDown() const { return shutting_down_.load(); }

std::vector<RunnerReadiness> Daemon::Runners() const {
  std::vector<RunnerReadiness> out;
  for (const auto& rs : runners_) {
    // The flag is read before the reason. disable() writes them in the opposite order, so an entry
    // that shows disabled as true also has its reason.
    out.push_back({.name = rs->cfg.Name,
                   .verified = rs->verified.load(),
                   .disabled = rs->disabled.load(),
                   .disabledReason = rs->disabledReason()});
  }
  return out;
}

size_t Daemon::RunningCount() const {
  std::lock_guard lock(mu_);
  return running_.size();
}

// An index beyond the configured runners makes at() throw std::out_of_range.
std::string Daemon::ResolvedToken(size_t index) const {
  RunnerState& rs = *runners_.at(index);
  std::lock_guard lock(rs.mu);
  return rs.cfg.ResolvedToken;
}

// Interrupt runs with mu_ held, so a job's Interrupt must not call back into anything that takes
// mu_, such as RunningCount: the mutex is not recursive.
void Daemon::interruptAll() {
  std::lock_guard lock(mu_);
  for (auto& [seq, job] : running_) job->Interrupt();
}

void Daemon::ForceStop() { force_.Set(); }

void Daemon::Run(const rt::Scope& scope) {
  // Only the shutdown ends the runners' scope: the caller's is watched, not inherited.
  rt::Scope runners_scope = rt::Scope::Background().Child();
  rt::TaskGroup runner_tasks;
  // A runner is swept before its task starts, so the sweep cannot meet jobs of this process for
  // that runner. Sweeps run one after another while earlier runners already serve: if two sweeps
  // use up their 120 s, the third runner's sweep begins after 240 s.
  for (auto& rs : runners_) {
    sweep(scope, *rs);
    runner_tasks.Spawn(
        "runner", [this, runners_scope, state = rs.get()] { runRunner(runners_scope, *state); });
  }
  logger_.Info("runner started", {{"runners", runners_.size()},
                                  {"concurrent", cfg_.Concurrent},
                                  {"system_id", opts_.SystemID}});
  // The force event ends this wait too, so ForceStop by itself is enough to start the shutdown.
  rt::WaitAny({scope, force_.AsScope()});
  shutdown(runners_scope, runner_tasks);
}

void Daemon::sweep(const rt::Scope& scope, RunnerState& rs) {
  if (!opts_.Sweep) return;
  // A stop during the sweep ends it early rather than holding the stop for up to its limit.
  rt::Error err = opts_.Sweep(scope.WithTimeout(kSweepLimit), rs.cfg, opts_.SystemID);
  // A failed sweep is logged and the runner is served all the same.
  if (err) {
    logger_.Warn("removing resources left by a previous runner process failed",
                 {{"runner", rs.cfg.Name}, {"error", err}});
  }
}

// Returns early when verification ended in a stop or a disable, and then no worker or renewal is
// started. Otherwise it stays until the last worker has ended, because the workers hold a
// reference to the local counter.
void Daemon::runRunner(const rt::Scope& scope, RunnerState& rs) {
  auto verified = verifyUntilDone(scope, rs);
  if (!verified) return;
  auto& up = metrics_.Up->WithLabelValues({rs.cfg.Name});
  up.Set(1);
  // A child scope lets the renewal be ended by itself once the workers are gone, for instance
  // after a disable, when the runner's own scope is still open.
  rt::Scope renewal_scope = scope.Child();
  rt::TaskGroup renewal;
  if (verified->TokenExpiresAt) {
    renewal.Spawn("token-renewal", [this, renewal_scope, &rs,
                                    expiry = toSystemTime(verified->TokenExpiresAt->time)] {
      rotateToken(renewal_scope, rs, expiry);
    });
  }
  std::atomic<int64_t> taken{0};
  rt::TaskGroup workers;
  // A RequestConcurrency of 0 or less still gives one worker.
  const int64_t count = std::max<int64_t>(1, rs.cfg.RequestConcurrency);
  for (int64_t i = 0; i < count; ++i) {
    workers.Spawn("job-request", [this, scope, &rs, &taken] { worker(scope, rs, 0, taken); });
  }
  workers.Wait();
  up.Set(0);
  renewal_scope.Cancel();
  renewal.Wait();
}

// Blocks until Rotate returns. The record and its mutex are passed as pointers, so a renewed token
// shows up in rs.cfg for ResolvedToken and for the next job's copy of the record.
void Daemon::rotateToken(const rt::Scope& scope, RunnerState& rs, api::Time expiry) {
  TokenRenewal renewal(
      {.Client = rs.client.get(),
       .Record = &rs.cfg,
       .RecordMu = &rs.mu,
       .ConfigPath = cfg_.Path,
       .SystemID = opts_.SystemID,
       .Info = rs.info,
       .RenewBefore = opts_.TokenRenewBefore,
       .Metrics = &metrics_,
       .Logger = logger_,
       .Store = ConfigTokenStore(),
       .Disable = [this, &rs](std::string_view reason) { disable(rs, std::string(reason)); }});
  renewal.Rotate(scope, expiry);
}

// An empty result means the scope ended or the runner was disabled; callers tell the two apart by
// the scope or the disabled flag. Other failures are retried without a limit on the number of
// attempts.
std::optional<api::VerifyResponse> Daemon::verifyUntilDone(const rt::Scope& scope,
                                                           RunnerState& rs) {
  backoff::Backoff back_off = newBackoff();
  while (true) {
    auto reply = rs.client->Verify(scope, {.SystemID = opts_.SystemID, .Info = rs.info});
    if (reply) {
      rs.verified.store(true);
      logger_.Info("runner verified", {{"runner", rs.cfg.Name},
                                       {"runner_id", reply->ID},
                                       {"runner_type", reply->RunnerType},
                                       {"paused", reply->Paused},
                                       {"executor", rs.cfg.Executor}});
      return std::move(*reply);
    }
    // Checked before the error is looked at, so a request cut off by the stop is neither logged as
    // a failure nor able to disable the runner.
    if (scope.Done()) return std::nullopt;
    const rt::Error& err = reply.error();
    if (api::StatusOf(err) == 401) {
      disable(rs, unauthorizedReason(err) + "; create a new token and register again");
      return std::nullopt;
    }
    if (refused(err)) {
      disable(rs, refusedReason(err));
      return std::nullopt;
    }
    rt::Duration delay = back_off.NextAfter(api::Retryable(err).second);
    logger_.Warn("runner verification failed, retrying",
                 {{"runner", rs.cfg.Name}, {"error", err}, {"retry_in", delay}});
    if (backoff::Sleep(scope, delay)) return std::nullopt;
  }
}

void Daemon::disable(RunnerState& rs, std::string reason) {
  {
    std::lock_guard lock(rs.disabledMu);
    // Test and set happen under one lock, so when a worker and the renewal both fail, just one of
    // them gets on to the metric and the log line.
    if (rs.disabled.load()) return;  // the first reason stays
    rs.disabledMsg = reason;
    rs.disabled.store(true);
  }
  metrics_.Up->WithLabelValues({rs.cfg.Name}).Set(0);
  logger_.Error("runner disabled: it stops requesting jobs",
                {{"runner", rs.cfg.Name}, {"reason", reason}});
}

// Waits for a global place and, if the runner has a limit, for one of its places. An empty result
// means that the scope ended during one of the waits.
std::optional<Daemon::Slots> Daemon::acquire(const rt::Scope& scope, RunnerState& rs) {
  Slots slots;
  auto global = slots_.Acquire(scope);
  if (!global) return std::nullopt;
  slots.global = std::move(*global);
  if (rs.limit) {
    auto place = rs.limit->Acquire(scope);
    if (!place) return std::nullopt;  // `slots` gives the global place back
    slots.runner = std::move(*place);
  }
  return slots;
}

// One polling loop, run by several threads per runner when RequestConcurrency is above 1; key,
// back-off and last_update belong to the one loop, while taken is shared. It returns when the
// scope ends, the runner is disabled or job_limit is reached.
void Daemon::worker(const rt::Scope& scope, RunnerState& rs, int64_t job_limit,
                    std::atomic<int64_t>& taken) {
  backoff::Backoff back_off = newBackoff();
  std::string key;  // empty: a new one is drawn before the next request
  std::string last_update;
  auto& requests = *metrics_.JobRequests;
  const std::string& name = rs.cfg.Name;
  // Made once: the runner's description stays the same, and copying it at every poll was a
  // good part of an idle runner's work.
  api::JobRequest request{.SystemID = opts_.SystemID, .Info = rs.info};
  metrics::Counter* no_job = nullptr;  // the series appears on its first use, as before
  while (true) {
    if (scope.Done() || rs.disabled.load()) return;
    if (job_limit > 0 && taken.load() >= job_limit) return;
    if (key.empty()) {
      auto fresh = NewRequestKey();
      if (!fresh) {
        logger_.Error("making a job request key failed",
                      {{"runner", name}, {"error", fresh.error()}});
        (void)backoff::Sleep(scope, back_off.Next());
        continue;
      }
      key = std::move(*fresh);
    }
    // The slot is taken before asking, so a job is not accepted without a place to run it. With
    // one global slot and two runners, just one request is open at a time.
    auto slots = acquire(scope, rs);
    if (!slots) return;

    request.LastUpdate = last_update;
    request.RequestKey = key;
    auto reply = rs.client->RequestJob(scope, request);
    // A failed draw leaves the key empty, and the top of the loop then tries again with a
    // back-off.
    key = NextRequestKey(key, reply ? rt::Error() : reply.error()).value_or("");
    if (!reply) {
      // Given back before the delay, so that other workers can use the place while this one
      // sleeps.
      slots->Release();
      if (scope.Done()) return;
      auto [delay, result] = requestErrorDelay(rs, reply.error(), back_off);
      requests.WithLabelValues({name, result}).Inc();
      if (rs.disabled.load()) return;
      (void)backoff::Sleep(scope, delay);
      continue;
    }
    back_off.Reset();
    if (reply->Job) {
      requests.WithLabelValues({name, kRequestJob}).Inc();
      taken.fetch_add(1);
      auto acknowledged = startJob(rs, std::move(*reply->Job), std::move(*slots));
      // Holds the next request back until the job has acknowledged its lease or has ended.
      // Watching the scope as well keeps a stop from waiting here for the job.
      rt::WaitAny({acknowledged->AsScope(), scope});
      last_update.clear();
      continue;
    }
    slots->Release();
    if (no_job == nullptr) no_job = &requests.WithLabelValues({name, kRequestNoJob});
    no_job->Inc();
    (void)backoff::Sleep(scope, backoff::Jitter(std::chrono::seconds(cfg_.CheckInterval), 0.2));
    // Goes out with the next request. A job clears it, while a failed request leaves it as it was.
    last_update = reply->LastUpdate;
  }
}

// Sorts a failed request into a delay and a metric label. After a zero delay the worker finds the
// runner disabled and leaves. A pause does not touch the back-off: it waits for the server's
// RetryAfter, say 120 s, or 60 s when none is given.
std::pair<rt::Duration, std::string_view> Daemon::requestErrorDelay(RunnerState& rs,
                                                                    const rt::Error& err,
                                                                    backoff::Backoff& back_off) {
  const api::Error* api_err = rt::As<api::Error>(err);
  const int status = api::StatusOf(err);
  if (status == 401) {
    disable(rs, unauthorizedReason(err));
    return {rt::Duration::zero(), kRequestUnauthorized};
  }
  if (status == 403 && api::CodeOf(err) == kRunnerPaused) {
    rt::Duration delay = api_err != nullptr && api_err->RetryAfter > rt::Duration::zero()
                             ? api_err->RetryAfter
                             : rt::Duration(kPausedDelay);
    logger_.Info("runner is paused", {{"runner", rs.cfg.Name}, {"retry_in", delay}});
    return {delay, kRequestPaused};
  }
  if (refused(err)) {
    disable(rs, refusedReason(err));
    return {rt::Duration::zero(), kRequestRefused};
  }
  // Adds the conflict's details to the log and then falls through to the ordinary back-off, so a
  // 409 writes two warnings.
  if (status == 409 && api_err != nullptr) {
    logger_.Warn("job request conflict", {{"runner", rs.cfg.Name},
                                          {"reason", api_err->DetailString("reason")},
                                          {"request_id", api_err->RequestID}});
  }
  rt::Duration delay = back_off.NextAfter(api::Retryable(err).second);
  logger_.Warn("job request failed",
               {{"runner", rs.cfg.Name}, {"error", err}, {"retry_in", delay}});
  return {delay, kRequestError};
}

config::Runner Daemon::runnerConfig(RunnerState& rs) {
  std::lock_guard lock(rs.mu);
  return rs.cfg;  // the Docker and Kubernetes sections are shared pointers, not copied
}

// Returns as soon as the job's thread is started; the event it returns is set on acknowledgement,
// or at the latest when the job ends. The slots move into the job's closure and stay taken until
// then.
std::shared_ptr<rt::Event> Daemon::startJob(RunnerState& rs, api::JobPayload payload, Slots slots) {
  // Copied now because the payload is moved into the job below, while the end of the job still
  // needs the project to return its ID.
  const std::string project = payload.JobInfo.ProjectPath;
  int64_t concurrent_id = 0;
  int64_t project_id = 0;
  {
    std::lock_guard lock(rs.mu);
    // Both IDs are the lowest free ones. Jobs for g/a, g/a and g/b get (0,0), (1,1) and (2,0);
    // when the first ends, a further g/b job gets (0,1).
    concurrent_id = rs.concurrent.Take();
    project_id = rs.projectIDs[project].Take();
  }
  config::Runner runner = runnerConfig(rs);
  auto acknowledged = std::make_shared<rt::Event>();
  const std::string name = rs.cfg.Name;
  auto& trace_bytes = metrics_.TraceBytes->WithLabelValues({name});

  JobSettings settings{
      .Runner = runner,
      .SystemID = opts_.SystemID,
      .Version = opts_.Version,
      .Revision = opts_.Revision,
      .API = rs.client,
      .Logger = logger_.With({{"runner", name}}),
      .ConcurrentID = concurrent_id,
      .ConcurrentProjectID = project_id,
      .NewExecutor = [factory = opts_.NewExecutor,
                      runner](const executor::Job& job) { return factory(runner, job); },
      .OnTraceSent = [&trace_bytes](int64_t bytes) { trace_bytes.Add(static_cast<double>(bytes)); },
      .MinRetryDelay = opts_.MinRetryDelay,
      .OnAcknowledged = [acknowledged](bool) { acknowledged->Set(); },
  };
  std::shared_ptr<JobRun> job = opts_.NewJob(std::move(payload), std::move(settings));
  const int64_t seq = job_seq_.fetch_add(1) + 1;
  {
    std::lock_guard lock(mu_);
    // Registration and the flag check share one hold of mu_. So stopNewJobs either finds this job
    // in running_ or has set its flag before this check; a job cannot slip between the two.
    running_[seq] = job;
    if (interrupt_new_.load() || (shutting_down_.load() && cfg_.ShutdownMode == "interrupt")) {
      job->Interrupt();
    }
  }
  // Counted before the thread starts, since a short job could otherwise reach Done before Add.
  jobs_wg_.Add();
  metrics_.JobsRunning->WithLabelValues({name}).Inc();

  job_tasks_.Spawn("job", [this, &rs, job, seq, project, concurrent_id, project_id, acknowledged,
                           slots = std::make_shared<Slots>(std::move(slots))]() mutable {
    // The background scope keeps a stop from cutting the job off directly: Interrupt is how a stop
    // reaches it.
    JobOutcome outcome = job->Run(rt::Scope::Background());
    // A job runner that never reported would hold its worker forever.
    acknowledged->Set();
    const std::string& name = rs.cfg.Name;
    const std::string state = outcome.Aborted ? std::string(kJobStateAborted) : outcome.State;
    metrics_.JobsTotal->WithLabelValues({name, state, outcome.FailureReason}).Inc();
    metrics_.JobDuration->WithLabelValues({name}).Observe(
        std::chrono::duration<double>(outcome.Duration).count());
    {
      std::lock_guard lock(mu_);
      running_.erase(seq);
    }
    {
      std::lock_guard lock(rs.mu);
      // The IDs go back before the slot is released below. A runner with limit 1 therefore gives
      // each job the runner-wide ID 0, as the next job cannot start until the ID is free.
      rs.concurrent.Put(concurrent_id);
      auto it = rs.projectIDs.find(project);
      if (it != rs.projectIDs.end()) {
        it->second.Put(project_id);
        // Dropping an empty pool keeps the map as small as the set of projects with running jobs.
        if (it->second.Empty()) rs.projectIDs.erase(it);
      }
    }
    slots->Release();
    metrics_.JobsRunning->WithLabelValues({name}).Dec();
    job.reset();
    // Last on purpose: whoever waits on jobs_wg_ can count on the metrics, IDs and slot being
    // settled.
    jobs_wg_.Done();
  });
  return acknowledged;
}

void Daemon::shutdown(const rt::Scope& runners_scope, rt::TaskGroup& runner_tasks) {
  shutting_down_.store(true);
  runners_scope.Cancel();
  // After this join no worker can start another job, so the count below can only fall and the
  // waits on jobs_wg_ see the full set.
  runner_tasks.Wait();

  const size_t count = RunningCount();
  logger_.Info("stopping: no new jobs are requested",
               {{"running_jobs", count},
                {"mode", cfg_.ShutdownMode},
                {"shutdown_timeout_seconds", cfg_.ShutdownTimeout}});
  if (cfg_.ShutdownMode == "interrupt") {
    interruptAll();
  } else if (count > 0) {
    rt::Scope wait =
        rt::Scope::Background().WithTimeout(rt::SecondsToDuration(cfg_.ShutdownTimeout));
    // Cancelling with errForced as the cause lets the branch below tell a forced stop from a
    // timeout, as both end the same wait.
    auto on_force = force_.AsScope().OnDone([wait] { wait.Cancel(errForced); });
    if (jobs_wg_.Wait(wait)) {
      if (rt::Is(wait.Cause(), errForced)) {
        logger_.Warn("forced stop: interrupting running jobs", {{"running_jobs", RunningCount()}});
      } else {
        logger_.Warn("shutdown timeout reached: interrupting running jobs",
                     {{"running_jobs", RunningCount()}});
      }
      interruptAll();
    }
  }
  waitForJobs();
  logger_.Info("runner stopped");
}

void Daemon::waitForJobs() {
  jobs_wg_.Wait();
  // Done is called from inside the job's thread, so the threads still have to be joined after the
  // counter reaches zero.
  job_tasks_.Wait();
}

std::pair<int64_t, rt::Error> Daemon::RunSingle(const rt::Scope& scope, std::string_view name,
                                                int64_t job_limit, rt::Duration idle_time) {
  RunnerState* rs = nullptr;
  for (auto& candidate : runners_) {
    if (name.empty() || candidate->cfg.Name == name) {
      rs = candidate.get();
      break;
    }
  }
  if (rs == nullptr) return {0, rt::Error(fmt::format("no runner named {}", rt::Quote(name)))};

  sweep(scope, *rs);
  // Watched, not inherited: on a stop the running jobs are interrupted before the worker's
  // request is cancelled.
  rt::Scope worker_scope = rt::Scope::Background().Child();
  if (!verifyUntilDone(scope, *rs)) {
    if (scope.Done()) return {0, scope.Err()};
    return {0, rt::Error(fmt::format("runner {} could not be verified: {}", rt::Quote(rs->cfg.Name),
                                     rs->disabledReason()))};
  }

  std::atomic<int64_t> taken{0};
  rt::TaskGroup worker_task;
  worker_task.Spawn("job-request", [this, worker_scope, rs, job_limit, &taken] {
    worker(worker_scope, *rs, job_limit, taken);
  });

  // Every wait below also watches the caller's scope: a stop interrupts the running jobs at
  // once, and any job still handed out afterwards is interrupted when it is registered.
  auto stopped = [&] {
    stopNewJobs();
    worker_scope.Cancel();
    worker_task.Wait();
    jobs_wg_.Wait();
    job_tasks_.Wait();
    return std::pair<int64_t, rt::Error>{taken.load(), scope.Err()};
  };
  auto jobsEnded = [&]() -> bool {  // false when the caller's scope ended first
    if (jobs_wg_.Wait(scope)) return false;
    job_tasks_.Wait();
    return true;
  };

  auto last_activity = rt::Clock::now();
  int64_t last_count = 0;
  while (true) {
    rt::Error pending = worker_task.Wait(scope.WithTimeout(kSinglePollPeriod));
    if (scope.Done()) return stopped();
    if (!pending) {  // the worker ended by itself: the job limit, or the runner's disable
      if (!jobsEnded()) return stopped();
      if (rs->disabled.load()) return {taken.load(), rt::Error(rs->disabledReason())};
      return {taken.load(), rt::Error()};
    }
    const int64_t count = taken.load();
    // A running job counts as activity, so the idle time is measured from about the end of the
    // last job and not from its start.
    if (count != last_count || RunningCount() > 0) {
      last_activity = rt::Clock::now();
      last_count = count;
    }
    if (idle_time > rt::Duration::zero() && rt::Clock::now() - last_activity > idle_time) {
      worker_scope.Cancel();
      // The worker may have taken a job just before the cancel, so its jobs are waited for here
      // too; a stop by the caller turns either wait into stopped().
      if (worker_task.Wait(scope) || !jobsEnded()) return stopped();
      return {taken.load(), rt::Error()};
    }
  }
}

void Daemon::stopNewJobs() {
  std::lock_guard lock(mu_);
  // Set under the lock that job registration takes, so a job registered after this sees it.
  shutting_down_.store(true);
  interrupt_new_.store(true);
  for (auto& [seq, job] : running_) job->Interrupt();
}

}  // namespace brelmoth::daemon
