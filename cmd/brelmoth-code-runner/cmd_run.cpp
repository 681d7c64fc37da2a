/*
 * Turns a configuration file into a running daemon and takes it down again in a fixed order. Both
 * commands go through prepareDaemon, which loads the configuration, takes the lock, checks git and
 * the clusters and returns a Prepared that owns the results. They then differ in how they drive
 * the daemon: one through serveUntilStopped, the other through RunSingle. Stop names arrive on a
 * queue, and the task that pops them cancels the scope the daemon runs under. After prepareDaemon
 * has succeeded, a command must call Finish on its way out, because destroying Prepared does not
 * give the lock back.
 */
#include "cmd/brelmoth-code-runner/cmd_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <sstream>
#include <utility>

#include "cmd/brelmoth-code-runner/registration_shared.h"
#include "cmd/brelmoth-code-runner/shared.h"
#include "cmd/brelmoth-code-runner/signals.h"
#include "internal/api/identifiers.h"
#include "internal/config/rewrite.h"
#include "internal/daemon/daemon.h"
#include "internal/daemon/health_server.h"
#include "internal/executor/docker/docker.h"
#include "internal/executor/errors.h"
#include "internal/executor/kubernetes/cluster.h"
#include "internal/executor/kubernetes/kubernetes.h"
#include "internal/executor/kubernetes/sweep.h"
#include "internal/executor/shell/shell.h"
#include "internal/gitsrc/gitsrc.h"
#include "internal/job/job.h"
#include "internal/rt/buildinfo.h"
#include "internal/rt/crypto.h"
#include "internal/rt/fd_writer.h"
#include "internal/rt/quote.h"
#include "internal/rt/scope.h"
#include "internal/rt/task_group.h"

namespace brelmoth::cli {
namespace {

using namespace std::chrono_literals;

// Both limits start afresh for each runner, and the runners are checked one after another: three
// Kubernetes runners can hold up the start for about 3 * 10 + 3 * 60 = 210 seconds.
constexpr auto kGitCheckLimit = 10s;
constexpr auto kPreflightLimit = 60s;

// The job runner behind the daemon's seam.
class JobAdapter : public daemon::JobRun {
 public:
  explicit JobAdapter(std::unique_ptr<job::Runner> runner) : runner_(std::move(runner)) {}
  daemon::JobOutcome Run(const rt::Scope& scope) override {
    job::Result result = runner_->Run(scope);
    return {.State = result.State,
            .FailureReason = result.FailureReason,
            .Aborted = result.Aborted,
            .Duration = result.Duration};
  }
  void Interrupt() override { runner_->Interrupt(); }

