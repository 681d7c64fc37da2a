/*
 * Fills in, checks and reads out one runner's Kubernetes settings. validateKubernetes first writes
 * defaults into the record, then runs a chain of checks that append texts to one shared list, so a
 * single pass reports problems from several sections together. Affinity and durations keep their
 * file text, and their parsed values are stored beside it during that pass. The small accessors
 * supply defaults when a key is unset, and ParseToleration serves both the check and the later
 * reading of tolerations. kubernetesWarnings is separate: it changes nothing and names settings
 * that are accepted but weaken a job's separation.
 */
#include "internal/config/kubernetes.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/config/keys.h"
#include "internal/config/sections.h"
#include "internal/kube/names.h"
#include "internal/quantity/quantity.h"
#include "internal/rt/duration.h"
#include "internal/rt/quote.h"

namespace brelmoth::config {
namespace {

// ParseToleration compares these as exact text, so case matters. Its error message spells the same
// names and has to change together with this list.
constexpr std::array<std::string_view, 3> kTolerationEffects = {"NoSchedule", "PreferNoSchedule",
                                                                "NoExecute"};
constexpr std::array<std::string_view, 3> kCacheAccessModes = {"ReadWriteOnce", "ReadWriteMany",
                                                               "ReadOnlyMany"};
// Pod fields through which a job could leave its container; a patch may not set them anywhere.
constexpr std::array<std::string_view, 16> kForbiddenPatchFields = {"hostNetwork",
                                                                    "hostPID",
                                                                    "hostIPC",
                                                                    "hostUsers",
                                                                    "privileged",
                                                                    "hostPath",
                                                                    "automountServiceAccountToken",
                                                                    "nodeName",
                                                                    "hostAliases",
                                                                    "projected",
                                                                    "serviceAccountToken",
                                                                    "secret",
                                                                    "csi",
                                                                    "ephemeral",
                                                                    "envFrom",
                                                                    "secretKeyRef"};

// The length is deduced, so lists of different sizes share this one exact, case-sensitive search.
template <size_t N>
bool oneOf(const std::array<std::string_view, N>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// Compiled once, on first use, since building an RE2 costs far more than matching with it. The
// pattern carries no anchors, so callers must use FullMatch. "a" and "a-1" match; "a-" does not,
// because the optional group has to end in a letter or digit.
const RE2& namespacePattern() {
  static const RE2 re("[a-z0-9]([-a-z0-9]*[a-z0-9])?");
  return re;
}
// The pattern puts no bound on length, so the 63 characters of a DNS label are checked separately.
bool validNamespace(std::string_view s) {
  return s.size() <= 63 && RE2::FullMatch(s, namespacePattern());
}

// A name such as "root" or a signed number such as "-1" is refused. The empty text needs its own
// test because find_first_not_of finds nothing wrong with it.
bool numericUserID(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == s.npos;
}

bool isQuantity(std::string_view s) { return quantity::Quantity::Parse(s).has_value(); }

// nlohmann's message without its "[json.exception.parse_error.101] " tag.
std::string jsonErrorText(const nlohmann::json::exception& e) {
  // The view points into the exception's own buffer, so it must not outlive `e`; the return makes
  // a copy. A message without a leading tag passes through unchanged.
  std::string_view text = e.what();
  if (text.starts_with('[')) {
    if (size_t end = text.find("] "); end != text.npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

// Decodes a JSON object; the error text says why not.
rt::Result<nlohmann::json> decodeObject(std::string_view text) {
  // nlohmann reports bad syntax by throwing; the exception is caught here and turned into a
  // Result, so callers handle one kind of failure.
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return rt::Fail(rt::Error(jsonErrorText(e)));
  }
  // Valid JSON need not be an object: "[]" parses, then fails here with "expected a JSON object,
  // not array".
  if (!value.is_object()) {
    return rt::Fail(rt::Errorf("expected a JSON object, not {}", value.type_name()));
  }
  return value;
}

// Every forbidden key that stands as an object key anywhere in the value, each once, sorted.
std::vector<std::string> forbiddenPatchFields(const nlohmann::json& patch) {
  // The set both removes duplicates and sorts, which keeps the resulting message the same whatever
  // order the patch uses.
  std::set<std::string> found;
  // Nodes still to visit are kept on an explicit stack instead of recursing. The pointers lead
  // into `patch`, which is not changed during the walk, so they stay valid.
  std::vector<const nlohmann::json*> pending = {&patch};
  while (!pending.empty()) {
    const nlohmann::json* node = pending.back();
    pending.pop_back();
    if (node->is_object()) {
      for (const auto& [key, child] : node->items()) {
        // The key alone decides: "hostPID": false is reported too. The child is visited even after
        // a match, so {"volumes":[{"hostPath":{"secret":1}}]} yields both hostPath and secret.
        if (oneOf(kForbiddenPatchFields, key)) found.insert(key);
        pending.push_back(&child);
      }
    } else if (node->is_array()) {
      // Array elements have no key to compare, but they may be objects that do, as in a list of
      // containers or volumes.
      for (const auto& child : *node) pending.push_back(&child);
    }
  }
  return {found.begin(), found.end()};
}

// kResourceClasses fills these by position, so the order here must stay request before limit for
// cpu, memory and storage in turn.
struct ResourceDefaults {
  std::string_view cpu_request, cpu_limit, memory_request, memory_limit, storage_request,
      storage_limit;
};

// Each value is filled on its own, without regard to its partner. A build class with
// memory_request = "4Gi" and no limit gets the default limit of 2Gi, and checkResources then
// reports the request as above the limit.
void fillResources(Resources& r, const ResourceDefaults& d) {
  auto fill = [](std::string& v, std::string_view def) {
    if (v.empty()) v = def;
  };
  fill(r.CPURequest, d.cpu_request);
  fill(r.CPULimit, d.cpu_limit);
  fill(r.MemoryRequest, d.memory_request);
  fill(r.MemoryLimit, d.memory_limit);
  fill(r.EphemeralStorageRequest, d.storage_request);
  fill(r.EphemeralStorageLimit, d.storage_limit);
}

std::string joined(const std::vector<std::string>& items) {
  return fmt::format("{}", fmt::join(items, ", "));
}

}  // namespace

// Looks the default up in the key table that parseDuration also uses, so the two cannot drift
// apart. For &Kubernetes::PollInterval it returns a Value of 3 seconds and leaves Text untouched.
DurationSetting DurationDefault(DurationSetting Kubernetes::*key) {
  DurationSetting d;
  auto take = [&](const auto& row) {
    // Plain Key rows have no fallback and may point to members of other types, so the comparison
    // below would not compile for them. if constexpr drops it for those rows.
    if constexpr (std::is_same_v<std::decay_t<decltype(row)>, DurationKey<Kubernetes>>) {
      if (row.member == key) d.Value = row.fallback;
    }
  };
  std::apply([&](const auto&... row) { (take(row), ...); }, Keys<Kubernetes>::kAll);
  return d;
}

// An unset key means on; an explicit false is what turns the policy off.
bool KubernetesNetworkPolicy::EnabledValue() const { return Enabled.value_or(true); }

// When unset, the answer follows the strategy: true for per_job, false for anything else. Pass the
// resolved name from Strategy(), because an empty text would count as not per_job.
bool KubernetesNetworkPolicy::RequiredValue(std::string_view strategy) const {
  return Required.value_or(strategy == "per_job");
}

// The default ports are supplied on reading and not stored, so AllowedPorts stays empty when the
// file gave none.
std::vector<int64_t> KubernetesNetworkPolicy::Ports() const {
  if (AllowedPorts.empty()) return {80, 443};
  return AllowedPorts;
}

std::string KubernetesCache::ModeValue() const { return Mode.empty() ? "object_store" : Mode; }

// The same default is written into the record by fillKubernetesDefaults; the two places must name
// the same strategy.
std::string Kubernetes::Strategy() const {
  return NamespaceStrategy.empty() ? "per_job" : NamespaceStrategy;
}

// Unset becomes -1, which stands for unlimited, while an explicit 0 stays 0.
int64_t Kubernetes::ServicesLimitValue() const { return ServicesLimit.value_or(-1); }

// Unset gives 30 seconds, and a negative setting is raised to 0: -5 becomes 0.
int64_t Kubernetes::WaitForServicesSeconds() const {
  return std::max<int64_t>(WaitForServicesTimeout.value_or(30), 0);
}

int64_t Kubernetes::LogReconnectAttemptsValue() const { return LogReconnectAttempts.value_or(5); }

// Entries that do not parse are left out without a message here. checkScheduling runs the same
// parser and reports them, so after a validation without problems none is dropped.
std::vector<ParsedToleration> Kubernetes::ParsedTolerations() const {
  std::vector<ParsedToleration> out;
  for (const auto& t : Tolerations) {
    if (auto parsed = ParseToleration(t)) out.push_back(*parsed);
  }
  return out;
}

// Splits key[=value][:Effect]. "dedicated=ci:NoSchedule" gives key dedicated, value ci, operator
// Equal and effect NoSchedule; "gpu" gives key gpu with operator Exists and no effect. The effect
// is cut off first, so what follows deals with key and value alone.
rt::Result<ParsedToleration> ParseToleration(std::string_view text) {
  ParsedToleration t{.Operator = "Equal"};
  std::string_view rest = text;
  if (size_t colon = text.rfind(':'); colon != text.npos) {
    t.Effect = text.substr(colon + 1);
    rest = text.substr(0, colon);
  }
  // An empty effect passes, with or without the colon, so "gpu:" reads the same as "gpu". To
  // Kubernetes a toleration without an effect covers every effect.
  if (!t.Effect.empty() && !oneOf(kTolerationEffects, t.Effect)) {
    return rt::Fail(rt::Error("effect must be NoSchedule, PreferNoSchedule or NoExecute"));
  }
  // No key is left. With an effect, as in ":NoExecute", this is the Kubernetes form that tolerates
  // any key, which requires Exists. Without one, as in "" or ":", there is nothing to tolerate.
  if (rest.empty()) {
    if (t.Effect.empty()) return rt::Fail(rt::Error("expected key[=value][:Effect]"));
    t.Operator = "Exists";
    return t;
  }
  // The first '=' separates, so "a=b=c" has the value "b=c", which then has to pass the label
  // check. "a=" keeps operator Equal with an empty value, unlike "a", which becomes Exists.
  if (size_t eq = rest.find('='); eq != rest.npos) {
    t.Key = rest.substr(0, eq);
    t.Value = rest.substr(eq + 1);
  } else {
    t.Key = rest;
    t.Operator = "Exists";
  }
  if (!kube::ValidLabelKey(t.Key)) {
    return rt::Fail(rt::Errorf("key {} is not a valid label key", rt::Quote(t.Key)));
  }
  if (!t.Value.empty() && !kube::ValidLabelValue(t.Value)) {
    return rt::Fail(rt::Errorf("value {} is not a valid label value", rt::Quote(t.Value)));
  }
  return t;
}

namespace {

using Problems = std::vector<std::string>;

// The four container classes, each with its key and its defaults.
struct ResourceClass {
  // Used as the middle part of the key in messages, as in kubernetes.build.cpu_request.
  std::string_view name;
  // A pointer to member lets one loop fill and check the classes instead of repeating the code for
  // each.
  Resources Kubernetes::*resources;
  ResourceDefaults defaults;
};
// In every row the limits are at least the requests. Keep it so: a default request above its
// default limit would make checkResources refuse files that set neither.
constexpr ResourceClass kResourceClasses[] = {
    {"build", &Kubernetes::Build, {"500m", "1", "512Mi", "2Gi", "1Gi", "10Gi"}},
    {"helper", &Kubernetes::Helper, {"100m", "500m", "128Mi", "512Mi", "1Gi", "10Gi"}},
    {"service", &Kubernetes::Service, {"100m", "500m", "128Mi", "1Gi", "512Mi", "2Gi"}},
    {"prepare", &Kubernetes::Prepare, {"50m", "200m", "64Mi", "128Mi", "128Mi", "1Gi"}},
};

// Sub-records present, relative paths resolved and every default that needs no check filled.
// The namespace prefix is filled only for the per_job strategy and the cache's volume keys only
// for its volume mode, the only places they mean something.
void fillKubernetesDefaults(Kubernetes& k, std::string_view dir) {
  // validateKubernetes dereferences both sub-records without testing them, so they must exist from
  // here on.
  if (!k.NetworkPolicy) k.NetworkPolicy.emplace();
  if (!k.Cache) k.Cache.emplace();
  // Has to come before the prefix test below, so that a file without a strategy also gets the
  // per_job prefix.
  if (k.NamespaceStrategy.empty()) k.NamespaceStrategy = "per_job";
  if (k.NamespaceStrategy == "per_job" && k.NamespacePrefix.empty()) {
    k.NamespacePrefix = kDefaultNamespacePrefix;
  }
  for (std::string* path : {&k.KubeConfig, &k.CAFile, &k.BearerTokenFile}) {
    *path = resolvePath(dir, *path);
  }
  if (k.HelperImage.empty()) k.HelperImage = kDefaultHelperImage;
  if (k.PullPolicy.empty()) k.PullPolicy = {"if-not-present"};
  for (const auto& c : kResourceClasses) fillResources(k.*c.resources, c.defaults);
  // An unset mode is not written back; ModeValue reads it as object_store, so the volume keys then
  // stay as the file gave them.
  if (KubernetesCache& cache = *k.Cache; cache.ModeValue() == "volume") {
    if (cache.Size.empty()) cache.Size = "10Gi";
    if (cache.AccessMode.empty()) cache.AccessMode = "ReadWriteOnce";
  }
}

// The strategy decides which keys are required and which are refused: shared needs a namespace,
// while per_job refuses both a namespace and a service account.
void checkNamespace(const Kubernetes& k, Problems& problems) {
  const std::string strategy = k.Strategy();
  if (strategy == "shared") {
    if (k.Namespace.empty()) {
      problems.push_back("kubernetes.namespace is required with namespace_strategy = \"shared\"");
    } else if (!validNamespace(k.Namespace)) {
      problems.push_back(fmt::format("kubernetes.namespace {} is not a valid namespace name",
                                     rt::Quote(k.Namespace)));
    }
  } else if (strategy == "per_job") {
    // One trailing dash is allowed, since more text follows a prefix: "ci-" is checked as "ci".
    // "ci--" leaves "ci-" and a lone "-" leaves nothing, and both fail the pattern.
    std::string_view stem = k.NamespacePrefix;
    if (stem.ends_with('-')) stem.remove_suffix(1);
    // The length is taken from the whole prefix, dash included. At 40 characters it leaves 23 of
    // the 63 that a namespace name may have.
    if (!RE2::FullMatch(stem, namespacePattern()) || k.NamespacePrefix.size() > 40) {
      problems.push_back(fmt::format(
          "kubernetes.namespace_prefix {} must be lower-case letters, digits and dashes (at most "
          "40 characters)",
          rt::Quote(k.NamespacePrefix)));
    }
    if (!k.Namespace.empty()) {
      problems.push_back("kubernetes.namespace is only used with namespace_strategy = \"shared\"");
    }
    if (!k.ServiceAccount.empty()) {
      problems.push_back(
          "kubernetes.service_account applies only to namespace_strategy = \"shared\": with "
          "per_job the runner creates a tokenless service account in each job's own namespace");
    }
  } else {
    problems.push_back("kubernetes.namespace_strategy must be per_job or shared");
  }
}

void checkImages(const Kubernetes& k, Problems& problems) {
  // The pairs hold references, so the lists are not copied, and the key beside each one names it
  // in the message.
  const std::pair<std::string_view, const std::vector<std::string>&> policies[] = {
      {"pull_policy", k.PullPolicy}, {"allowed_pull_policies", k.AllowedPullPolicies}};
  for (const auto& [key, list] : policies) {
    for (const auto& p : list) {
      if (!oneOf(kPullPolicies, p)) {
        problems.push_back(fmt::format("kubernetes.{} {} must be always, if-not-present or never",
                                       key, rt::Quote(p)));
      }
    }
  }
  // Both lists share one loop, which does not know which of them it is in; hence the message names
  // both keys.
  for (const auto* list : {&k.AllowedImages, &k.AllowedServices}) {
    for (const auto& pattern : *list) {
      if (!validPattern(pattern)) {
        problems.push_back(
            fmt::format("kubernetes.allowed_images or allowed_services pattern {} is invalid",
                        rt::Quote(pattern)));
      }
    }
  }
  for (const auto& s : k.ImagePullSecrets) {
    if (!kube::ValidSubdomain(s)) {
      problems.push_back(
          fmt::format("kubernetes.image_pull_secrets {} is not a valid secret name", rt::Quote(s)));
    }
  }
}

// The service account, the users a job may run as and the counts.
void checkAccountsAndCounts(const Kubernetes& k, Problems& problems) {
  // An empty name means unset. With per_job a name that is set has already been reported by
  // checkNamespace, so a malformed one yields two problems.
  if (!k.ServiceAccount.empty() && !kube::ValidSubdomain(k.ServiceAccount)) {
    problems.push_back(
        fmt::format("kubernetes.service_account {} is not a valid service account name",
                    rt::Quote(k.ServiceAccount)));
  }
  for (const auto& u : k.AllowedUsers) {
    if (!numericUserID(u)) {
      problems.push_back(
          fmt::format("kubernetes.allowed_users entry {} must be a numeric user ID", rt::Quote(u)));
    }
  }
  // The optional is tested before it is read; an unset limit is not a problem.
  if (k.ServicesLimit && *k.ServicesLimit < -1) {
    problems.push_back("kubernetes.services_limit must be -1 (unlimited) or more");
  }
  if (k.LogReconnectAttempts && (*k.LogReconnectAttempts < 0 || *k.LogReconnectAttempts > 100)) {
    problems.push_back("kubernetes.log_reconnect_attempts must be between 0 and 100");
  }
}

// The request and the limit of one resource of a container class.
struct RequestAndLimit {
  std::string_view request_key, limit_key;
  std::string Resources::*request;
  std::string Resources::*limit;
};
// Crossed with the four classes this gives twelve request and limit pairs to compare. The key
// texts serve the messages and must match the names in Keys<Resources>.
constexpr RequestAndLimit kRequestsAndLimits[] = {
    {"cpu_request", "cpu_limit", &Resources::CPURequest, &Resources::CPULimit},
    {"memory_request", "memory_limit", &Resources::MemoryRequest, &Resources::MemoryLimit},
    {"ephemeral_storage_request", "ephemeral_storage_limit", &Resources::EphemeralStorageRequest,
     &Resources::EphemeralStorageLimit},
};

// The quantity of a class's value; a value that is not one is a problem, an empty one none.
std::optional<quantity::Quantity> classQuantity(std::string_view class_name, std::string_view key,
                                                const std::string& value, Problems& problems) {
  // Callers get nullopt both for an empty value and for a refused one. Either way there is nothing
  // to compare, and a refused one has already been reported.
  if (value.empty()) return std::nullopt;
  auto q = quantity::Quantity::Parse(value);
  if (!q) {
    problems.push_back(
        fmt::format("kubernetes.{}.{} {} is not a quantity (for example 500m or 2Gi)", class_name,
                    key, rt::Quote(value)));
    return std::nullopt;
  }
  return *q;
}

void checkResources(const Kubernetes& k, Problems& problems) {
  // A request above its limit makes the API server refuse every job's pod (and the limit range
  // of a per-job namespace), so it is refused here, once, instead.
  Problems above_limit;
  for (const auto& c : kResourceClasses) {
    const Resources& r = k.*c.resources;
    for (const auto& pair : kRequestsAndLimits) {
      // Both sides are parsed before either is tested, so two bad values in one pair are both
      // reported.
      auto request = classQuantity(c.name, pair.request_key, r.*pair.request, problems);
      auto limit = classQuantity(c.name, pair.limit_key, r.*pair.limit, problems);
      // Compares amounts, not texts, and a request equal to its limit passes.
      if (request && limit && *request > *limit) {
        above_limit.push_back(fmt::format("kubernetes.{}.{} {} is more than kubernetes.{}.{} {}",
                                          c.name, pair.request_key, rt::Quote(r.*pair.request),
                                          c.name, pair.limit_key, rt::Quote(r.*pair.limit)));
      }
    }
  }
  // Kept apart until now so that unreadable quantities are listed first, followed by the requests
  // that exceed their limits.
  problems.insert(problems.end(), above_limit.begin(), above_limit.end());
  const std::pair<std::string_view, const std::string&> maxima[] = {
      {"max_cpu_limit", k.MaxCPULimit},
      {"max_memory_limit", k.MaxMemoryLimit},
      {"max_ephemeral_storage_limit", k.MaxEphemeralStorageLimit},
  };
  for (const auto& [key, value] : maxima) {
    // Empty means no maximum was set, which is not a problem.
    if (!value.empty() && !isQuantity(value)) {
      problems.push_back(fmt::format("kubernetes.{} {} is not a quantity (for example 4 or 8Gi)",
                                     key, rt::Quote(value)));
    }
  }
}

// The affinity's text decoded into its record; without a text there is none.
void decodeAffinity(Parsed<std::optional<kube::Affinity>>& affinity, Problems& problems) {
  // Any earlier value is dropped first, so after a failure, or without a text, the record holds no
  // affinity.
  affinity.Value.reset();
  if (affinity.Text.empty()) return;
  kube::Affinity decoded;
  // Decoding goes into a local, so a half-filled record from a failed read never reaches the
  // settings.
  rt::Error err = kube::FromJSON(affinity.Text, decoded, "");
  if (!err) {
    affinity.Value = std::move(decoded);
    return;
  }
  // The syntax error, or the value that is not an object, says more than the record's reader.
  if (auto object = decodeObject(affinity.Text); !object) err = object.error();
  problems.push_back(
      fmt::format("kubernetes.affinity must be a JSON object of the Kubernetes Affinity type: {}",
                  err.Message()));
}

// Where a pod may land and how it is labelled.
void checkScheduling(const Kubernetes& k, Problems& problems) {
  for (const auto& [key, value] : k.NodeSelector) {
    if (!kube::ValidLabelKey(key) || !kube::ValidLabelValue(value)) {
      problems.push_back(fmt::format("kubernetes.node_selector {} = {} is not a valid label",
                                     rt::Quote(key), rt::Quote(value)));
    }
  }
  // The slash belongs to the prefix, so a domain that merely begins with the same letters is not
  // taken for the runner's own.
  const std::string owned_prefix = fmt::format("{}/", kKubernetesLabelDomain);
  for (const auto& [key, value] : k.PodLabels) {
    if (!kube::ValidLabelKey(key) || !kube::ValidLabelValue(value)) {
      problems.push_back(fmt::format("kubernetes.pod_labels {} = {} is not a valid label",
                                     rt::Quote(key), rt::Quote(value)));
    }
    // Tested independently of the label check above, so one key can cause both problems.
    if (key.starts_with(owned_prefix)) {
      problems.push_back(
          fmt::format("kubernetes.pod_labels {} uses the {} prefix, which the runner owns",
                      rt::Quote(key), owned_prefix));
    }
  }
  for (const auto* pattern : {&k.NodeSelectorOverwriteAllowed, &k.TolerationsOverwriteAllowed}) {
    if (!pattern->empty() && !validPattern(*pattern)) {
      problems.push_back(fmt::format(
          "kubernetes.node_selector_overwrite_allowed or tolerations_overwrite_allowed pattern {} "
          "is invalid",
          rt::Quote(*pattern)));
    }
  }
  // Uses the same parser as ParsedTolerations, so an entry accepted here is also returned there.
  for (const auto& t : k.Tolerations) {
    if (auto parsed = ParseToleration(t); !parsed) {
      problems.push_back(
          fmt::format("kubernetes.tolerations {}: {}", rt::Quote(t), parsed.error().Message()));
    }
  }
}

// What keeps a job inside its container: the pod patch and the user it runs as.
void checkPodSecurity(const Kubernetes& k, Problems& problems) {
  if (!k.PodSpecPatch.empty()) {
    // `decoded` stays in scope in the else branch, which is reached only when decoding succeeded,
    // so dereferencing it there is valid.
    if (auto decoded = decodeObject(k.PodSpecPatch); !decoded) {
      problems.push_back(fmt::format("kubernetes.pod_spec_patch must be a JSON object: {}",
                                     decoded.error().Message()));
    } else if (auto found = forbiddenPatchFields(*decoded); !found.empty()) {
      problems.push_back(fmt::format(
          "kubernetes.pod_spec_patch may not set {}: those fields are what keeps an untrusted job "
          "inside its container",
          joined(found)));
    }
  }
  if (k.RunAsUser && *k.RunAsUser < 0) {
    problems.push_back("kubernetes.run_as_user must not be negative");
  }
  if (k.RunAsNonRoot && k.RunAsUser && *k.RunAsUser == 0) {
    problems.push_back("kubernetes.run_as_non_root is set together with run_as_user = 0");
  }
}

void checkNetworkPolicy(const KubernetesNetworkPolicy& policy, Problems& problems) {
  for (const auto& cidr : policy.AllowedCIDRs) {
    if (cidr.find('/') == cidr.npos) {
      problems.push_back(fmt::format(
          "kubernetes.network_policy.allowed_cidrs {} must be a CIDR (for example 10.0.0.0/8)",
          rt::Quote(cidr)));
    }
  }
  // Goes through Ports(), so an empty list is checked as 80 and 443, which pass.
  for (int64_t port : policy.Ports()) {
    if (port < 1 || port > 65535) {
      problems.push_back(
          fmt::format("kubernetes.network_policy.allowed_ports {} is not a TCP port", port));
    }
  }
}

void checkCache(const KubernetesCache& cache, std::string_view strategy, Problems& problems) {
  const std::string mode = cache.ModeValue();
  // The volume keys have no meaning in this mode, so they are not looked at.
  if (mode == "object_store") return;
  if (mode != "volume") {
    problems.push_back("kubernetes.cache.mode must be object_store or volume");
    return;
  }
  // Expects the strategy already filled in: an empty text would slip past this comparison although
  // it means per_job.
  if (strategy == "per_job") {
    problems.push_back(
        "kubernetes.cache.mode = \"volume\" needs namespace_strategy = \"shared\": a per-job "
        "namespace takes its volumes with it when the job ends, so the cache would never "
        "survive a job");
  }
  // Size and access mode were given defaults for the volume mode, so a failure from here on comes
  // from a value in the file.
  if (!isQuantity(cache.Size)) {
    problems.push_back(fmt::format("kubernetes.cache.size {} is not a quantity (for example 10Gi)",
                                   rt::Quote(cache.Size)));
  }
  if (!oneOf(kCacheAccessModes, cache.AccessMode)) {
    problems.push_back(
        "kubernetes.cache.access_mode must be ReadWriteOnce, ReadWriteMany or ReadOnlyMany");
  }
}

// One duration key of the table: its value parsed from its text, or its default when the file
// gives none or gives one that is refused. Other keys are not durations.
template <class Row>
void parseDuration(Kubernetes&, const Row&, Problems&) {}
// Overload resolution prefers this non-template function for duration rows; other rows match the
// empty template above.
void parseDuration(Kubernetes& k, const DurationKey<Kubernetes>& key, Problems& problems) {
  DurationSetting& d = k.*key.member;
  // Set before anything can fail, so each early way out leaves a usable value. A poll_interval of
  // 50 milliseconds is under the minimum of 100: the problem is reported and the value stays at 3
  // seconds.
  d.Value = key.fallback;
  if (d.Text.empty()) return;
  auto parsed = rt::ParseDuration(d.Text);
  if (!parsed) {
    problems.push_back(fmt::format("kubernetes.{} {} is not a duration (for example 30s or 5m)",
                                   key.name, rt::Quote(d.Text)));
  } else if (*parsed < key.minimum) {
    // The minimum itself is accepted, so cleanup_grace_period, whose minimum is 0, may be 0
    // seconds.
    problems.push_back(fmt::format("kubernetes.{} must be at least {}", key.name,
                                   rt::FormatDuration(key.minimum)));
  } else {
    d.Value = *parsed;
  }
}

// The fold visits the rows in table order, so duration problems appear in the order of the keys.
void parseDurations(Kubernetes& k, Problems& problems) {
  std::apply([&](const auto&... key) { (parseDuration(k, key, problems), ...); },
             Keys<Kubernetes>::kAll);
}

}  // namespace

// Changes `k` as it goes. Filling defaults must come first, because later checks read the filled
// strategy, sizes and sub-records. Checks do not stop at the first failure; an empty result means
// the section is accepted.
std::vector<std::string> validateKubernetes(Kubernetes& k, std::string_view dir) {
  Problems problems;
  fillKubernetesDefaults(k, dir);
  checkNamespace(k, problems);
  // The two are alternatives, but leaving both unset is not a problem here.
  if (!k.KubeConfig.empty() && !k.Host.empty()) {
    problems.push_back("set kubernetes.host or kubernetes.kubeconfig, not both");
  }
  checkImages(k, problems);
  checkAccountsAndCounts(k, problems);
  checkResources(k, problems);
  checkScheduling(k, problems);
  decodeAffinity(k.Affinity, problems);
  checkPodSecurity(k, problems);
  checkNetworkPolicy(*k.NetworkPolicy, problems);
  checkCache(*k.Cache, k.NamespaceStrategy, problems);
  parseDurations(k, problems);
  return problems;
}

std::vector<std::string> kubernetesWarnings(const Kubernetes& k) {
  std::vector<std::string> warnings;
  if (k.AllowedImages.empty()) {
    warnings.push_back(
        "kubernetes.allowed_images is empty: jobs may run any image. Set it when the image set is "
        "known");
  }
  if (k.Strategy() == "shared") {
    warnings.push_back(
        "kubernetes.namespace_strategy = \"shared\": jobs are separated by their pod's security "
        "context and network policy, not by a namespace");
  }
  // Comparing the optional with false is true only for an explicit false. Writing !Enabled instead
  // would also warn when the key is unset, which means on.
  if (k.NetworkPolicy && k.NetworkPolicy->Enabled == false) {
    warnings.push_back(
        "kubernetes.network_policy.enabled = false: job pods may reach the cluster network and "
        "the cloud metadata service");
  }
  // Likewise true only when the user is set to 0; an unset user gives no warning.
  if (k.RunAsUser == 0) {
    warnings.push_back(
        "kubernetes.run_as_user = 0: job containers run as root inside their container");
  }
  return warnings;
}

}  // namespace brelmoth::config
