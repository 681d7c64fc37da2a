// The [runners.kubernetes] section: the record the Kubernetes executor, the run start-up check
// and the periodic cleaner read.
//
// Load checks the section of a kubernetes runner and completes it in place: defaults filled,
// network_policy and cache sub-records present, relative paths absolute, the six durations
// parsed and the affinity decoded into its record (the Value of each Parsed key). The record is
// read-only afterwards; the executor copies it before applying a job's overrides.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/string_or_slice.h"
#include "internal/kube/kube_records.h"
#include "internal/rt/duration.h"
#include "internal/rt/error.h"

namespace brelmoth::config {

// The label domain of the labels the runner sets on Kubernetes objects itself.
inline constexpr std::string_view kKubernetesLabelDomain = "brelmoth.com";
// The namespace prefix of per-job namespaces when none is set.
inline constexpr std::string_view kDefaultNamespacePrefix = "vorlank-job-";

// Requests and limits of one container class; every value a resource quantity text.
struct Resources {
  std::string CPURequest;
  std::string CPULimit;
  std::string MemoryRequest;
  std::string MemoryLimit;
  std::string EphemeralStorageRequest;
  std::string EphemeralStorageLimit;

  friend bool operator==(const Resources&, const Resources&) = default;
};

struct KubernetesNetworkPolicy {
  std::optional<bool> Enabled;
  std::optional<bool> Required;
  std::vector<std::string> AllowedCIDRs;
  std::vector<int64_t> AllowedPorts;

  // enabled, or true when unset.
  bool EnabledValue() const;
  // required, or true exactly when the namespace strategy is "per_job".
  bool RequiredValue(std::string_view strategy) const;
  // allowed_ports, or 80 and 443 when empty.
  std::vector<int64_t> Ports() const;

  friend bool operator==(const KubernetesNetworkPolicy&, const KubernetesNetworkPolicy&) = default;
};

struct KubernetesCache {
  std::string Mode;
  std::string StorageClass;
  std::string Size;
  std::string AccessMode;

  // mode, or "object_store" when empty.
  std::string ModeValue() const;

  friend bool operator==(const KubernetesCache&, const KubernetesCache&) = default;
};

// A key whose text the check parses once into the value the executor reads. Text is the key as
// the file writes it, empty when the file gives none; it is kept only so that a written entry
// says what the file said. A duration's value holds the key's default (a column of the key
// table, keys.h) until the check parses a text, and when there is none; a JSON key's value is
// empty without a text.
template <class T>
struct Parsed {
  std::string Text;
  T Value{};

  friend bool operator==(const Parsed&, const Parsed&) = default;
};
using DurationSetting = Parsed<rt::Duration>;

struct Kubernetes;
// The default of the duration key at `key`.
DurationSetting DurationDefault(DurationSetting Kubernetes::*key);

// One pod toleration.
struct ParsedToleration {
  std::string Key;
  std::string Operator;
  std::string Value;
  std::string Effect;
  friend bool operator==(const ParsedToleration&, const ParsedToleration&) = default;
};

struct Kubernetes {
  std::string Host;
  std::string KubeConfig;
  std::string CAFile;
  std::string BearerTokenFile;
  std::string NamespaceStrategy;
  std::string Namespace;
  std::string NamespacePrefix;
  std::string DefaultImage;
  std::string HelperImage;
  std::vector<std::string> AllowedImages;
  std::vector<std::string> AllowedServices;
  StringOrSlice PullPolicy;
  std::vector<std::string> AllowedPullPolicies;
  bool RequireImageDigest = false;
  std::vector<std::string> ImagePullSecrets;
  std::string ServiceAccount;
  std::vector<std::string> AllowedUsers;
  std::optional<int64_t> ServicesLimit;
  std::optional<int64_t> WaitForServicesTimeout;  // seconds
  Resources Build;
  Resources Helper;
  Resources Service;
  Resources Prepare;
  std::string MaxCPULimit;
  std::string MaxMemoryLimit;
  std::string MaxEphemeralStorageLimit;
  std::map<std::string, std::string> NodeSelector;
  std::string NodeSelectorOverwriteAllowed;
  std::vector<std::string> Tolerations;
  std::string TolerationsOverwriteAllowed;
  Parsed<std::optional<kube::Affinity>> Affinity;  // JSON object text, decoded by the check
  std::string PodSpecPatch;                        // JSON object text
  std::string RuntimeClassName;
  std::string SchedulerName;
  std::string PriorityClassName;
  std::map<std::string, std::string> PodLabels;
  std::map<std::string, std::string> PodAnnotations;
  std::optional<int64_t> RunAsUser;
  std::optional<int64_t> RunAsGroup;
  std::optional<int64_t> FSGroup;
  bool RunAsNonRoot = false;
  bool ReadOnlyRootFilesystem = false;
  // Absent sub-tables are created empty by the check.
  std::optional<KubernetesNetworkPolicy> NetworkPolicy;
  std::optional<KubernetesCache> Cache;
  DurationSetting PollInterval = DurationDefault(&Kubernetes::PollInterval);
  DurationSetting PollTimeout = DurationDefault(&Kubernetes::PollTimeout);
  DurationSetting NodeLostTimeout = DurationDefault(&Kubernetes::NodeLostTimeout);
  std::optional<int64_t> LogReconnectAttempts;
  DurationSetting CleanupInterval = DurationDefault(&Kubernetes::CleanupInterval);
  DurationSetting CleanupGracePeriod = DurationDefault(&Kubernetes::CleanupGracePeriod);
  DurationSetting TerminateGracePeriod = DurationDefault(&Kubernetes::TerminateGracePeriod);

  // namespace_strategy, or "per_job" when empty.
  std::string Strategy() const;
  // services_limit, or -1 (no limit) when absent.
  int64_t ServicesLimitValue() const;
  // wait_for_services_timeout, 30 when absent, 0 when negative.
  int64_t WaitForServicesSeconds() const;
  // log_reconnect_attempts, or 5 when absent.
  int64_t LogReconnectAttemptsValue() const;
  // Every entry of tolerations that parses, in order.
  std::vector<ParsedToleration> ParsedTolerations() const;

  friend bool operator==(const Kubernetes&, const Kubernetes&) = default;
};

// Parses "key[=value][:Effect]"; ":Effect" alone tolerates every taint with that effect.
rt::Result<ParsedToleration> ParseToleration(std::string_view text);

}  // namespace brelmoth::config
