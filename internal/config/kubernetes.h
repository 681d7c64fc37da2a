// The [runners.kubernetes] section: the record the Kubernetes executor, the run start-up check
// and the periodic cleaner read.
//
// Load checks the section of a kubernetes runner and completes it in place: defaults filled,
// network_policy and cache sub-records present, relative paths absolute, the six duration texts
// parsed into their *Duration fields (which hold the defaults when the file gives no text). The
// record is read-only afterwards; the executor copies it before applying a job's overrides.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/string_or_slice.h"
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
  std::string Affinity;      // JSON object text
  std::string PodSpecPatch;  // JSON object text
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
  std::string PollInterval;
  std::string PollTimeout;
  std::string NodeLostTimeout;
  std::optional<int64_t> LogReconnectAttempts;
  std::string CleanupInterval;
  std::string CleanupGracePeriod;
  std::string TerminateGracePeriod;

  // Filled by the check, never in the file; the defaults stand here when no text is given.
  std::chrono::nanoseconds PollIntervalDuration{std::chrono::seconds(3)};
  std::chrono::nanoseconds PollTimeoutDuration{std::chrono::seconds(180)};
  std::chrono::nanoseconds NodeLostTimeoutDuration{std::chrono::seconds(300)};
  std::chrono::nanoseconds CleanupIntervalDuration{std::chrono::seconds(300)};
  std::chrono::nanoseconds CleanupGracePeriodDuration{std::chrono::seconds(30)};
  std::chrono::nanoseconds TerminateGracePeriodDuration{std::chrono::seconds(30)};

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
