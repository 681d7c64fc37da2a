// The Kubernetes executor's record and the operations its source files share. Internal to the
// module: kubernetes.h is the public face and says what the executor does.
//
// Threads: New, Prepare, the file operations, Run and Cleanup are called one after another from
// the job's task (executor.h). Once the pod runs, tasks of the executor's own (the pod watcher,
// the build container's log follower, the service log followers) run beside them; they are
// owned by tasks_, run in watch_scope_ or log_scope_ (never in a job scope), and are stopped and
// joined by Cleanup and by the destructor; the log follower calls noteSentinel, which only
// takes mu_. mu_ guards the fields marked so; pod_failure_ guards itself (pod_failure.h). Every
// other field is written by New and Prepare and read afterwards.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/archive/tar.h"
#include "internal/config/config.h"
#include "internal/config/kubernetes.h"
#include "internal/executor/executor.h"
#include "internal/executor/job.h"
#include "internal/executor/kubernetes/cluster.h"
#include "internal/executor/kubernetes/job_objects.h"
#include "internal/executor/kubernetes/log_stream.h"
#include "internal/executor/kubernetes/names.h"
#include "internal/executor/kubernetes/pod.h"
#include "internal/executor/kubernetes/pod_failure.h"
#include "internal/kube/kube.h"
#include "internal/kube/rest_config.h"
#include "internal/rt/error.h"
#include "internal/rt/event.h"
#include "internal/rt/scope.h"
#include "internal/rt/task_group.h"

namespace brelmoth::executor::kubernetes {

// The job label that carries the runner's system ID.
inline constexpr std::string_view kSystemIDJobLabel = "com.brelmoth.runner.system-id";

// What the executor uses of the cluster. New makes it from the runner's section; tests give
// their own client.
struct ClusterAccess {
  std::unique_ptr<kube::Client> Client;
  kube::RestConfig Rest;
  // Whether network policies can be created in `ns` (answered once per process in
  // production: CheckNetworkPolicies).
  std::function<PolicySupport(const rt::Scope&, kube::Client&, std::string_view ns)> CheckPolicies;
};

class Executor final : public executor::Executor {
 public:
  // `runner` must have a Kubernetes section (New checks that).
  Executor(const config::Runner& runner, Job job, ClusterAccess cluster);
  ~Executor() override;

  std::string Name() const override { return "kubernetes"; }
  rt::Error Prepare(const rt::Scope& scope) override;
  rt::Error Cleanup(const rt::Scope& scope) override;
  archive::TrackedSet Tracked(const rt::Scope& scope) override;

  // Steps and file transfers in the pod.
  rt::Result<int> Run(const rt::Scope& scope, const Command& command) override;
  std::string SourcesDir() const override;
  rt::Error ImportSources(const rt::Scope& scope) override;
  rt::Error WriteFiles(const rt::Scope& scope, std::span<const File> files) override;
  rt::Error Extract(const rt::Scope& scope, const std::string& zip_path,
                    const WarnFunc& warn) override;
  rt::Error Walk(const rt::Scope& scope, const DescendFunc& descend,
                 const archive::WalkFunc& visit) override;
  rt::Result<std::string> ReadFile(const rt::Scope& scope, std::string_view name,
                                   int64_t limit) override;

  // What New reserved, for tests and the cleaners.
  const std::string& pod_name() const { return pod_name_; }
  const std::string& namespace_name() const { return namespace_; }
  const std::string& service_account() const { return service_account_; }
  const Labels& job_labels() const { return labels_; }
  // The secret environment file made for the build container.
  const std::string& secret_environment() const { return secret_env_; }

 private:
  // Admission: nothing is created in the cluster.
  rt::Error admit(const rt::Scope& scope);
  rt::Error admitImage();
  rt::Error admitServices();
  rt::Error requireNetworkPolicies(const rt::Scope& scope);
  // Preparation: the objects of the job, then the pod.
  rt::Error createObjects(const rt::Scope& scope);
  rt::Result<kube::Pod> jobPod();

  // Waits up to wait_for_services_timeout for the service containers to run; warns with the
  // log tail of each that did not. The job goes on in every case.
  void waitForServices(const rt::Scope& scope);
  // The last lines of a container's log, "(logs unavailable)" or "(no output)".
  std::string tailServiceLogs(const rt::Scope& scope, std::string_view container);

