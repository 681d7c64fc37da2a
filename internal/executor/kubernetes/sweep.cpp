/*
 * Deletes Kubernetes objects that finished jobs left behind, either in a single pass (Sweep) or
 * repeatedly on a background task (StartReaper). Both go through sweepWith, which selects objects
 * by labels made from the runner's short token and system id, then sweeps whole namespaces or the
 * contents of one shared namespace, depending on the strategy. A listed object whose job id label
 * names an active job is kept. Failed deletions are collected, so one of them does not end the
 * pass.
 */
#include "internal/executor/kubernetes/sweep.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "internal/api/identifiers.h"
#include "internal/executor/kubernetes/cluster.h"
#include "internal/executor/kubernetes/names.h"
#include "internal/rt/task_group.h"

namespace brelmoth::executor::kubernetes {
namespace {

using namespace std::chrono_literals;

// Bounds one background pass; Sweep has only the limits of its caller's scope.
constexpr auto kPassLimit = 120s;

// The result points into the map and is valid only as long as the map is; null means the key is
// absent.
const std::string* findLabel(const kube::StringMap& labels, std::string_view key) {
  for (const auto& [k, v] : labels) {
    if (k == key) return &v;
  }
  return nullptr;
}

template <class T>
const kube::StringMap& labelsOf(const T& object) {
  return object.Metadata.value.Labels.value;
}

template <class T>
bool beingDeleted(const T& object) {
  // Kubernetes sets this timestamp once a deletion is accepted, while the object can stay listed
  // until its grace period or finalizers are done. Skipping such objects avoids deleting them
  // again on each pass.
  return !object.Metadata.value.DeletionTimestamp.value.empty();
}

// One pass's deletions and their failures.
class Pass {
 public:
  Pass(const rt::Scope& scope, kube::Client& client, std::string_view ns, const log::Logger* logger)
      : scope_(scope), client_(client), ns_(ns), logger_(logger) {}

  template <class T>
  void Remove(std::string_view kind, const T& object) {
    const std::string& name = object.Metadata.value.Name.value;
    rt::Error err = client_.Delete<T>(scope_, ns_, name);
    // An object can vanish between the listing and this call, so "not found" counts as removed.
    if (err && !kube::IsNotFound(err)) {
      errs_.push_back(rt::Wrapf(err, "delete {} {}", kind, name));
      return;
    }
    if (logger_ != nullptr) {
      logger_->Info("removed a leftover of a previous job", {{"kind", kind}, {"name", name}});
    }
  }

  rt::Error Joined() const { return rt::Join(errs_); }