 private:
  std::unique_ptr<job::Runner> runner_;
};

// Copies the settings over field by field. A field added to both structs reaches the job only
// after it is listed here, since a designated initializer silently leaves the others at their
// defaults.
std::unique_ptr<daemon::JobRun> newJob(api::JobPayload payload, daemon::JobSettings s) {
  job::Settings settings{
      .Runner = std::move(s.Runner),
      .SystemID = std::move(s.SystemID),
      .Version = std::move(s.Version),
      .Revision = std::move(s.Revision),
      .API = std::move(s.API),
      .Logger = std::move(s.Logger),
      .ConcurrentID = s.ConcurrentID,
      .ConcurrentProjectID = s.ConcurrentProjectID,
      .NewExecutor = std::move(s.NewExecutor),
      .OnTraceSent = std::move(s.OnTraceSent),
      .MinRetryDelay = s.MinRetryDelay,
      .OnAcknowledged = std::move(s.OnAcknowledged),
  };
  return std::make_unique<JobAdapter>(job::Runner::New(std::move(payload), std::move(settings)));
}

// The executor of one job by the runner's `executor` key.
rt::Result<std::unique_ptr<executor::Executor>> executorFactory(const config::Runner& runner,
                                                                const executor::Job& job) {
  if (runner.Executor == "shell") return executor::shell::New(job);
  if (runner.Executor == "docker") return executor::docker::New(runner, job);
  if (runner.Executor == "kubernetes") return executor::kubernetes::New(runner, job);
  // The comparisons above are exact, so "Docker" with a capital ends here too. The reason is
  // attached to the error so that it travels with the failed job rather than just a message.
  return rt::Fail(
      executor::WithReason("runner_configuration_error",
                           rt::Errorf("unsupported executor {}", rt::Quote(runner.Executor))));
}

// Removes what an earlier process of this machine left on the runner's Engine or cluster.
rt::Error sweep(const rt::Scope& scope, const config::Runner& runner, std::string_view system_id) {
  if (runner.Executor == "docker") return executor::docker::Sweep(scope, runner, system_id);
  if (runner.Executor == "kubernetes") {
    return executor::kubernetes::Sweep(scope, runner, system_id);
  }
  // The shell executor has no sweep, and an empty error means success.
  return {};
}

// Where start-up messages and the process log go: the log file or standard error.
struct LogDestination {
  std::shared_ptr<rt::Writer> writer;
};

// The runners' current tokens for the Kubernetes cleaners, which start before the daemon: the
// loaded records' tokens until the daemon exists (nothing renews a token before it runs), then
// the daemon's. The cleaners are stopped before the daemon goes.
class TokenView {
 public:
  // Keeps the order of cfg.Runners, so an index into that list is also the index For expects.
  explicit TokenView(const config::Config& cfg) {
    for (const auto& runner : cfg.Runners) loaded_.push_back(runner.ResolvedToken);
  }
  void Attach(const daemon::Daemon* d) { daemon_.store(d); }
  // The source looks the token up on each call, so a cleaner sees a renewed token without being
  // restarted. It captures `this`: the view must stay at one address and outlive the cleaners,
  // which is why Prepared holds it through a unique_ptr.
  executor::kubernetes::TokenSource For(size_t index) const {
    return [this, index] {
      const daemon::Daemon* d = daemon_.load();
      return d != nullptr ? d->ResolvedToken(index) : loaded_[index];
    };
  }

 private:
  std::vector<std::string> loaded_;
  // Atomic because Attach runs after the cleaners were started, when one of them may be calling
  // its source. The view does not own the daemon.
  std::atomic<const daemon::Daemon*> daemon_{nullptr};
};

// The Kubernetes cleaners of the runners, stopped in the order they were started.
class Cleaners {
 public:
  Cleaners() = default;
  Cleaners(Cleaners&&) = default;
  // Assigning would drop the stop functions already held without calling them. Move construction
  // is fine: it leaves the source's vector empty, so the source's destructor stops nothing.
  Cleaners& operator=(Cleaners&&) = delete;
  ~Cleaners() { Stop(); }
  void Add(executor::kubernetes::StopFunc stop) { stops_.push_back(std::move(stop)); }
  void Stop() {
    for (auto& stop : stops_) stop();
    // Makes a second call do nothing, as when the destructor runs after Finish.
    stops_.clear();
  }

 private:
  std::vector<executor::kubernetes::StopFunc> stops_;
};

// Members are destroyed in reverse order, so the cleaners stop before the tokens they read and
// before the daemon behind those tokens. Keep `cleaners` declared after both.
struct Prepared {
  std::unique_ptr<daemon::Daemon> daemon;
  config::Config config;
  log::Logger logger;
  std::unique_ptr<TokenView> tokens;  // read by the cleaners until they are stopped
  Cleaners cleaners;
  std::function<void()> unlock;