  // The build container's log follower (logs.cpp): a task in tasks_ that runs in log_scope_
  // until stopLogStream, the pod's failure or the end of its reconnects.
  void startLogStream();
  // Ends the follower, waits up to 10 s for its end, then reads what the log holds beyond
  // the follower's last line. A follower that did not end keeps the position, so no final
  // read is made then.
  void stopLogStream(const rt::Scope& scope);
  // Follows a service container's log into the job log behind "[service:<label>] ": a task in
  // tasks_ that ends with `scope` (watch_scope_) or the stream.
  void streamServiceLogs(const rt::Scope& scope, std::string container, std::string_view label);

  // The tar channel through the helper container (transfer.cpp). `stop_in` makes a blocked
  // read of `in` return once the command is over (kube::ExecOptions::StopStdin).
  rt::Error execIn(const rt::Scope& scope, std::string_view container,
                   std::vector<std::string> command, rt::Reader* in, rt::Writer* out,
                   rt::Writer* err, std::function<void()> stop_in);
  // `sh -c script` in the helper container; its standard error joins a failure's text.
  rt::Error helperRun(const rt::Scope& scope, std::string script, rt::Reader* in, rt::Writer* out,
                      std::function<void()> stop_in = {});
  // Extracts the tar stream that `fill` writes into `dir` of the pod, created when missing.
  rt::Error copyTarTo(const rt::Scope& scope, std::string_view dir,
                      const std::function<rt::Error(archive::TarWriter&)>& fill);
  // Hands `consume` the tar stream of `names` in `dir` of the pod; the rest of the stream is
  // read to its end whatever `consume` leaves.
  rt::Error tarFrom(const rt::Scope& scope, std::string_view dir,
                    const std::vector<std::string>& names,
                    const std::function<rt::Error(archive::TarReader&)>& consume);
  // After a command in the pod failed with `ran` while `scope` lives: the pod's own failure
  // (PodFailure::Error) when the pod has failed, which names the job's failure better than the
  // command cut short by it; none otherwise. The watcher may not have looked yet, so the pod is
  // looked at here, for a few seconds after a killed command.
  rt::Error podFailureAfter(const rt::Scope& scope, const rt::Error& ran);
  // The project directory relative to the builds directory.
  std::string projectRel() const;

  void progress(std::string_view line);
  void warn(std::string_view text);
  // Takes out of `env` each name a pod's environment cannot carry (validEnvName), with one
  // warning per name for the whole job.
  void keepValidNames(std::vector<EnvVar>& env);
  // The values kept out of the pod spec: the job's secrets and its masked variables' values.
  std::vector<std::string> secretValues() const;

  // The job pod's start and its watcher (watch.cpp). waitForPodStart polls the new pod until
  // its build and helper containers run; a pod that failed, or that does not start within
  // poll_timeout, ends it with the failure's reason. watchPod polls the running pod until its
  // scope ends or it has recorded the pod's failure; it reports each exited service container once.
  rt::Error waitForPodStart(const rt::Scope& scope);
  // "<reason>: <message>" of the latest event about the pod; empty when there is none.
  std::string lastPodEvent(const rt::Scope& scope);
  void watchPod(const rt::Scope& scope);
  void reportServiceExits(const rt::Scope& scope, const kube::Pod& pod);
  // One look at the pod: a pod that has failed or is gone is recorded (pod_failure_) and true
  // returned. `lost_since` carries the node-lost time from look to look; `services` also
  // reports exited service containers.
  bool lookAtPod(const rt::Scope& scope, std::optional<rt::TimePoint>& lost_since, bool services);

