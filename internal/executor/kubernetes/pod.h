// The job pod: what runs where, and the trust model that no setting can get around.
//
// One pod per job: the init container "prepare" (helper image) makes the directories; "build"
// (job image) runs every step; "helper" (helper image) carries file transfers and control
// commands; one container per service. buildPod assembles it from the section and the job,
// applies the administrator's pod_spec_patch and then always enforceTrustModel, so that the
// pod never gets host access or privileges. Pure functions: nothing here talks to the cluster.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/kubernetes.h"
#include "internal/executor/kubernetes/names.h"
#include "internal/executor/kubernetes/variables.h"
#include "internal/kube/kube_records.h"
#include "internal/quantity/quantity.h"
#include "internal/rt/error.h"

namespace brelmoth::executor::kubernetes {

// One service container.
struct ServiceSpec {
  std::string Name;  // serviceContainerName
  std::string Image;
  std::string PullPolicy;  // "Always", "Never", "IfNotPresent"
  std::vector<std::string> Entrypoint;
  std::vector<std::string> Command;
  std::vector<EnvVar> Env;           // secret values only by SecretKey (serviceEnvVars)
  std::vector<std::string> Aliases;  // ServiceAliases
  std::optional<int64_t> RunAsUser;
};

// What the preparation hands to buildPod.
struct PodParams {
  std::string PodName;
  std::string Namespace;
  Labels JobLabels;
  config::Kubernetes Section;  // the executor's copy, overrides applied
  std::string BuildsDir;
  std::string CacheDir;
  std::string Shell;
  std::string Image;
  std::string PullPolicy;
  std::vector<std::string> Entrypoint;
  std::vector<EnvVar> BuildEnv;  // from splitVariables: never a secret value
  std::optional<int64_t> RunAsUser;
  std::vector<ServiceSpec> Services;
  std::vector<std::string> PullSecrets;
  std::string ServiceAccount;
  std::string SupervisorScript;
  std::string ProjectDir;
  std::optional<std::map<std::string, std::string>> NodeSelector;
  std::vector<config::ParsedToleration> Tolerations;
  std::string CacheClaim;  // empty: the cache is an empty directory
  // The job's environment secret, which holds the services' secret values under their
  // SecretKey; empty when there is none.
  std::string EnvSecret;
  int64_t ActiveDeadlineSeconds = 0;
};

// The pod, not yet created. Errors: "kubernetes.build: ...", "kubernetes.pod_spec_patch: ..."
// and the like. The affinity comes decoded from the configuration's check.
rt::Result<kube::Pod> buildPod(const PodParams& p);

// Requests, then limits, of one resources class; a map that stays empty is absent. Error
// "<resource> \"<text>\": <cause>" for the first text that is not a quantity.
rt::Result<kube::ResourceRequirements> resourcesFor(const config::Resources& r);

// Privileged off, escalation off, every capability dropped, the runtime's default seccomp
// profile; the user `user`, else the section's run_as_user.
kube::SecurityContext containerSecurityContext(const config::Kubernetes& kc,
                                               std::optional<int64_t> user, bool read_only_root);

// Applies `patch` to `spec` as a strategic merge patch of a pod spec. On failure `spec`
// is unchanged and the error is "kubernetes.pod_spec_patch: <cause>".
rt::Error applyPodSpecPatch(std::string_view patch, kube::PodSpec& spec);

// Takes from `spec` everything that would give the pod host access or privileges: host
// namespaces, node name, host-path and untrusted volumes with their mounts, host ports,
// privileged or escalating containers, added capabilities, an unmasked /proc, Windows host
// processes, ephemeral containers, environment taken from secrets or config maps, and any pod
// security context other than the section's. The one source kept is a single key of
// `env_secret` (the job's environment secret; none when empty), which holds only the job's own
// values. Every other field a patch gave stays.
void enforceTrustModel(kube::PodSpec& spec, const config::Kubernetes& kc,
                       std::string_view env_secret = {});

// The pod's effective limits per resource: the sum over its containers, raised to any larger
// limit of an init container. Requests are not counted.
std::map<std::string, quantity::Quantity> PodTotals(const kube::Pod& pod);

// Whether `name` is a lower-case RFC 1123 subdomain, the form a pod's host alias must have.
// Service aliases are lower-cased first: host lookups ignore case.
bool validHostAlias(std::string_view name);

}  // namespace brelmoth::executor::kubernetes