  // The end of a run: the cleaners (which read the daemon's tokens), the daemon, the lock.
  void Finish() {
    cleaners.Stop();
    daemon.reset();
    // Last, so that no other process can start on this configuration while the cleaners or the
    // daemon are still at work. Call Finish once: the function closes a descriptor by number, and
    // that number may be reused afterwards.
    unlock();
  }
};

// Start-up shared by `run` and `run-single`; nullopt after a failure, which it has reported.
std::optional<Prepared> prepareDaemon(const std::string& config_path, const LogDestination& dest) {
  // The logger needs the level and format from the configuration, so messages from loading it are
  // collected here and written as plain text. They are written before the result is checked, so a
  // failed load is reported as well.
  std::ostringstream messages;
  auto loaded = loadConfig(config_path, messages);
  (void)dest.writer->Write(messages.str());
  if (!loaded) return std::nullopt;
  config::Config cfg = std::move(*loaded);
  log::Logger logger = newLogger(dest.writer, cfg.LogLevel, cfg.LogFormat);

  // Taken before any cluster is contacted or cleaner started, so a second process on the same
  // configuration ends here without side effects on them.
  auto unlock = lockConfig(cfg.Path);
  if (!unlock) {
    logger.Error("another runner process uses this configuration", {{"error", unlock.error()}});
    return std::nullopt;
  }
  // Every later failure gives the lock back before it returns.
  struct Unlocker {
    std::function<void()> fn;
    // On success fn has been moved out and is empty, so nothing is unlocked here.
    ~Unlocker() {
      if (fn) fn();
    }
  } unlocker{std::move(*unlock)};

  for (const auto& warning : cfg.Warnings) {
    logger.Warn("configuration warning", {{"warning", warning}});
  }
  auto system_id = systemIDOf(cfg);
  if (!system_id) {
    logger.Error("system ID", {{"error", system_id.error()}});
    return std::nullopt;
  }
  // Each runner may name its own git binary. One unusable binary stops the start for all runners.
  for (const auto& runner : cfg.Runners) {
    auto git =
        gitsrc::CheckVersion(rt::Scope::Background().WithTimeout(kGitCheckLimit), runner.GitBinary);
    if (git.Err) {
      logger.Error("git is required", {{"runner", runner.Name}, {"error", git.Err}});
      return std::nullopt;
    }
    logger.Debug("git found", {{"runner", runner.Name}, {"git", git.Version}});
  }
  // Declared before the cleaners and after the unlocker: on an early return the cleaners stop
  // first, then the tokens go, then the lock is released.
  auto tokens = std::make_unique<TokenView>(cfg);
  Cleaners cleaners;
  // The index counts all runners, not just the Kubernetes ones, because the token list does too:
  // with a shell runner first and a Kubernetes runner second, the cleaner gets For(1).
  for (size_t i = 0; i < cfg.Runners.size(); ++i) {
    const config::Runner& runner = cfg.Runners[i];
    if (runner.Executor != "kubernetes") continue;
    auto checked = executor::kubernetes::Preflight(
        rt::Scope::Background().WithTimeout(kPreflightLimit), runner);
    // Logged before the error is looked at, so the warnings also appear when the check fails.
    for (const auto& warning : checked.Warnings) {
      logger.Warn("kubernetes", {{"runner", runner.Name}, {"warning", warning}});
    }
    if (checked.Err) {
      logger.Error("the Kubernetes cluster is not usable by this runner",
                   {{"runner", runner.Name}, {"error", checked.Err}});
      return std::nullopt;
    }
    cleaners.Add(executor::kubernetes::StartReaper(rt::Scope::Background(), runner, *system_id,
                                                   &logger, tokens->For(i)));
  }
  // The daemon reaches executors, sweeps and jobs through these callbacks, which choose by the
  // runner's executor key where it matters.
  auto made = daemon::Daemon::New({.Config = cfg,
                                   .SystemID = *system_id,
                                   .Version = std::string(rt::BuildVersion()),
                                   .Revision = std::string(rt::BuildRevision()),
                                   .Logger = logger,
                                   .NewExecutor = executorFactory,
                                   .Sweep = sweep,
                                   .NewJob = newJob,
                                   .Describe = job::Info});
  if (!made) {
    logger.Error("startup failed", {{"error", made.error()}});
    return std::nullopt;
  }
  // From here the cleaners' sources ask the daemon. The raw pointer survives the move below, since
  // moving a unique_ptr leaves the object where it is.
  tokens->Attach(made->get());
  // The exchange on the last member hands the lock over to the caller and empties the unlocker,
  // whose destructor would otherwise release it on this return.
  return Prepared{.daemon = std::move(*made),
                  .config = std::move(cfg),
                  .logger = logger,
                  .tokens = std::move(tokens),
                  .cleaners = std::move(cleaners),
                  .unlock = std::exchange(unlocker.fn, nullptr)};
}

// Runs the daemon until the stop names say otherwise: the first ends the serving, the second
// forces running jobs to stop.
int serveUntilStopped(daemon::Daemon& d, const log::Logger& logger, rt::Queue<std::string>& names) {
  // Two scopes are needed: `scope` ends the serving, while `watcher_done` keeps the watcher
  // waiting for a second stop during the time running jobs take to finish.
  rt::Scope scope = rt::Scope::Background().Child();
  rt::Scope watcher_done = rt::Scope::Background().Child();
  rt::TaskGroup watcher;
  watcher.Spawn("stop-watch", [&] {
    auto first = names.Pop(watcher_done);
    // Pop gives nothing once watcher_done is cancelled, which is how the watcher ends when no
    // stop, or just one, has arrived.
    if (!first) return;
    logger.Info("stop signal received: finishing running jobs", {{"signal", *first}});
    scope.Cancel();
    auto second = names.Pop(watcher_done);
    if (!second) return;
    logger.Warn("second stop signal received: interrupting running jobs", {{"signal", *second}});
    d.ForceStop();
  });
  d.Run(scope);
  scope.Cancel();
  watcher_done.Cancel();
  // The watcher uses this function's scopes and the daemon by reference, so it must have ended
  // before they go away.
  watcher.Wait();
  return 0;
}

}  // namespace

rt::Result<rt::UniqueFd> openLogFile(const std::string& path) {
  struct stat st {};
  // A file of exactly 67108864 bytes stays; one byte more and it is moved. The rename replaces an
  // earlier ".1", so one old file is kept. The size is looked at on opening, not while the log
  // grows. A missing file fails stat and skips this.
  if (::stat(path.c_str(), &st) == 0 && st.st_size > kLogFileRotateSize) {
    (void)::rename(path.c_str(), (path + ".1").c_str());  // a failed move is not fatal
  }
  // Only folders made here get owner-only access: the file may sit in a shared folder.
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  // A bare name such as "runner.log" has no parent path, and there is no folder to make.
  if (!dir.empty()) {
    if (rt::Error err = config::MkdirPrivate(dir.string())) return rt::Fail(err);
  }
  // The mode applies when the file is created; an existing one keeps its own. O_CLOEXEC keeps the
  // descriptor out of programs the runner executes.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return rt::Fail(rt::PathError("open", path, errno));
  return rt::UniqueFd(fd);
}

rt::Result<std::function<void()>> lockConfig(const std::string& config_path) {
  // The file is left in place after unlocking: if it were removed, one process could hold a lock
  // on the deleted file while another locks a newly created one.
  const std::string path = config_path + ".lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return rt::Fail(rt::PathError("open", path, errno));
  // An open-file-description lock on the first byte: held per open file, so a second lock
  // fails in this process as well as in another one.
  struct flock lock {};
  // The empty braces above also zero l_pid, which F_OFD_SETLK requires.
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  // A lock may cover bytes past the end of a file, so this works although the file is empty.
  lock.l_len = 1;
  if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    ::close(fd);
    return rt::Fail(rt::Errorf("{} is locked by another process", path));
  }
  // The descriptor stays open for as long as the lock is held, and the returned function owns it.
  // Copies of the function share that descriptor, so just one of them may be called, once.
  return std::function<void()>([fd] {
    // An explicit unlock frees the lock at once, even if a forked child still holds a duplicate of
    // the descriptor; closing alone would leave it held until the last duplicate is gone.
    struct flock unlock {};
    unlock.l_type = F_UNLCK;
    unlock.l_whence = SEEK_SET;
    unlock.l_start = 0;
    unlock.l_len = 1;
    ::fcntl(fd, F_OFD_SETLK, &unlock);
    ::close(fd);
  });
}

