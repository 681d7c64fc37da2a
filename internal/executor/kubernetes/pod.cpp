/*
 * Builds a job's pod from its parameters and configuration. buildPod first lets podSpec assemble
 * volumes, an init container, the build and helper containers and one container per service. It
 * then applies the configured patch, and afterwards enforceTrustModel takes back host access,
 * foreign volumes and foreign value sources. That order is essential, because the patch can touch
 * any part of the spec. Labels and annotations are added last, out of the patch's reach. PodTotals
 * works on a finished pod and adds up its limits.
 */
#include "internal/executor/kubernetes/pod.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "internal/executor/kubernetes/scripts.h"
#include "internal/kube/names.h"
#include "internal/rt/quote.h"

namespace brelmoth::executor::kubernetes {
namespace {

using kube::Slot;

// Only volumes of these names survive the trust model.
constexpr std::array<std::string_view, 5> kTrustedVolumes = {"builds", "cache", "vorlank", "status",
                                                             "tmp"};

template <class T>
Slot<T> present(T value) {
  return Slot<T>(std::move(value));
}

// A string map as the API's ordered map; absent when empty.
Slot<kube::StringMap> stringMap(const std::map<std::string, std::string>& m) {
  if (m.empty()) return {};
  return kube::StringMap(m.begin(), m.end());
}

// A reference to `key` of the secret `secret`, as an environment variable's value source.
kube::Json secretKeyRef(std::string_view secret, std::string_view key) {
  return kube::Json{
      nlohmann::json{{"secretKeyRef", {{"name", std::string(secret)}, {"key", std::string(key)}}}}
          .dump()};
}

// Whether `from` takes a value from nothing but one key of `secret`.
bool fromSecretKey(const kube::Json& from, std::string_view secret) {
  // Without an environment secret no reference qualifies, not even one with an empty name.
  if (secret.empty()) return false;
  auto doc = nlohmann::json::parse(from.text, nullptr, /*allow_exceptions=*/false);
  // Exactly one member is allowed, so a second source beside "secretKeyRef" disqualifies the
  // value.
  if (!doc.is_object() || doc.size() != 1 || !doc.contains("secretKeyRef")) return false;
  const nlohmann::json& ref = doc["secretKeyRef"];
  if (!ref.is_object() || !ref.contains("key") || !ref["key"].is_string()) return false;
  for (const auto& [field, value] : ref.items()) {
    // Any further field, such as "optional", disqualifies the reference too; only the form that
    // secretKeyRef writes passes.
    if (field != "name" && field != "key") return false;
  }
  return ref.contains("name") && ref["name"].is_string() && ref["name"] == secret;
}

// The container's environment; a secret value as a reference to the job's environment secret,
// never as text (left out when there is no such secret).
std::vector<kube::EnvVar> kubeEnv(const std::vector<EnvVar>& env, std::string_view env_secret) {
  std::vector<kube::EnvVar> out;
  out.reserve(env.size());
  for (const EnvVar& e : env) {
    kube::EnvVar v;
    v.Name = e.Name;
    if (e.SecretKey.empty()) {
      v.Value = e.Value;
    } else if (!env_secret.empty()) {
      v.ValueFrom = secretKeyRef(env_secret, e.SecretKey);
    } else {
      continue;
    }
    out.push_back(std::move(v));
  }
  return out;
}

kube::VolumeMount mount(std::string name, std::string path, bool read_only) {
  kube::VolumeMount m;
  m.Name = std::move(name);
  m.MountPath = std::move(path);
  // Left absent rather than set to false, which is the API's default.
  if (read_only) m.ReadOnly = true;
  return m;
}

// The mounts of prepare, build and helper; "/vorlank" read-only in the build container, whose
// steps must not write the control or secrets directories.
std::vector<kube::VolumeMount> jobVolumeMounts(const std::string& builds_dir,
                                               const std::string& cache_dir, bool read_only) {
  return {mount("builds", builds_dir, false), mount("vorlank", "/vorlank", read_only),
          mount("status", std::string(kStatusDir), false), mount("tmp", "/tmp", false),
          mount("cache", cache_dir, false)};
}

kube::Volume emptyDir(std::string name, bool memory) {
  kube::Volume v;
  v.Name = std::move(name);
  kube::EmptyDirVolumeSource source;
  // Memory volumes are held in RAM, so they get a small fixed limit; disk volumes have none here.
  if (memory) {
    source.Medium = std::string("Memory");
    source.SizeLimit = *quantity::Quantity::Parse("32Mi");
  }
  v.EmptyDir = std::move(source);
  return v;
}

// Names the pod's five volumes. They must match kTrustedVolumes, or enforceTrustModel removes them
// again together with their mounts. The cache is an empty directory that goes with the pod, unless
// a claim is given, whose content can outlast it.
std::vector<kube::Volume> podVolumes(const std::string& cache_claim) {
  kube::Volume cache = emptyDir("cache", false);
  if (!cache_claim.empty()) {
    cache = kube::Volume{};
    cache.Name = std::string("cache");
    kube::PersistentVolumeClaimVolumeSource claim;
    claim.ClaimName = cache_claim;
    cache.PersistentVolumeClaim = std::move(claim);
  }
  return {emptyDir("builds", false), std::move(cache), emptyDir("vorlank", true),
          emptyDir("status", true), emptyDir("tmp", false)};
}

// The pod-wide settings, from configuration alone. It serves twice: podSpec sets them, and
// enforceTrustModel sets them afresh after the patch, so whatever a patch changed at this level is
// lost.
kube::PodSecurityContext podSecurityContext(const config::Kubernetes& kc) {
  kube::PodSecurityContext sc;
  kube::SeccompProfile profile;
  profile.Type = std::string("RuntimeDefault");
  sc.SeccompProfile = std::move(profile);
  if (kc.RunAsUser) sc.RunAsUser = *kc.RunAsUser;
  if (kc.RunAsGroup) sc.RunAsGroup = *kc.RunAsGroup;
  if (kc.FSGroup) sc.FSGroup = *kc.FSGroup;
  if (kc.RunAsNonRoot) sc.RunAsNonRoot = true;
  return sc;
}

// Requests and limits for each kind of container. Every service gets the full `service` amount; it
// is not divided among them.
struct ClassResources {
  kube::ResourceRequirements build, helper, service, prepare;
};

rt::Result<ClassResources> classResources(const config::Kubernetes& kc) {
  ClassResources out;
  const std::array<
      std::tuple<std::string_view, const config::Resources*, kube::ResourceRequirements*>, 4>
      classes = {{{"build", &kc.Build, &out.build},
                  {"helper", &kc.Helper, &out.helper},
                  {"service", &kc.Service, &out.service},
                  {"prepare", &kc.Prepare, &out.prepare}}};
  // The pointers lead into `out`, so each turn fills one member. The first bad quantity ends the
  // loop, with the section's name in front of the error, as in "kubernetes.build".
  for (const auto& [name, section, requirements] : classes) {
    auto r = resourcesFor(*section);
    if (!r) return rt::Fail(rt::Wrapf(r.error(), "kubernetes.{}", name));
    *requirements = std::move(*r);
  }
  return out;
}

void setResources(kube::Container& c, const kube::ResourceRequirements& r) {
  // With neither limits nor requests the field stays absent, and defaults of the namespace can
  // apply.
  if (r.Limits.present() || r.Requests.present()) c.Resources = r;
}

// The job's own image running the supervisor script. A command given here replaces the image's
// entrypoint and default arguments.
kube::Container buildContainer(const PodParams& p, const kube::ResourceRequirements& r) {
  kube::Container c;
  c.Name = std::string("build");
  c.Image = p.Image;
  const std::vector<std::string> shell = {"sh", "-c", p.SupervisorScript};
  // A configured entrypoint gets the shell as its arguments: ["/entry.sh"] runs as /entry.sh sh -c
  // with the script, so it has to execute what it is passed or the script never starts.
  if (p.Entrypoint.empty()) {
    c.Command = shell;
  } else {
    c.Command = p.Entrypoint;
    c.Args = shell;
  }
  c.WorkingDir = std::string("/");
  // No secret is named here, so kubeEnv drops variables that carry a secret key instead of showing
  // them in the build container.
  if (!p.BuildEnv.empty()) c.Env = kubeEnv(p.BuildEnv, {});
  setResources(c, r);
  c.VolumeMounts = jobVolumeMounts(p.BuildsDir, p.CacheDir, true);
  c.ImagePullPolicy = p.PullPolicy;
  c.SecurityContext =
      containerSecurityContext(p.Section, p.RunAsUser, p.Section.ReadOnlyRootFilesystem);
  return c;
}

// The prepare and helper containers: the helper image running one script.
kube::Container helperImageContainer(const PodParams& p, std::string name, std::string script,
                                     const kube::ResourceRequirements& r) {
  kube::Container c;
  c.Name = std::move(name);
  c.Image = p.Section.HelperImage;
  c.Command = std::vector<std::string>{"sh", "-c", std::move(script)};
  setResources(c, r);
  c.VolumeMounts = jobVolumeMounts(p.BuildsDir, p.CacheDir, false);
  c.ImagePullPolicy = p.PullPolicy;
  c.SecurityContext = containerSecurityContext(p.Section, p.RunAsUser, false);
  return c;
}

kube::Container serviceContainer(const PodParams& p, const ServiceSpec& s,
                                 const kube::ResourceRequirements& r) {
  kube::Container c;
  c.Name = s.Name;
  c.Image = s.Image;
  // The names shift between the two models: the service's entrypoint is the API's command, and its
  // command is the API's args. Empty ones stay absent, so the image's own apply.
  if (!s.Entrypoint.empty()) c.Command = s.Entrypoint;
  if (!s.Command.empty()) c.Args = s.Command;
  // Unlike the build container, a service may refer to the environment secret.
  if (!s.Env.empty()) c.Env = kubeEnv(s.Env, p.EnvSecret);
  setResources(c, r);
  // Shares "/tmp" alone, so a service sees neither the builds nor the control directory.
  c.VolumeMounts = std::vector<kube::VolumeMount>{mount("tmp", "/tmp", false)};
  c.ImagePullPolicy = s.PullPolicy;
  c.SecurityContext = containerSecurityContext(p.Section, s.RunAsUser, false);
  return c;
}

// The host names of the services, lower-cased, since host lookups ignore case. A name the API
// server would refuse even so (the "__" form of an image below a namespace) is left out: it
// would make the whole pod invalid.
Slot<std::vector<kube::HostAlias>> hostAliases(const std::vector<ServiceSpec>& services) {
  std::vector<std::string> names;
  for (const ServiceSpec& s : services) {
    for (const std::string& alias : s.Aliases) {
      std::string name = alias;
      std::transform(name.begin(), name.end(), name.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      });
      if (validHostAlias(name)) names.push_back(std::move(name));
    }
  }
  if (names.empty()) return {};
  kube::HostAlias alias;
  // Containers of a pod share one network namespace, so every service is reached on the loopback
  // address, whichever alias is used.
  alias.IP = std::string("127.0.0.1");
  alias.Hostnames = std::move(names);
  return std::vector<kube::HostAlias>{std::move(alias)};
}

// Merges labels by rank: the job's own labels beat configured ones with the same key, and the role
// is "job" whatever either says. If the configuration sets the role to "x", the entry is found and
// overwritten, not added a second time.
kube::StringMap podLabels(const PodParams& p) {
  kube::StringMap labels(p.JobLabels.begin(), p.JobLabels.end());
  for (const auto& [key, value] : p.Section.PodLabels) {
    if (!p.JobLabels.contains(key)) labels.emplace_back(key, value);
  }
  const std::string role = LabelKey("/role");
  auto it =
      std::find_if(labels.begin(), labels.end(), [&](const auto& kv) { return kv.first == role; });
  if (it != labels.end()) {
    it->second = "job";
  } else {
    labels.emplace_back(role, "job");
  }
  return labels;
}

// Empty fields stay absent because absence has a meaning of its own: no effect matches all
// effects, and no key with the operator "Exists" matches all taints.
std::vector<kube::Toleration> kubeTolerations(const std::vector<config::ParsedToleration>& in) {
  std::vector<kube::Toleration> out;
  for (const config::ParsedToleration& t : in) {
    kube::Toleration k;
    if (!t.Key.empty()) k.Key = t.Key;
    if (!t.Operator.empty()) k.Operator = t.Operator;
    if (!t.Value.empty()) k.Value = t.Value;
    if (!t.Effect.empty()) k.Effect = t.Effect;
    out.push_back(std::move(k));
  }
  return out;
}

// Assembles the spec before patch and trust model. The one thing that can fail is a resource
// quantity, so it is parsed before anything else is built.
rt::Result<kube::PodSpec> podSpec(const PodParams& p) {
  const config::Kubernetes& kc = p.Section;
  auto resources = classResources(kc);
  if (!resources) return rt::Fail(resources.error());
  std::vector<kube::Container> containers = {
      buildContainer(p, resources->build),
      helperImageContainer(p, "helper", helperScript(), resources->helper)};
  // The last container is still the helper at this point, so this must come before the services
  // are appended. Its home is the writable "/tmp" mount.
  containers.back().Env = std::vector<kube::EnvVar>{kubeEnv({{"HOME", "/tmp"}}, {})};
  for (const ServiceSpec& s : p.Services) {
    containers.push_back(serviceContainer(p, s, resources->service));
  }

  kube::PodSpec spec;
  spec.Volumes = podVolumes(p.CacheClaim);
  // An init container runs to its end before the others start, so the directories are prepared by
  // the time the build begins.
  spec.InitContainers = std::vector<kube::Container>{helperImageContainer(
      p, "prepare", prepareScript(p.BuildsDir, p.ProjectDir, p.CacheDir), resources->prepare)};
  spec.Containers = std::move(containers);
  // A container that ends is not started again, so a job's script cannot run a second time in the
  // same pod.
  spec.RestartPolicy = std::string("Never");
  // The API takes whole seconds and the cast rounds down: 1500 ms become 1, and anything below a
  // second becomes 0, which means no grace at all.
  spec.TerminationGracePeriodSeconds = static_cast<int64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(kc.TerminateGracePeriod.Value).count());
  spec.ActiveDeadlineSeconds = p.ActiveDeadlineSeconds;
  if (p.NodeSelector) spec.NodeSelector = stringMap(*p.NodeSelector);
  spec.ServiceAccountName = p.ServiceAccount;
  // Otherwise the account's API token would be mounted into containers that run the job's code.
  spec.AutomountServiceAccountToken = false;
  spec.SecurityContext = podSecurityContext(kc);
  if (!p.PullSecrets.empty()) {
    std::vector<kube::LocalObjectReference> refs;
    for (const std::string& name : p.PullSecrets) {
      kube::LocalObjectReference ref;
      ref.Name = name;
      refs.push_back(std::move(ref));
    }
    spec.ImagePullSecrets = std::move(refs);
  }
  if (!kc.SchedulerName.empty()) spec.SchedulerName = kc.SchedulerName;
  if (!p.Tolerations.empty()) spec.Tolerations = kubeTolerations(p.Tolerations);
  spec.HostAliases = hostAliases(p.Services);
  if (!kc.PriorityClassName.empty()) spec.PriorityClassName = kc.PriorityClassName;
  if (!kc.RuntimeClassName.empty()) spec.RuntimeClassName = kc.RuntimeClassName;
  // Keeps the variables that Kubernetes adds for each service of the namespace out of the job's
  // environment.
  spec.EnableServiceLinks = false;
  if (kc.Affinity.Value) spec.Affinity = *kc.Affinity.Value;
  return spec;
}