  // The step protocol (steps.cpp). Step n is handed over as n.script (and n.env) in the control
  // directory and started by n.ready; the supervisor leaves its code in the status directory.
  // The number of the step to run next (see ready_file_).
  rt::Result<int64_t> stepNumber(const rt::Scope& scope);
  // Whether the ready file of step n exists, asked with a time limit of its own (for a request
  // to make it that failed, perhaps after the pod made it).
  enum class ReadyFile { kMade, kAbsent, kUnknown };
  ReadyFile askReadyFile(int64_t n);
  // `err`, or the pod's failure when the pod has failed while the scope is still live.
  rt::Error stepError(const rt::Scope& scope, rt::Error err);
  // One tar stream of regular files (mode 0666) into the control directory.
  rt::Error writeControl(const rt::Scope& scope, const std::map<std::string, std::string>& files);
  // Removes step n's code, partial code and done files.
  rt::Error clearStatus(const rt::Scope& scope, std::string_view n);
  rt::Error touchControlFile(const rt::Scope& scope, std::string_view name);
  rt::Result<bool> controlFileExists(const rt::Scope& scope, std::string_view name);
  // The trimmed content of a status file; nullopt when it is missing or blank.
  rt::Result<std::optional<std::string>> readStatusFile(const rt::Scope& scope,
                                                        std::string_view name);
  // Step n's exit code when its code file holds one. Reads of all steps are at least 1 s
  // apart: a read sooner finds nothing.
  std::optional<int> stepCode(int64_t n);
  // Waits for step n's code on its hint, a 10 s poll, the pod's failure and the scope.
  rt::Result<int> waitStep(const rt::Scope& scope, int64_t n);
  // Step n's hint: a scope that the sentinel of step n ends. With `rearm`, a fresh one replaces
  // a hint that has been taken.
  rt::Scope armHint(int64_t n, bool rearm = false);
  void disarmHint(int64_t n);
  // Asks the supervisor to end step n and waits up to the grace period and 20 s for its code.
  void terminateStep(int64_t n);
  // The secret environment file into the secrets directory, which every step reads.
  rt::Error writeSecretEnvironment(const rt::Scope& scope, std::string_view bytes);

  // Called by the log follower for each sentinel line of this executor's nonce; never blocks.
  void noteSentinel(int64_t step, int64_t code);

  // Ends the tasks' scopes and joins them; Cleanup and the destructor call it.
  void stopTasks();

  Job job_;
  config::Runner rc_;
  config::Kubernetes kc_;  // the executor's own copy; the job's overrides go here
  std::unique_ptr<kube::Client> cs_;
  kube::RestConfig rest_;
  std::function<PolicySupport(const rt::Scope&, kube::Client&, std::string_view)> check_policies_;
  std::string system_id_;
  std::string short_token_;
  std::string namespace_;
  std::string pod_name_;
  std::string nonce_;
  Labels labels_;
  std::string service_account_;
  // The network policy is left out: the cluster cannot make one and the runner does not
  // require it.
  bool skip_policy_ = false;
  // Variable names left out of the pod's environment, each warned about once.
  std::set<std::string> left_out_names_;
  std::string image_;
  std::string pull_policy_;
  std::vector<std::string> entrypoint_;
  std::optional<int64_t> run_as_user_;
  std::optional<std::map<std::string, std::string>> node_selector_;
  std::vector<config::ParsedToleration> tolerations_;
  std::vector<ServiceSpec> services_;
  std::string pod_uid_;
  // The secret environment file for the build container; sent once the pod runs.
  std::string secret_env_;
  // What Prepare created in the namespace, and its teardown.
  JobObjects objects_;

  // Recorded by the pod watcher (and podFailureAfter); every step wait also waits on it.
  PodFailure pod_failure_;
  // The pod watcher and the service log followers run in watch_scope_, the build container's
  // log follower in log_scope_; both are children of the background scope.
  rt::Scope watch_scope_ = rt::Scope::Background().Child();
  rt::Scope log_scope_ = rt::Scope::Background().Child();

  std::mutex mu_;
  bool cleaned_ = false;                     // guarded by mu_
  std::set<std::string> reported_services_;  // guarded by mu_
  // The highest step number given out, and what is known of its ready file.
  int64_t step_ = 0;                         // guarded by mu_
  ReadyFile ready_file_ = ReadyFile::kMade;  // guarded by mu_
  std::map<int64_t, rt::Scope> hints_;       // guarded by mu_; armed step waits
  rt::TimePoint last_code_read_{};           // guarded by mu_; the last status read

  // The build container's log follower; made by startLogStream, used by its task until
  // logs_done_ is set, then by stopLogStream.
  std::unique_ptr<LogStreamer> logs_;
  rt::Event logs_done_;

  // Declared last so that it is destroyed (and its tasks joined) first.
  rt::TaskGroup tasks_;

  friend struct ExecutorTestPeer;  // tests reach the pod's failure and the step state
};

}  // namespace brelmoth::executor::kubernetes