 private:
  const rt::Scope& scope_;
  kube::Client& client_;
  std::string_view ns_;
  const log::Logger* logger_;
  std::vector<rt::Error> errs_;
};

rt::Error sweepNamespaces(const rt::Scope& scope, kube::Client& client,
                          const config::Kubernetes& section, std::string_view short_token,
                          const kube::ListOptions& selected, const log::Logger* logger) {
  auto namespaces = client.List<kube::Namespace>(scope, "", selected);
  if (!namespaces) return namespaces.error();
  const std::string_view prefix = jobNamespacePrefix(section);
  Pass pass(scope, client, "", logger);
  for (const kube::Namespace& ns : *namespaces) {
    if (beingDeleted(ns) || keepForActiveJob(short_token, labelsOf(ns))) continue;
    // Matching labels are not enough here: deleting a namespace deletes everything in it, so its
    // name must also fit the prefix of this section's job namespaces.
    if (!IsNamespaceName(prefix, ns.Metadata.value.Name.value)) continue;
    pass.Remove("namespace", ns);
  }
  return pass.Joined();
}

rt::Error sweepShared(const rt::Scope& scope, kube::Client& client,
                      const config::Kubernetes& section, std::string_view short_token,
                      const kube::ListOptions& selected, const log::Logger* logger) {
  const std::string& ns = section.Namespace;
  auto pods = client.List<kube::Pod>(scope, ns, selected);
  // Unlike the two listings below, a failure here ends the pass and is returned.
  if (!pods) return pods.error();
  Pass pass(scope, client, ns, logger);
  for (const kube::Pod& pod : *pods) {
    if (beingDeleted(pod) || keepForActiveJob(short_token, labelsOf(pod))) continue;
    pass.Remove("pod", pod);
  }
  // Secrets and policies go whatever their state; a failed listing leaves them for the next pass.
  if (auto secrets = client.List<kube::Secret>(scope, ns, selected)) {
    for (const kube::Secret& secret : *secrets) {
      if (!keepForActiveJob(short_token, labelsOf(secret))) pass.Remove("secret", secret);
    }
  }
  if (auto policies = client.List<kube::NetworkPolicy>(scope, ns, selected)) {
    for (const kube::NetworkPolicy& policy : *policies) {
      if (!keepForActiveJob(short_token, labelsOf(policy))) pass.Remove("network policy", policy);
    }
  }
  return pass.Joined();
}

}  // namespace

std::string selectorFor(std::string_view short_token, std::string_view system_id) {
  // Commas in a label selector mean "and", so an object must carry all three labels to be listed.
  return fmt::format("{}={},{}={},{}={}", LabelKey("/managed-by"), "vorlank-runner",
                     LabelKey("/runner"), labelValue(short_token), LabelKey("/system-id"),
                     labelValue(system_id));
}

// False lets the object be deleted, and that is the answer for a missing or malformed job id as
// well. "42" is parsed to its end and kept only if job 42 is active; "42x" stops at the "x", so it
// is not kept, and neither is a number too large for int64_t.
bool keepForActiveJob(std::string_view short_token, const kube::StringMap& labels) {
  const std::string* text = findLabel(labels, LabelKey("/job-id"));
  if (text == nullptr) return false;
  int64_t id = 0;
  const char* end = text->data() + text->size();
  auto [at, ec] = std::from_chars(text->data(), end, id);
  return ec == std::errc() && at == end && !text->empty() && isActive(short_token, id);
}

rt::Error sweepWith(const rt::Scope& scope, kube::Client& client, const config::Kubernetes& section,
                    std::string_view short_token, std::string_view system_id,
                    const log::Logger* logger) {
  const kube::ListOptions selected{.LabelSelector = selectorFor(short_token, system_id)};
  // Every strategy other than "shared" is swept by namespace.
  if (section.Strategy() == "shared") {
    return sweepShared(scope, client, section, short_token, selected, logger);
  }
  return sweepNamespaces(scope, client, section, short_token, selected, logger);
}

// Without a logger, removals go unreported and failures show only in the returned error.
rt::Error Sweep(const rt::Scope& scope, const config::Runner& runner, std::string_view system_id) {
  if (!runner.Kubernetes) return {};
  auto cluster = NewClient(*runner.Kubernetes);
  if (!cluster) return cluster.error();
  return sweepWith(scope, *cluster->Client, *runner.Kubernetes,
                   api::ShortToken(runner.ResolvedToken), system_id, nullptr);
}

namespace {

// A running cleaner. The task uses only what it was handed at the start; the owner cancels the
// scope and joins the task, once.
class Reaper {
 public:
  Reaper(const rt::Scope& parent, std::unique_ptr<kube::Client> client,
         std::shared_ptr<const config::Kubernetes> section, std::string system_id,
         std::optional<log::Logger> logger, std::string runner_name, TokenSource token)
      : scope_(parent.Child()),
        client_(std::move(client)),
        section_(std::move(section)),
        system_id_(std::move(system_id)),
        logger_(std::move(logger)),
        runner_name_(std::move(runner_name)),
        token_(std::move(token)) {
    task_.Spawn("kube-sweep", [this] { loop(); });
  }
  // Joining here keeps the task from outliving the fields it reads through this.
  ~Reaper() { Stop(); }
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  void Stop() {
    // The stop function and the destructor can both get here. A later or concurrent caller returns
    // only once the first has finished, so the loop has ended whenever Stop returns. The cancel
    // must precede the wait, as it is what ends the loop's sleep. The task itself must not call
    // Stop, since it would wait for itself.
    std::call_once(stopped_, [this] {
      scope_.Cancel();
      task_.Wait();
    });
  }

 private:
  void loop() {
    // The next pass is timed only after the last one returned, so passes never overlap.
    while (!rt::Sleep(scope_, section_->CleanupInterval.Value)) {
      // Asked for on each pass, so a changed token changes which labels are selected from then on.
      const std::string short_token = api::ShortToken(token_());
      rt::Error err = sweepWith(scope_.WithTimeout(kPassLimit), *client_, *section_, short_token,
                                system_id_, logger_ ? &*logger_ : nullptr);
      // Errors of a pass cut short by Stop are expected and not logged. A pass that hits
      // kPassLimit still warns, because only its derived scope is done, and the loop goes on.
      if (err && logger_ && !scope_.Done()) {
        logger_->Warn("removing Kubernetes leftovers failed",
                      {{"runner", runner_name_}, {"error", err}});
      }
    }
  }

  const rt::Scope scope_;
  const std::unique_ptr<kube::Client> client_;
  const std::shared_ptr<const config::Kubernetes> section_;
  const std::string system_id_;
  const std::optional<log::Logger> logger_;
  const std::string runner_name_;
  const TokenSource token_;
  std::once_flag stopped_;
  rt::TaskGroup task_;  // started last, when every field it reads is set
};

}  // namespace

StopFunc StartReaper(const rt::Scope& scope, const config::Runner& runner,
                     std::string_view system_id, const log::Logger* logger, TokenSource token) {
  // The caller gets a callable stop function even when no cleaner runs.
  if (!runner.Kubernetes) return [] {};
  auto cluster = NewClient(*runner.Kubernetes);
  if (!cluster) {
    if (logger != nullptr) {
      logger->Warn("the Kubernetes cleaner could not start",
                   {{"runner", runner.Name}, {"error", cluster.error()}});
    }
    return [] {};
  }
  // Without a token source, the token resolved at the start is used for the cleaner's whole life.
  if (!token) token = [resolved = runner.ResolvedToken] { return resolved; };
  auto reaper = std::make_shared<Reaper>(
      scope, std::move(cluster->Client), runner.Kubernetes, std::string(system_id),
      logger != nullptr ? std::optional<log::Logger>(*logger) : std::nullopt, runner.Name,
      std::move(token));
  // The returned function owns the reaper: dropping its last copy also stops and joins the task,
  // so the caller must hold it for as long as cleaning should go on.
  return [reaper] { reaper->Stop(); };
}

}  // namespace brelmoth::executor::kubernetes
