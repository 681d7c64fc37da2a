/*
 * Puts one job's executor together from its parts, fixes the job's names before anything reaches
 * the cluster, and ends the job in Cleanup. The constructor first hands the parts their references
 * and callbacks and only then fills in the names they refer to. After that, steps go to the step
 * channel and file operations to the file part, both built on the helper channel, while the
 * watch's failure record is shared with the helper, the steps and the logs. Cleanup does its work
 * once; the destructor stops the background tasks but removes nothing from the cluster.
 */
#include <fmt/format.h>

#include "internal/api/identifiers.h"
#include "internal/executor/errors.h"
#include "internal/executor/kubernetes/admission.h"
#include "internal/executor/kubernetes/kubernetes_executor.h"
#include "internal/executor/kubernetes/scripts.h"
#include "internal/gitsrc/gitsrc.h"

namespace brelmoth::executor::kubernetes {
namespace {

// What Cleanup may spend on telling the pod to stop.
constexpr auto kStopLimit = std::chrono::seconds(20);

}  // namespace

// While the parts are built, the names, labels and nonce are still empty, because the body sets
// them. A part that read or copied one of them during its construction would keep the empty value.
Executor::Executor(const config::Runner& runner, Job job, ClusterAccess cluster)
    : job_(std::move(job)),
      kc_(*runner.Kubernetes),
      cs_(std::move(cluster.Client)),
      check_policies_(std::move(cluster.CheckPolicies)),
      objects_(JobObjects::Context{.client = *cs_,
                                   .section = kc_,
                                   .ns = namespace_,
                                   .pod_name = pod_name_,
                                   .service_account = service_account_,
                                   .labels = labels_,
                                   .logger = job_.Logger,
                                   .warn = [this](std::string_view text) { warn(text); }}),
      watch_(PodWatch::Context{.pod = pod(),
                               .section = kc_,
                               .progress = [this](std::string_view line) { progress(line); },
                               .warn = [this](std::string_view text) { warn(text); }}),
      helper_(pod(), watch_.failure(),
              [this](const rt::Scope& scope, const rt::Error& ran) {
                return watch_.FailureAfter(scope, ran);
              }),
      files_(helper_, job_),
      steps_(StepChannel::Context{
          .helper = helper_,
          .failure = watch_.failure(),
          .logger = job_.Logger,
          .unexportable = [this](std::string_view key) { leaveOutOfShell(key); }}),
      logs_(PodLogs::Context{
          .pod = pod(),
          .log = job_.Log,
          .section = kc_,
          .nonce = nonce_,
          .failure = watch_.failure(),
          .on_sentinel = [this](int64_t step, int64_t code) { steps_.NoteSentinel(step, code); }}) {
  short_token_ = api::ShortToken(runner.ResolvedToken);
  // A job without this label is accepted; its system ID then stays empty.
  if (auto it = job_.Labels.find(std::string(kSystemIDJobLabel)); it != job_.Labels.end()) {
    system_id_ = it->second;
  }
  nonce_ = randomSuffix(16);
  // Comes before the service account and the labels, which are both derived from the pod name.
  pod_name_ = PodName(short_token_, job_.ID);
  if (kc_.Strategy() == "per_job") {
    namespace_ = NamespaceName(jobNamespacePrefix(kc_), job_.ID);
    service_account_ = dnsName(pod_name_ + "-job", 60);
  } else {
    namespace_ = kc_.Namespace;
    service_account_ = kc_.ServiceAccount;
  }
  labels_ = jobLabels(short_token_, system_id_, pod_name_, job_.ID, job_.ProjectID);
  markActive(short_token_, job_.ID);
}

// The tasks' callbacks capture this object, so they must have ended before its members are
// destroyed.
Executor::~Executor() { stopTasks(); }

rt::Error Executor::Cleanup(const rt::Scope& scope) {
  {
    // The lock covers the flag alone, not the slow cluster calls. A second call returns success at
    // once, whatever the first one returned.
    std::lock_guard lock(mu_);
    if (cleaned_) return {};
    cleaned_ = true;
  }
  if (!pod_uid_.empty()) {
    // Lets the supervisor and the helper end, so that the pod goes without waiting out its
    // grace period; the teardown removes it either way.
    Discard discard;
    (void)helper_.Run(scope.WithTimeout(kStopLimit), ": > " + quoteSh(kStopFile), nullptr,
                      &discard);
  }
  // The build log is finished while the pod still exists, since the teardown below deletes it.
  logs_.StopBuild(scope);
  stopTasks();
  rt::Error err;
  if (!namespace_.empty()) err = objects_.Teardown(scope);
  // Runs after a failed teardown too, so the job does not stay marked active.
  markDone(short_token_, job_.ID);
  return err;
}

// Runs again in the destructor after a Cleanup, so both Stop calls must bear being repeated.
void Executor::stopTasks() {
  logs_.Stop();
  watch_.Stop();
}

rt::Result<int> Executor::Run(const rt::Scope& scope, const Command& command) {
  return steps_.Run(scope, command);
}

std::string Executor::SourcesDir() const { return job_.HostSourcesDir; }

rt::Error Executor::ImportSources(const rt::Scope& scope) { return files_.ImportSources(scope); }

rt::Error Executor::WriteFiles(const rt::Scope& scope, std::span<const File> files) {
  return files_.WriteFiles(scope, files);
}

rt::Error Executor::Extract(const rt::Scope& scope, const std::string& zip_path,
                            const WarnFunc& warn) {
  // The parameter hides the member of the same name: warnings go to the caller's function.
  return files_.Extract(scope, zip_path, warn);
}

rt::Error Executor::Walk(const rt::Scope& scope, const DescendFunc& descend,
                         const archive::WalkFunc& visit) {
  return files_.Walk(scope, descend, visit);
}

rt::Result<std::string> Executor::ReadFile(const rt::Scope& scope, std::string_view name,
                                           int64_t limit) {
  return files_.ReadFile(scope, name, limit);
}

archive::TrackedSet Executor::Tracked(const rt::Scope& scope) {
  return gitsrc::ListTracked(scope, job_.GitBinary, job_.HostSourcesDir);
}

void Executor::progress(std::string_view line) {
  // Without a job log the line is dropped, and a failed write does not fail the job.
  if (job_.Log) (void)job_.Log->Write(fmt::format("{}\n", line));
}

void Executor::warn(std::string_view text) {
  if (job_.Log) (void)job_.Log->Write(fmt::format("\x1b[0;33mWARNING: {}\x1b[0;m\n", text));
}

}  // namespace brelmoth::executor::kubernetes
