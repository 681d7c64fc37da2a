// The Kubernetes executor's record and the operations its source files share. Internal to the
// module: kubernetes.h is the public face and says what the executor does.
//
// The executor admits the job, creates its objects and its pod, and composes the parts that serve
// the pod once it is created: its watch (pod_watch.h), the helper channel (helper_channel.h), the
// file operations (transfer.h), the step protocol (step_channel.h) and the log followers
// (pod_logs.h). Each part owns its own state and lock.
//
// Threads: New, Prepare, the file operations, Run and Cleanup are called one after another from
// the job's task (executor.h). Once the pod runs, the parts' own tasks (the pod watcher and the
// log followers) run beside them, never in a job scope; Cleanup and the destructor stop and join
// them. mu_ guards cleaned_. Every other field is written by New and Prepare and read
// afterwards; the parts refer to them.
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
#include "internal/executor/kubernetes/helper_channel.h"
#include "internal/executor/kubernetes/job_objects.h"
#include "internal/executor/kubernetes/names.h"
#include "internal/executor/kubernetes/pod.h"
#include "internal/executor/kubernetes/pod_logs.h"
#include "internal/executor/kubernetes/pod_ref.h"
#include "internal/executor/kubernetes/pod_watch.h"
#include "internal/executor/kubernetes/step_channel.h"
#include "internal/executor/kubernetes/transfer.h"
#include "internal/kube/kube.h"
#include "internal/rt/error.h"
#include "internal/rt/scope.h"

namespace brelmoth::executor::kubernetes {

// The job label that carries the runner's system ID.
inline constexpr std::string_view kSystemIDJobLabel = "com.brelmoth.runner.system-id";

// What the executor uses of the cluster. New makes it from the runner's section; tests give
// their own client.
struct ClusterAccess {
  std::unique_ptr<kube::Client> Client;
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
  // The pod's failure once the watcher or a failed command has recorded it.
  const PodFailure& pod_failure() { return watch_.failure(); }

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

  // The job pod as the parts address it.
  PodRef pod() { return PodRef{*cs_, namespace_, pod_name_}; }

  void progress(std::string_view line);
  void warn(std::string_view text);
  // Takes out of `env` each name a pod's environment cannot carry (validEnvName), with one
  // warning per name for the whole job.
  void keepValidNames(std::vector<EnvVar>& env);
  // Warns that `key`, which no shell can export, is left out of the files the steps' shell
  // sources.
  void leaveOutOfShell(std::string_view key);
  // The one warning of the job about a variable left out (left_out_names_).
  void warnLeftOut(std::string_view key, std::string_view where_and_why);
  // The values kept out of the pod spec: the job's secrets and its masked variables' values.
  std::vector<std::string> secretValues() const;

  // Ends the parts' tasks and joins them; Cleanup and the destructor call it.
  void stopTasks();

  Job job_;
  config::Kubernetes kc_;  // the executor's own copy; the job's overrides go here
  std::unique_ptr<kube::Client> cs_;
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
  // Variable names left out of the pod's environment or of the steps' shell files, each warned
  // about once. Written by the job's task only (Prepare and Run).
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

  // The parts that serve the created pod. Each refers to the fields above and to the parts
  // declared before it, so it is destroyed first.
  PodWatch watch_;
  HelperChannel helper_;
  PodFiles files_;
  StepChannel steps_;
  PodLogs logs_;

  std::mutex mu_;
  bool cleaned_ = false;  // guarded by mu_
};

}  // namespace brelmoth::executor::kubernetes