// The fields that the records do not model, with `drop` applied to them as one JSON object.
template <class Drop>
void editUnknown(kube::Unknown& unknown, Drop drop) {
  if (unknown.json.empty()) return;
  auto doc = nlohmann::ordered_json::parse(unknown.json, nullptr, /*allow_exceptions=*/false);
  // Text that fails to parse or is no object is dropped as a whole, since `drop` could not be
  // applied to it. An object left empty also ends as empty text, not as "{}".
  if (!doc.is_object()) {
    unknown.json.clear();
    return;
  }
  drop(doc);
  unknown.json = doc.empty() ? std::string() : doc.dump();
}

// A container's security context after the trust model: whatever was set stays unless it
// grants privileges.
void trustContainer(kube::Container& c, const config::Kubernetes& kc,
                    const std::set<std::string, std::less<>>& volumes,
                    std::string_view env_secret) {
  if (c.SecurityContext.present()) {
    kube::SecurityContext& sc = c.SecurityContext.value;
    sc.Privileged = false;
    sc.AllowPrivilegeEscalation = false;
    // Replaces the whole set, so capabilities that a patch added vanish along with its drop list.
    kube::Capabilities caps;
    caps.Drop = std::vector<std::string>{"ALL"};
    sc.Capabilities = std::move(caps);
    if (!sc.SeccompProfile.present()) {
      kube::SeccompProfile profile;
      profile.Type = std::string("RuntimeDefault");
      sc.SeccompProfile = std::move(profile);
    }
    // An unmasked /proc and a Windows host process reach the host.
    editUnknown(sc.Others, [](nlohmann::ordered_json& fields) {
      fields.erase("procMount");
      if (auto it = fields.find("windowsOptions"); it != fields.end() && it->is_object()) {
        it->erase("hostProcess");
      }
    });
  } else {
    // A container that came in by the patch may have no security context. It gets the configured
    // one, with the pod's user and a writable root.
    c.SecurityContext = containerSecurityContext(kc, std::nullopt, false);
  }
  if (c.VolumeMounts.present()) {
    // A mount whose volume is gone would make the API server refuse the pod, so mounts follow the
    // volumes that were kept.
    std::erase_if(c.VolumeMounts.value, [&](const kube::VolumeMount& m) {
      return !volumes.contains(m.Name.or_else(""));
    });
  }
  // This would import whole secrets or config maps, which cannot be checked key by key.
  c.EnvFrom = {};
  if (c.Env.present()) {
    // Variables with a plain value stay. Of those with a source, just references to one key of the
    // job's environment secret stay; field references, config maps and other secrets go, and so
    // does an explicit null.
    std::erase_if(c.Env.value, [&](const kube::EnvVar& e) {
      return e.ValueFrom.has != kube::Has::kAbsent &&
             !(e.ValueFrom.present() && fromSecretKey(e.ValueFrom.value, env_secret));
    });
  }
  if (c.Ports.present()) {
    for (kube::Json& port : c.Ports.value) {
      auto doc = nlohmann::ordered_json::parse(port.text, nullptr, /*allow_exceptions=*/false);
      if (!doc.is_object()) continue;
      // The container port itself stays; only its binding to the node is taken away.
      doc.erase("hostPort");
      doc.erase("hostIP");
      port.text = doc.dump();
    }
  }
}

}  // namespace