log::Logger newLogger(std::shared_ptr<rt::Writer> out, std::string_view level,
                      std::string_view format) {
  log::Logger logger(std::move(out),
                     {.level = log::ParseLevel(level), .format = log::ParseFormat(format)});
  return logger.With({{"service", "brelmoth-code-runner"}, {"version", rt::BuildVersion()}});
}

int cmdRun(const std::vector<std::string>& args, std::ostream& err) {
  return cmdRunWith(*service::NewServiceDispatcher(), args, err);
}

int cmdRunWith(service::ServiceDispatcher& dispatcher, const std::vector<std::string>& args,
               std::ostream& err) {
  CommandFlags flags("run", err);
  std::string& listen_address =
      flags.String("listen-address", "", "health and metrics address (overrides listen_address)");
  std::string& log_file = flags.String(
      "log-file", "",
      "append logs to this file instead of standard error (Windows services have none)");
  if (flags.Parse(args)) return 2;

  // Declared before dest and prepared so that it is closed after them: the writer is given just
  // the descriptor number, and the daemon logs through it until the end.
  rt::UniqueFd log_fd;
  LogDestination dest{std::make_shared<rt::FdWriter>(STDERR_FILENO)};
  if (!log_file.empty()) {
    auto opened = openLogFile(log_file);
    if (!opened) {
      err << "log file: " << opened.error().Message() << '\n';
      return 1;
    }
    log_fd = std::move(*opened);
    dest.writer = std::make_shared<rt::FdWriter>(log_fd.Get());
  }
  auto prepared = prepareDaemon(flags.config, dest);
  if (!prepared) return 1;
  daemon::Daemon& d = *prepared->daemon;
  // Asks whether the flag was given rather than whether it is empty, so an explicitly empty value
  // also overrides the configuration.
  const std::string address =
      flags.IsSet("listen-address") ? listen_address : prepared->config.ListenAddress;
  auto health = daemon::ServeHealth(d.Handler(), address, prepared->logger);

  // The service control manager's stop requests stand in for the signals of a console run.
  std::optional<int> code =
      service::RunAsService(dispatcher, [&](rt::Queue<std::string>& service_names) {
        return serveUntilStopped(d, prepared->logger, service_names);
      });
  // No code means the process was not started as a service, so signals supply the stop names
  // instead.
  if (!code) {
    // Two entries match the two stop names serveUntilStopped reads.
    rt::Queue<std::string> names(2);
    auto watcher = SignalWatcher::Start(names);
    if (!watcher) {
      prepared->logger.Error("watching stop signals failed", {{"error", watcher.error()}});
      // Sets the code instead of returning, so the health server and Finish below still run.
      code = 1;
    } else {
      code = serveUntilStopped(d, prepared->logger, names);
      (*watcher)->Stop();
    }
  }
  // Must come before Finish: the handler belongs to the daemon, which Finish destroys. A health
  // server that did not start has not stopped the run.
  if (health) health->Stop();
  prepared->Finish();
  return *code;
}

