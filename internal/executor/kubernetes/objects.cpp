// The namespace objects of a job: namespace, network policy, pull secret, cache claim, quota,
// limit range and service account, and their teardown.
#include "internal/executor/kubernetes/objects.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/executor/errors.h"
#include "internal/executor/kubernetes/admission.h"
#include "internal/executor/kubernetes/kubernetes_executor.h"
#include "internal/rt/crypto.h"
#include "internal/rt/duration.h"
#include "internal/util/strings.h"

namespace brelmoth::executor::kubernetes {
namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

// Private and special address ranges the job's traffic to the internet must not reach.
constexpr std::string_view kNonPublicRanges[] = {
    "10.0.0.0/8",  "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16",
    "127.0.0.0/8", "100.64.0.0/10", "192.0.0.0/24"};

kube::ObjectMeta meta(std::string_view name, std::string_view ns, const Labels& labels) {
  kube::ObjectMeta m;
  m.Name = std::string(name);
  if (!ns.empty()) m.Namespace = std::string(ns);
  if (!labels.empty()) m.Labels = kube::StringMap(labels.begin(), labels.end());
  return m;
}

kube::NetworkPolicyPort port(std::string protocol, int64_t number) {
  kube::NetworkPolicyPort p;
  p.Protocol = std::move(protocol);
  p.Port = kube::IntOrString::Int(number);
  return p;
}

kube::NetworkPolicyEgressRule egressTo(std::vector<kube::NetworkPolicyPeer> to,
                                       std::vector<kube::NetworkPolicyPort> ports) {
  kube::NetworkPolicyEgressRule rule;
  rule.To = std::move(to);
  rule.Ports = std::move(ports);
  return rule;
}

kube::NetworkPolicyPeer ipBlock(std::string cidr, std::vector<std::string> except) {
  kube::IPBlock block;
  block.CIDR = std::move(cidr);
  if (!except.empty()) block.Except = std::move(except);
  kube::NetworkPolicyPeer peer;
  peer.IPBlock = std::move(block);
  return peer;
}

int64_t wholeSeconds(std::chrono::nanoseconds d) { return duration_cast<seconds>(d).count(); }

// The labels of the runner's cache claim: the runner's, no job's.
Labels cacheClaimLabels(std::string_view short_token, std::string_view system_id) {
  return {{LabelKey("/managed-by"), "vorlank-runner"},
          {LabelKey("/runner"), labelValue(short_token)},
          {LabelKey("/system-id"), labelValue(system_id)}};
}

// Whether `claim` carries every label of `want` with the same value.
bool carriesLabels(const kube::PersistentVolumeClaim& claim, const Labels& want) {
  if (!claim.Metadata.present() || !claim.Metadata.value.Labels.present()) return want.empty();
  const kube::StringMap& have = claim.Metadata.value.Labels.value;
  for (const auto& [key, value] : want) {
    auto it =
        std::find_if(have.begin(), have.end(), [&](const auto& kv) { return kv.first == key; });
    if (it == have.end() || it->second != value) return false;
  }
  return true;
}

// `text` as a JSON string.
std::string jsonString(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

// Whether the API server answered the failed request. Without an answer (a broken connection,
// the create's time limit) the object may have been made all the same.
bool answered(const rt::Error& err) { return rt::As<kube::APIStatus>(err) != nullptr; }

}  // namespace

kube::NetworkPolicy denyAllPolicy(std::string_view name, std::string_view ns,
                                  const kube::StringMap& labels,
                                  const kube::StringMap& pod_selector,
                                  const std::vector<std::string>& cidrs,
                                  const std::vector<int64_t>& ports) {
  kube::NetworkPolicy policy;
  kube::ObjectMeta m;
  m.Name = std::string(name);
  m.Namespace = std::string(ns);
  if (!labels.empty()) m.Labels = labels;
  policy.Metadata = std::move(m);

  kube::NetworkPolicySpec spec;
  kube::LabelSelector selector;
  if (!pod_selector.empty()) selector.MatchLabels = pod_selector;
  spec.PodSelector = std::move(selector);

  kube::NetworkPolicyPeer dns;
  dns.NamespaceSelector = kube::LabelSelector{};
  kube::LabelSelector kube_dns;
  kube_dns.MatchLabels = kube::StringMap{{"k8s-app", "kube-dns"}};
  dns.PodSelector = std::move(kube_dns);
  std::vector<kube::NetworkPolicyEgressRule> egress = {
      egressTo({dns}, {port("UDP", 53), port("TCP", 53)})};
  if (!ports.empty()) {
    std::vector<kube::NetworkPolicyPort> tcp;
    for (int64_t p : ports) tcp.push_back(port("TCP", p));
    egress.push_back(egressTo(
        {ipBlock("0.0.0.0/0", {std::begin(kNonPublicRanges), std::end(kNonPublicRanges)})}, tcp));
    if (!cidrs.empty()) {
      std::vector<kube::NetworkPolicyPeer> peers;
      for (const std::string& cidr : cidrs) peers.push_back(ipBlock(cidr, {}));
      egress.push_back(egressTo(std::move(peers), tcp));
    }
  }
  spec.Egress = std::move(egress);
  spec.PolicyTypes = std::vector<std::string>{"Ingress", "Egress"};
  policy.Spec = std::move(spec);
  return policy;
}

rt::Result<std::string> dockerConfigJSON(std::string_view text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    return rt::Fail(rt::Error("DOCKER_AUTH_CONFIG is not valid JSON"));
  }
  if (!doc.contains("auths")) doc = nlohmann::json{{"auths", std::move(doc)}};
  nlohmann::json& auths = doc["auths"];
  if (auths.is_object()) {
    for (auto& [registry, entry] : auths.items()) {
      if (!entry.is_object() || entry.contains("auth")) continue;
      auto text_of = [&](const char* key) {
        auto it = entry.find(key);
        return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      const std::string user = text_of("username");
      if (!user.empty()) entry["auth"] = rt::Base64Encode(user + ":" + text_of("password"));
    }
  }
  return doc.dump();
}

rt::Error waitFor(const rt::Scope& scope, std::chrono::milliseconds interval,
                  const Condition& condition) {
  while (true) {
    auto done = condition();
    if (!done) return done.error();
    if (*done) return {};
    if (rt::Error err = rt::Sleep(scope, interval)) return err;
  }
}

rt::Error Executor::ensureNamespace(const rt::Scope& scope) {
  if (kc_.Strategy() != "per_job") {
    auto got = cs_->Get<kube::Namespace>(scope, "", namespace_);
    if (!got) return rt::Wrapf(got.error(), "namespace {}", namespace_);
    return {};
  }
  kube::Namespace ns;
  ns.Metadata = meta(namespace_, "", labels_);
  auto created = create(scope, "", ns);
  // Unanswered, the namespace may exist; its name is the job's own (random suffix).
  if (created || !answered(created.error())) own_namespace_ = true;
  if (!created) return rt::Wrapf(created.error(), "create namespace {}", namespace_);
  return {};
}

rt::Error Executor::networkPolicy(const rt::Scope& scope) {
  const config::KubernetesNetworkPolicy& np =
      kc_.NetworkPolicy.value_or(config::KubernetesNetworkPolicy{});
  if (!np.EnabledValue() || skip_policy_) return {};
  const std::string name = dnsName(pod_name_ + "-deny", 60);
  kube::StringMap selector;
  if (kc_.Strategy() == "shared") selector = {{LabelKey("/pod"), pod_name_}};
  const kube::NetworkPolicy policy =
      denyAllPolicy(name, namespace_, kube::StringMap(labels_.begin(), labels_.end()), selector,
                    np.AllowedCIDRs, np.Ports());
  auto created = create(scope, namespace_, policy);
  if (created || kube::IsAlreadyExists(created.error()) || !answered(created.error())) {
    created_policy_ = name;
  }
  if (!created && !kube::IsAlreadyExists(created.error())) {
    return rt::Wrap(created.error(), "create the job network policy");
  }
  return {};
}

rt::Error Executor::createPullSecret(const rt::Scope& scope) {
  if (util::TrimSpace(job_.DockerAuthConfig).empty()) return {};
  auto data = dockerConfigJSON(job_.DockerAuthConfig);
  if (!data) return WithReason("runner_configuration_error", data.error());
  const std::string name = dnsName(pod_name_ + "-pull", 60);
  kube::Secret secret;
  secret.Metadata = meta(name, namespace_, labels_);
  secret.Type = std::string("kubernetes.io/dockerconfigjson");
  secret.Data = kube::OrderedMap<kube::Bytes>{{".dockerconfigjson", kube::Bytes{*data}}};
  auto created = create(scope, namespace_, secret);
  if (created || !answered(created.error())) pull_secret_ = name;
  if (!created) return rt::Wrap(created.error(), "create the image pull secret");
  return {};
}

rt::Error Executor::createEnvSecret(const rt::Scope& scope) {
  kube::OrderedMap<kube::Bytes> data;
  for (const ServiceSpec& s : services_) {
    for (const EnvVar& e : s.Env) {
      if (!e.SecretKey.empty()) data.emplace_back(e.SecretKey, kube::Bytes{e.Value});
    }
  }
  if (data.empty()) return {};
  const std::string name = dnsName(pod_name_ + "-env", 60);
  kube::Secret secret;
  secret.Metadata = meta(name, namespace_, labels_);
  secret.Type = std::string("Opaque");
  secret.Data = std::move(data);
  auto created = create(scope, namespace_, secret);
  if (created || !answered(created.error())) env_secret_ = name;
  if (!created) return rt::Wrap(created.error(), "create the service environment secret");
  return {};
}

void Executor::ensureCacheClaim(const rt::Scope& scope) {
  const config::KubernetesCache cache = kc_.Cache.value_or(config::KubernetesCache{});
  if (cache.ModeValue() != "volume") return;
  const std::string name = dnsName("vorlank-cache-" + short_token_, 60);
  const Labels labels = cacheClaimLabels(short_token_, system_id_);
  kube::PersistentVolumeClaim claim;
  claim.Metadata = meta(name, namespace_, labels);
  kube::PersistentVolumeClaimSpec spec;
  spec.AccessModes =
      std::vector<std::string>{cache.AccessMode.empty() ? "ReadWriteOnce" : cache.AccessMode};
  kube::VolumeResourceRequirements resources;
  auto size = quantity::Quantity::Parse(cache.Size.empty() ? "10Gi" : cache.Size);
  if (size) resources.Requests = kube::ResourceList{{"storage", *size}};
  spec.Resources = std::move(resources);
  if (!cache.StorageClass.empty()) spec.StorageClassName = cache.StorageClass;
  claim.Spec = std::move(spec);

  rt::Error err;
  if (auto created = create(scope, namespace_, claim); !created) err = created.error();
  if (err && kube::IsAlreadyExists(err)) {
    // A claim of that name that this runner did not make could hold a cache planted by
    // someone else: only the runner's own is used.
    auto found = cs_->Get<kube::PersistentVolumeClaim>(scope, namespace_, name);
    if (!found) {
      err = found.error();
    } else if (!carriesLabels(*found, labels)) {
      err = rt::Error("a claim of that name exists without this runner's labels");
    } else {
      err = {};
    }
  }
  if (err) {
    warn(
        fmt::format("The cache volume {} is not available ({}); this job uses a temporary cache "
                    "directory instead.",
                    name, err.Message()));
    return;
  }
  cache_claim_ = name;
}

rt::Error Executor::bound(const rt::Scope& scope, const kube::Pod& pod) {
  if (!own_namespace_) return {};
  kube::ResourceQuota quota;
  quota.Metadata = meta("vorlank-job", namespace_, labels_);
  kube::ResourceList hard = {{"pods", quantity::Quantity::FromUnits(2)}};
  for (const auto& [resource, total] : PodTotals(pod))
    hard.emplace_back("limits." + resource, total);
  kube::ResourceQuotaSpec quota_spec;
  quota_spec.Hard = std::move(hard);
  quota.Spec = std::move(quota_spec);
  if (auto r = create(scope, namespace_, quota); !r && !kube::IsAlreadyExists(r.error())) {
    return rt::Wrap(r.error(), "create the namespace quota");
  }

  auto build = resourcesFor(kc_.Build);
  if (!build) return build.error();
  kube::LimitRangeItem item;
  item.Type = std::string("Container");
  item.Default = build->Limits;
  item.DefaultRequest = build->Requests;
  kube::LimitRangeSpec range_spec;
  range_spec.Limits = std::vector<kube::LimitRangeItem>{std::move(item)};
  kube::LimitRange range;
  range.Metadata = meta("vorlank-job", namespace_, labels_);
  range.Spec = std::move(range_spec);
  if (auto r = create(scope, namespace_, range); !r && !kube::IsAlreadyExists(r.error())) {
    return rt::Wrap(r.error(), "create the namespace limit range");
  }

  if (!service_account_.empty()) {
    kube::ServiceAccount account;
    account.Metadata = meta(service_account_, namespace_, labels_);
    account.AutomountServiceAccountToken = false;
    if (auto r = create(scope, namespace_, account); !r && !kube::IsAlreadyExists(r.error())) {
      return rt::Wrap(r.error(), "create the job service account");
    }
  }
  return {};
}

void Executor::adoptSecret(const rt::Scope& scope, const kube::Pod& pod) {
  const std::string uid = pod.Metadata.or_else({}).UID.or_else("");
  if (uid.empty()) return;
  const std::string patch = fmt::format(
      R"({{"metadata":{{"ownerReferences":[{{"apiVersion":"v1","kind":"Pod","name":{},"uid":{},)"
      R"("controller":true,"blockOwnerDeletion":false}}]}}}})",
      jsonString(pod_name_), jsonString(uid));
  const std::pair<const std::string*, std::string_view> secrets[] = {
      {&pull_secret_, "could not set the owner of the pull secret"},
      {&env_secret_, "could not set the owner of the service environment secret"}};
  for (const auto& [name, failure] : secrets) {
    if (name->empty()) continue;
    auto patched =
        cs_->Patch<kube::Secret>(scope, namespace_, *name, kube::PatchType::kJSONMerge, patch);
    if (!patched) job_.Logger.Debug(failure, {{"error", patched.error()}});
  }
}

rt::Error Executor::teardown(const rt::Scope& scope) {
  kube::DeleteOptions options;
  options.GracePeriodSeconds = wholeSeconds(kc_.CleanupGracePeriod.Value);
  if (own_namespace_) {
    rt::Error err = cs_->Delete<kube::Namespace>(scope, "", namespace_, options);
    if (err && !kube::IsNotFound(err)) return rt::Wrapf(err, "delete namespace {}", namespace_);
    const rt::Scope limit = scope.WithTimeout(std::chrono::seconds(30));
    rt::Error waited = waitFor(limit, std::chrono::seconds(2), [&]() -> rt::Result<bool> {
      auto got = cs_->Get<kube::Namespace>(limit, "", namespace_);
      return !got && kube::IsNotFound(got.error());
    });
    if (waited) {
      job_.Logger.Warn("the job namespace is still terminating", {{"namespace", namespace_}});
    }
    return {};
  }
  std::vector<std::string> failures;
  auto remove = [&](rt::Error err, std::string_view what) {
    if (err && !kube::IsNotFound(err))
      failures.push_back(fmt::format("{}: {}", what, err.Message()));
  };
  if (!pod_name_.empty())
    remove(cs_->Delete<kube::Pod>(scope, namespace_, pod_name_, options), "delete pod");
  if (!created_policy_.empty()) {
    remove(cs_->Delete<kube::NetworkPolicy>(scope, namespace_, created_policy_),
           "delete network policy");
  }
  if (!pull_secret_.empty()) {
    remove(cs_->Delete<kube::Secret>(scope, namespace_, pull_secret_), "delete pull secret");
  }
  if (!env_secret_.empty()) {
    remove(cs_->Delete<kube::Secret>(scope, namespace_, env_secret_),
           "delete service environment secret");
  }
  if (failures.empty()) return {};
  return rt::Error(fmt::format("{}", fmt::join(failures, "; ")));
}

}  // namespace brelmoth::executor::kubernetes