bool validHostAlias(std::string_view name) { return kube::ValidSubdomain(name); }

// Parses the texts into requests and limits. An empty text leaves its entry out, and a list
// without entries leaves the whole field absent. An error names the resource and the quoted text,
// and classResources puts the section in front.
rt::Result<kube::ResourceRequirements> resourcesFor(const config::Resources& r) {
  const std::array<std::pair<std::string_view, const std::string*>, 3> requests = {
      {{"cpu", &r.CPURequest},
       {"memory", &r.MemoryRequest},
       {"ephemeral-storage", &r.EphemeralStorageRequest}}};
  const std::array<std::pair<std::string_view, const std::string*>, 3> limits = {
      {{"cpu", &r.CPULimit},
       {"memory", &r.MemoryLimit},
       {"ephemeral-storage", &r.EphemeralStorageLimit}}};
  kube::ResourceRequirements out;
  // One loop serves both lists, each paired with the field it fills.
  for (auto [list, slot] : {std::pair{&requests, &out.Requests}, std::pair{&limits, &out.Limits}}) {
    kube::ResourceList values;
    for (const auto& [name, text] : *list) {
      if (text->empty()) continue;
      auto q = quantity::Quantity::Parse(*text);
      if (!q) return rt::Fail(rt::Wrapf(q.error(), "{} {}", name, rt::Quote(*text)));
      values.emplace_back(std::string(name), *q);
    }
    if (!values.empty()) *slot = std::move(values);
  }
  return out;
}