int cmdRunSingle(const std::vector<std::string>& args, std::ostream& err) {
  CommandFlags flags("run-single", err);
  std::string& name = flags.String("name", "", "runner (default: the first one)");
  int64_t& max_jobs = flags.Int("max-jobs", 1, "exit after this many jobs (0: unlimited)");
  auto& wait_timeout = flags.Duration("wait-timeout", std::chrono::nanoseconds::zero(),
                                      "exit when no job arrived for this long (0: wait forever)");
  if (flags.Parse(args)) return 2;

  auto prepared = prepareDaemon(flags.config, {std::make_shared<rt::FdWriter>(STDERR_FILENO)});
  if (!prepared) return 1;
  const log::Logger& logger = prepared->logger;

  // The first stop signal ends the scope; later ones change nothing.
  rt::Scope scope = rt::Scope::Background().Child();
  rt::Queue<std::string> names(2);
  auto watcher = SignalWatcher::Start(names);
  if (!watcher) {
    logger.Error("watching stop signals failed", {{"error", watcher.error()}});
    // Needed on this early return as well, because prepareDaemon has already passed the lock to
    // us.
    prepared->Finish();
    return 1;
  }
  rt::Scope stopper_done = rt::Scope::Background().Child();
  rt::TaskGroup stopper;
  stopper.Spawn("stop-watch", [&] {
    // Pop gives nothing when stopper_done is cancelled, so `scope` is cancelled here by a real
    // stop signal and not by a normal end. The exit code below relies on that difference.
    if (names.Pop(stopper_done)) scope.Cancel();
  });

  auto [jobs, run_err] = prepared->daemon->RunSingle(scope, name, max_jobs, wait_timeout);
  logger.Info("run-single finished", {{"jobs", jobs}});

  // Wakes the stopper if no signal came. It must have ended before the queue and scopes it refers
  // to are destroyed.
  stopper_done.Cancel();
  stopper.Wait();
  (*watcher)->Stop();
  prepared->Finish();
  // A stop signal ends the command as a success.
  if (run_err && !(scope.Done() && rt::Is(run_err, rt::ErrCanceled))) {
    // Also reached by a cancellation without a stop signal, and by a different error after one.
    // The logger is still usable, as Finish leaves that member alone.
    logger.Error("run-single failed", {{"error", run_err}});
    return 1;
  }
  return 0;
}

}  // namespace brelmoth::cli
