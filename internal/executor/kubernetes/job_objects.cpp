// The namespace objects of a job: namespace, network policy, pull secret, cache claim, quota,
// limit range and service account, and their teardown.
#include "internal/executor/kubernetes/job_objects.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/executor/errors.h"
#include "internal/executor/kubernetes/admission.h"
#include "internal/executor/kubernetes/objects.h"
#include "internal/rt/duration.h"
#include "internal/util/strings.h"

namespace brelmoth::executor::kubernetes {
namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

// Leaves Namespace and Labels unset, not empty, when there is nothing to put in them. A
// cluster-scoped object such as the Namespace itself is made with ns "" and then carries no
// namespace field.
kube::ObjectMeta meta(std::string_view name, std::string_view ns, const Labels& labels) {
  kube::ObjectMeta m;
  m.Name = std::string(name);
  if (!ns.empty()) m.Namespace = std::string(ns);
  if (!labels.empty()) m.Labels = kube::StringMap(labels.begin(), labels.end());
  return m;
}

// Rounds toward zero: a grace period of 2700 ms becomes 2, and one under a second becomes 0, which
// Kubernetes takes as deletion at once.
int64_t wholeSeconds(std::chrono::nanoseconds d) { return duration_cast<seconds>(d).count(); }

// The labels of the runner's cache claim: the runner's, no job's.
Labels cacheClaimLabels(std::string_view short_token, std::string_view system_id) {
  // The same set is written on a new claim and demanded of one found, so a changed key or value
  // here makes the runner treat its earlier claims as foreign.
  return {{LabelKey("/managed-by"), "vorlank-runner"},
          {LabelKey("/runner"), labelValue(short_token)},
          {LabelKey("/system-id"), labelValue(system_id)}};
}

// Whether `claim` carries every label of `want` with the same value.
bool carriesLabels(const kube::PersistentVolumeClaim& claim, const Labels& want) {
  // A claim without a label map matches only an empty `want`; cacheClaimLabels gives three labels,
  // so such a claim is turned down.
  if (!claim.Metadata.present() || !claim.Metadata.value.Labels.present()) return want.empty();
  const kube::StringMap& have = claim.Metadata.value.Labels.value;
  // Labels beyond the wanted ones are ignored, so a claim to which someone added "team" still
  // counts as the runner's.
  for (const auto& [key, value] : want) {
    auto it =
        std::find_if(have.begin(), have.end(), [&](const auto& kv) { return kv.first == key; });
    if (it == have.end() || it->second != value) return false;
  }
  return true;
}

// `text` as a JSON string.
std::string jsonString(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

}  // namespace

bool MayHaveBeenCreated(const rt::Error& err) {
  const kube::APIStatus* status = rt::As<kube::APIStatus>(err);
  // An error that holds no API status did not come from the server as an answer, so the outcome of
  // the write is unknown.
  if (status == nullptr) return true;
  // Any other status counts as a refusal, a 500 without a reason and a 409 AlreadyExists included.
  // Callers that accept an existing object test for that themselves.
  return status->Code == 504 || status->Reason == "Timeout" || status->Reason == "ServerTimeout";
}

JobObjects::JobObjects(Context ctx) : ctx_(std::move(ctx)) {}

rt::Error JobObjects::EnsureNamespace(const rt::Scope& scope) {
  // Here the namespace is only read. own_namespace_ stays false, which makes Bound do nothing and
  // Teardown delete by name instead of removing the namespace.
  if (ctx_.section.Strategy() != "per_job") {
    auto got = ctx_.client.Get<kube::Namespace>(scope, "", ctx_.ns);
    if (!got) return rt::Wrapf(got.error(), "namespace {}", ctx_.ns);
    return {};
  }
  kube::Namespace ns;
  ns.Metadata = meta(ctx_.ns, "", ctx_.labels);
  auto created = Create(scope, "", ns);
  // Unanswered, the namespace may exist; its name is the job's own (random suffix).
  if (created || MayHaveBeenCreated(created.error())) own_namespace_ = true;
  // A namespace that exists already is an error too, and own_namespace_ is then still false, so
  // Teardown does not delete a namespace that another party made.
  if (!created) return rt::Wrapf(created.error(), "create namespace {}", ctx_.ns);
  return {};
}

rt::Error JobObjects::CreateNetworkPolicy(const rt::Scope& scope) {
  // A section without a policy block is treated like a default one, whose EnabledValue decides.
  const config::KubernetesNetworkPolicy& np =
      ctx_.section.NetworkPolicy.value_or(config::KubernetesNetworkPolicy{});
  if (!np.EnabledValue()) return {};
  const std::string name = dnsName(ctx_.pod_name + "-deny", 60);
  kube::StringMap selector;
  // An empty selector matches every pod of the namespace. In a shared namespace that would cut off
  // other jobs' pods, so there the policy is tied to this pod's label.
  if (ctx_.section.Strategy() == "shared") selector = {{LabelKey("/pod"), ctx_.pod_name}};
  const kube::NetworkPolicy policy =
      denyAllPolicy(name, ctx_.ns, kube::StringMap(ctx_.labels.begin(), ctx_.labels.end()),
                    selector, np.AllowedCIDRs, np.Ports());
  auto created = Create(scope, ctx_.ns, policy);
  // Recorded before the error is returned, so that Teardown removes the policy even when this
  // method fails. An existing one is recorded as well, because its name comes from this job's pod
  // name.
  if (created || kube::IsAlreadyExists(created.error()) || MayHaveBeenCreated(created.error())) {
    created_policy_ = name;
  }
  if (!created && !kube::IsAlreadyExists(created.error())) {
    return rt::Wrap(created.error(), "create the job network policy");
  }
  return {};
}

rt::Error JobObjects::CreatePullSecret(const rt::Scope& scope,
                                       std::string_view docker_auth_config) {
  // With no secret made, pull_secret_ stays empty, and AdoptSecrets and Teardown pass over it.
  if (util::TrimSpace(docker_auth_config).empty()) return {};
  auto data = dockerConfigJSON(docker_auth_config);
  // Credentials that cannot be converted are reported as a configuration error before any request
  // is sent.
  if (!data) return WithReason("runner_configuration_error", data.error());
  const std::string name = dnsName(ctx_.pod_name + "-pull", 60);
  kube::Secret secret;
  secret.Metadata = meta(name, ctx_.ns, ctx_.labels);
  secret.Type = std::string("kubernetes.io/dockerconfigjson");
  // Kubernetes requires exactly this key in a secret of type kubernetes.io/dockerconfigjson.
  secret.Data = kube::OrderedMap<kube::Bytes>{{".dockerconfigjson", kube::Bytes{*data}}};
  auto created = Create(scope, ctx_.ns, secret);
  // Unlike the policy, a secret that exists already is not recorded: this job did not make it, so
  // Teardown must leave it alone.
  if (created || MayHaveBeenCreated(created.error())) pull_secret_ = name;
  if (!created) return rt::Wrap(created.error(), "create the image pull secret");
  return {};
}

rt::Error JobObjects::CreateEnvSecret(const rt::Scope& scope,
                                      const std::vector<ServiceSpec>& services) {
  kube::OrderedMap<kube::Bytes> data;
  for (const ServiceSpec& s : services) {
    for (const EnvVar& e : s.Env) {
      // Entries without a SecretKey are plain values and stay out of the secret. Entries are
      // appended without a check for duplicates, so keys have to differ between services, as
      // "svc-0-db.DB_PASSWORD" and "svc-1-cache.DB_PASSWORD" do.
      if (!e.SecretKey.empty()) data.emplace_back(e.SecretKey, kube::Bytes{e.Value});
    }
  }
  if (data.empty()) return {};
  const std::string name = dnsName(ctx_.pod_name + "-env", 60);
  kube::Secret secret;
  secret.Metadata = meta(name, ctx_.ns, ctx_.labels);
  secret.Type = std::string("Opaque");
  secret.Data = std::move(data);
  auto created = Create(scope, ctx_.ns, secret);
  if (created || MayHaveBeenCreated(created.error())) env_secret_ = name;
  if (!created) return rt::Wrap(created.error(), "create the service environment secret");
  return {};
}

void JobObjects::EnsureCacheClaim(const rt::Scope& scope, std::string_view short_token,
                                  std::string_view system_id) {
  const config::KubernetesCache cache = ctx_.section.Cache.value_or(config::KubernetesCache{});
  if (cache.ModeValue() != "volume") return;
  // Named after the runner's token, not the pod, so that later jobs of the runner find the same
  // claim.
  const std::string name = dnsName("vorlank-cache-" + std::string(short_token), 60);
  const Labels labels = cacheClaimLabels(short_token, system_id);
  kube::PersistentVolumeClaim claim;
  claim.Metadata = meta(name, ctx_.ns, labels);
  kube::PersistentVolumeClaimSpec spec;
  spec.AccessModes =
      std::vector<std::string>{cache.AccessMode.empty() ? "ReadWriteOnce" : cache.AccessMode};
  kube::VolumeResourceRequirements resources;
  // A size that does not parse leaves the storage request unset; an error the API server gives for
  // such a claim then ends in the warning below.
  auto size = quantity::Quantity::Parse(cache.Size.empty() ? "10Gi" : cache.Size);
  if (size) resources.Requests = kube::ResourceList{{"storage", *size}};
  spec.Resources = std::move(resources);
  // Left unset, the cluster's default storage class applies; an empty string would instead ask for
  // a volume without a class.
  if (!cache.StorageClass.empty()) spec.StorageClassName = cache.StorageClass;
  claim.Spec = std::move(spec);

  rt::Error err;
  if (auto created = Create(scope, ctx_.ns, claim); !created) err = created.error();
  if (err && kube::IsAlreadyExists(err)) {
    // A claim of that name that this runner did not make could hold a cache planted by
    // someone else: only the runner's own is used.
    auto found = ctx_.client.Get<kube::PersistentVolumeClaim>(scope, ctx_.ns, name);
    // The read error replaces AlreadyExists, so the warning names what really kept the claim from
    // being used.
    if (!found) {
      err = found.error();
    } else if (!carriesLabels(*found, labels)) {
      err = rt::Error("a claim of that name exists without this runner's labels");
    } else {
      err = {};
    }
  }
  if (err) {
    ctx_.warn(
        fmt::format("The cache volume {} is not available ({}); this job uses a temporary cache "
                    "directory instead.",
                    name, err.Message()));
    // cache_claim_ stays empty, which tells the caller that there is no cache volume.
    return;
  }
  // Teardown does not delete this claim: it belongs to the runner and outlives the job.
  cache_claim_ = name;
}

rt::Error JobObjects::Bound(const rt::Scope& scope, const kube::Pod& pod) {
  // In a shared namespace a quota or limit range would also bind the pods of other jobs.
  if (!own_namespace_) return {};
  kube::ResourceQuota quota;
  quota.Metadata = meta("vorlank-job", ctx_.ns, ctx_.labels);
  kube::ResourceList hard = {{"pods", quantity::Quantity::FromUnits(2)}};
  // For CPU limits of 2 on an init container and 1 and 500m on the containers, the total is the
  // larger of 2 and 1.5, so the quota gets limits.cpu 2.
  for (const auto& [resource, total] : PodTotals(pod))
    hard.emplace_back("limits." + resource, total);
  kube::ResourceQuotaSpec quota_spec;
  quota_spec.Hard = std::move(hard);
  quota.Spec = std::move(quota_spec);
  // A quota that exists already is kept as it is, not updated to these totals.
  if (auto r = Create(scope, ctx_.ns, quota); !r && !kube::IsAlreadyExists(r.error())) {
    return rt::Wrap(r.error(), "create the namespace quota");
  }

  auto build = resourcesFor(ctx_.section.Build);
  if (!build) return build.error();
  kube::LimitRangeItem item;
  item.Type = std::string("Container");
  // Under a quota on limits, Kubernetes refuses a pod with a container that states none. These
  // defaults are filled in when a pod is admitted, so Bound has to come before the pod's creation.
  item.Default = build->Limits;
  item.DefaultRequest = build->Requests;
  kube::LimitRangeSpec range_spec;
  range_spec.Limits = std::vector<kube::LimitRangeItem>{std::move(item)};
  kube::LimitRange range;
  range.Metadata = meta("vorlank-job", ctx_.ns, ctx_.labels);
  range.Spec = std::move(range_spec);
  if (auto r = Create(scope, ctx_.ns, range); !r && !kube::IsAlreadyExists(r.error())) {
    return rt::Wrap(r.error(), "create the namespace limit range");
  }

  if (!ctx_.service_account.empty()) {
    kube::ServiceAccount account;
    account.Metadata = meta(ctx_.service_account, ctx_.ns, ctx_.labels);
    // Pods under this account get no API token mounted unless their own spec asks for one.
    account.AutomountServiceAccountToken = false;
    if (auto r = Create(scope, ctx_.ns, account); !r && !kube::IsAlreadyExists(r.error())) {
      return rt::Wrap(r.error(), "create the job service account");
    }
  }
  return {};
}

void JobObjects::AdoptSecrets(const rt::Scope& scope, const kube::Pod& pod) {
  const std::string uid = pod.Metadata.or_else({}).UID.or_else("");
  if (uid.empty()) return;
  // Doubled braces are literal ones for fmt, and jsonString adds the quotes and escapes. A JSON
  // merge patch replaces the whole list, so calling this again does not pile up owners.
  const std::string patch = fmt::format(
      R"({{"metadata":{{"ownerReferences":[{{"apiVersion":"v1","kind":"Pod","name":{},"uid":{},)"
      R"("controller":true,"blockOwnerDeletion":false}}]}}}})",
      jsonString(ctx_.pod_name), jsonString(uid));
  const std::pair<const std::string*, std::string_view> secrets[] = {
      {&pull_secret_, "could not set the owner of the pull secret"},
      {&env_secret_, "could not set the owner of the service environment secret"}};
  for (const auto& [name, failure] : secrets) {
    if (name->empty()) continue;
    auto patched =
        ctx_.client.Patch<kube::Secret>(scope, ctx_.ns, *name, kube::PatchType::kJSONMerge, patch);
    // Not fatal, since Teardown still deletes the secrets by name.
    if (!patched) ctx_.logger.Debug(failure, {{"error", patched.error()}});
  }
}

rt::Error JobObjects::Teardown(const rt::Scope& scope) {
  // Before this, a delete that finds nothing could come before a create still under way.
  if (const rt::Duration left = settled_at_ - rt::Clock::now(); left > rt::Duration::zero()) {
    (void)rt::Sleep(scope, left);
  }
  kube::DeleteOptions options;
  options.GracePeriodSeconds = wholeSeconds(ctx_.section.CleanupGracePeriod.Value);
  if (own_namespace_) {
    rt::Error err = ctx_.client.Delete<kube::Namespace>(scope, "", ctx_.ns, options);
    if (err && !kube::IsNotFound(err)) return rt::Wrapf(err, "delete namespace {}", ctx_.ns);
    const rt::Scope limit = scope.WithTimeout(std::chrono::seconds(30));
    rt::Error waited = waitFor(limit, std::chrono::seconds(2), [&]() -> rt::Result<bool> {
      auto got = ctx_.client.Get<kube::Namespace>(limit, "", ctx_.ns);
      // A read that fails in any other way yields false, the same as a namespace still present.
      return !got && kube::IsNotFound(got.error());
    });
    // Not an error: the delete was accepted, and Kubernetes finishes it without the runner.
    if (waited) {
      ctx_.logger.Warn("the job namespace is still terminating", {{"namespace", ctx_.ns}});
    }
    return {};
  }
  std::vector<std::string> failures;
  // Takes the result of a delete already sent and only collects its failure, so one failing delete
  // does not stop the next.
  auto remove = [&](rt::Error err, std::string_view what) {
    if (err && !kube::IsNotFound(err))
      failures.push_back(fmt::format("{}: {}", what, err.Message()));
  };
  // The pod's name is not recorded by a create here, so the delete is sent whenever there is a
  // name, and "not found" covers a pod that was not made.
  if (!ctx_.pod_name.empty())
    remove(ctx_.client.Delete<kube::Pod>(scope, ctx_.ns, ctx_.pod_name, options), "delete pod");
  if (!created_policy_.empty()) {
    remove(ctx_.client.Delete<kube::NetworkPolicy>(scope, ctx_.ns, created_policy_),
           "delete network policy");
  }
  if (!pull_secret_.empty()) {
    remove(ctx_.client.Delete<kube::Secret>(scope, ctx_.ns, pull_secret_), "delete pull secret");
  }
  if (!env_secret_.empty()) {
    remove(ctx_.client.Delete<kube::Secret>(scope, ctx_.ns, env_secret_),
           "delete service environment secret");
  }
  if (failures.empty()) return {};
  return rt::Error(fmt::format("{}", fmt::join(failures, "; ")));
}

}  // namespace brelmoth::executor::kubernetes