// Sets what a container may do. A user given by the caller goes before the configured one, and
// without either the choice is left to the image.
kube::SecurityContext containerSecurityContext(const config::Kubernetes& kc,
                                               std::optional<int64_t> user, bool read_only_root) {
  kube::SecurityContext sc;
  kube::Capabilities caps;
  caps.Drop = std::vector<std::string>{"ALL"};
  sc.Capabilities = std::move(caps);
  sc.Privileged = false;
  if (!user) user = kc.RunAsUser;
  // Tests whether a user is set, not its value, so user 0 is written out like any other.
  if (user) sc.RunAsUser = *user;
  if (kc.RunAsGroup) sc.RunAsGroup = *kc.RunAsGroup;
  if (kc.RunAsNonRoot) sc.RunAsNonRoot = true;
  if (read_only_root) sc.ReadOnlyRootFilesystem = true;
  sc.AllowPrivilegeEscalation = false;
  kube::SeccompProfile profile;
  profile.Type = std::string("RuntimeDefault");
  sc.SeccompProfile = std::move(profile);
  return sc;
}

// Brings a patched spec back within the limits set here, changing it in place. It must run after
// the patch and needs the same secret name that podSpec used, or the services' own secret
// variables would be removed as foreign.
void enforceTrustModel(kube::PodSpec& spec, const config::Kubernetes& kc,
                       std::string_view env_secret) {
  // Absent means the API's default, which for these fields is no sharing of the node's network,
  // processes or IPC.
  spec.HostNetwork = {};
  spec.HostPID = {};
  spec.HostIPC = {};
  spec.HostUsers = {};
  // A fixed node would bypass the scheduler, and with it the node selector and taints.
  spec.NodeName = {};
  spec.AutomountServiceAccountToken = false;
  spec.SecurityContext = podSecurityContext(kc);
  // Containers that this pass does not see.
  editUnknown(spec.Others,
              [](nlohmann::ordered_json& fields) { fields.erase("ephemeralContainers"); });

  std::set<std::string, std::less<>> kept;
  if (spec.Volumes.present()) {
    std::erase_if(spec.Volumes.value, [](const kube::Volume& v) {
      const std::string& name = v.Name.or_else("");
      const bool trusted =
          std::find(kTrustedVolumes.begin(), kTrustedVolumes.end(), name) != kTrustedVolumes.end();
      // The name alone is not enough: if a patch turns "builds" into a host path, that volume
      // goes, and trustContainer then removes its mounts.
      return !trusted || v.HostPath.has != kube::Has::kAbsent;
    });
    // The name is present here, because a volume without one counts as "" and was erased above.
    for (const kube::Volume& v : spec.Volumes.value) kept.insert(v.Name.value);
  }
  // Runs once `kept` is complete. Init containers are treated like the others, as a patch can add
  // to both lists.
  for (auto* list : {&spec.Containers, &spec.InitContainers}) {
    if (!list->present()) continue;
    for (kube::Container& c : list->value) trustContainer(c, kc, kept, env_secret);
  }
}

// Works out the limits that a pod needs at its peak, per resource. Containers run side by side, so
// theirs add up; init containers are compared with that sum one by one. With build at 1 CPU,
// helper at 500m and an init container at 2, the sum is 1500m and the total 2. A container without
// limits counts as nothing.
std::map<std::string, quantity::Quantity> PodTotals(const kube::Pod& pod) {
  std::map<std::string, quantity::Quantity> totals;
  if (!pod.Spec.present()) return totals;
  const kube::PodSpec& spec = pod.Spec.value;
  auto limitsOf = [](const kube::Container& c) -> const kube::ResourceList* {
    if (!c.Resources.present() || !c.Resources.value.Limits.present()) return nullptr;
    return &c.Resources.value.Limits.value;
  };
  const std::vector<kube::Container> none;
  for (const kube::Container& c : spec.Containers.present() ? spec.Containers.value : none) {
    if (const kube::ResourceList* limits = limitsOf(c)) {
      for (const auto& [name, q] : *limits) {
        auto [it, inserted] = totals.try_emplace(name, q);
        if (!inserted) it->second = it->second.Add(q);
      }
    }
  }
  // Has to follow the loop above. Taken first, the 2 CPUs of the example would be added to the
  // 1500m and give 3500m.
  for (const kube::Container& c :
       spec.InitContainers.present() ? spec.InitContainers.value : none) {
    if (const kube::ResourceList* limits = limitsOf(c)) {
      for (const auto& [name, q] : *limits) {
        auto [it, inserted] = totals.try_emplace(name, q);
        if (!inserted && q > it->second) it->second = q;
      }
    }
  }
  return totals;
}

rt::Result<kube::Pod> buildPod(const PodParams& p) {
  auto spec = podSpec(p);
  if (!spec) return rt::Fail(spec.error());
  if (!p.Section.PodSpecPatch.empty()) {
    // The patch works on the finished spec, so it can change generated containers as well as add
    // new ones.
    if (rt::Error err = applyPodSpecPatch(p.Section.PodSpecPatch, *spec)) return rt::Fail(err);
  }
  enforceTrustModel(*spec, p.Section, p.EnvSecret);

  kube::ObjectMeta meta;
  meta.Name = p.PodName;
  meta.Namespace = p.Namespace;
  // Taken from the parameters, not from the patched spec, so a patch cannot alter the labels of
  // the job's pod.
  meta.Labels = podLabels(p);
  meta.Annotations = stringMap(p.Section.PodAnnotations);
  kube::Pod pod;
  pod.Metadata = std::move(meta);
  pod.Spec = std::move(*spec);
  return pod;
}

}  // namespace brelmoth::executor::kubernetes
