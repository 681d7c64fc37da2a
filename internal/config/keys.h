// Module-internal: the file keys of every configuration record, named once. The decoder
// (decode.cpp) and the runner writer (encode.cpp) both walk these tables, so a key added here is
// read and written alike.
//
// Keys<R>::kAll lists R's keys in file order, which is the order the writer puts them in (within
// a table its plain keys first, then its sub-tables in table order). A member's type decides how
// the key is read and written: texts, booleans and integers as themselves, an optional as absent
// when unset (TOML has no null; set to false or 0 it is written), lists and tables of texts, and
// a record member (a Keys<> of its own) as a sub-table; a value record is written when any of its
// keys is, an optional or shared one whenever it is present; a Parsed key as its text. Flags
// say what the type cannot.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <tuple>

#include "internal/config/config.h"

namespace brelmoth::config {

enum KeyFlag : uint8_t {
  // Written even when empty, false or 0; without it an empty value leaves the key out.
  kWriteEmpty = 1,
  // A list of texts that the file may also give as one text.
  kOneOrMany = 2,
};

template <class R, class T>
struct Key {
  std::string_view name;
  T R::*member;
  uint8_t flags = 0;
};

// Spelled out for compilers without deduction from aggregates (clang 16 builds the fuzzers).
template <class R, class T>
Key(std::string_view, T R::*) -> Key<R, T>;
template <class R, class T>
Key(std::string_view, T R::*, uint8_t) -> Key<R, T>;

// A duration key (DurationSetting): read and written as its text, which the section's check
// parses into its value. Its default stands in for a missing text; a value below its minimum
// is refused.
template <class R>
struct DurationKey {
  std::string_view name;
  DurationSetting R::*member;
  rt::Duration fallback;
  rt::Duration minimum;
  uint8_t flags = 0;
};
template <class R>
DurationKey(std::string_view, DurationSetting R::*, rt::Duration, rt::Duration) -> DurationKey<R>;

template <class R>
struct Keys;

template <class R>
concept HasKeys = requires {
  Keys<R>::kAll;
};

template <>
struct Keys<Resources> {
  static constexpr auto kAll = std::tuple{
      Key{"cpu_request", &Resources::CPURequest},
      Key{"cpu_limit", &Resources::CPULimit},
      Key{"memory_request", &Resources::MemoryRequest},
      Key{"memory_limit", &Resources::MemoryLimit},
      Key{"ephemeral_storage_request", &Resources::EphemeralStorageRequest},
      Key{"ephemeral_storage_limit", &Resources::EphemeralStorageLimit},
  };
};

template <>
struct Keys<KubernetesNetworkPolicy> {
  using P = KubernetesNetworkPolicy;
  static constexpr auto kAll = std::tuple{
      Key{"enabled", &P::Enabled},
      Key{"required", &P::Required},
      Key{"allowed_cidrs", &P::AllowedCIDRs},
      Key{"allowed_ports", &P::AllowedPorts},
  };
};

template <>
struct Keys<KubernetesCache> {
  static constexpr auto kAll = std::tuple{
      Key{"mode", &KubernetesCache::Mode},
      Key{"storage_class", &KubernetesCache::StorageClass},
      Key{"size", &KubernetesCache::Size},
      Key{"access_mode", &KubernetesCache::AccessMode},
  };
};

template <>
struct Keys<Docker> {
  static constexpr auto kAll = std::tuple{
      Key{"host", &Docker::Host},
      Key{"tls_cert_path", &Docker::TLSCertPath},
      Key{"tls_verify", &Docker::TLSVerify},
      Key{"image", &Docker::Image, kWriteEmpty},
      Key{"helper_image", &Docker::HelperImage},
      Key{"privileged", &Docker::Privileged, kWriteEmpty},
      Key{"pull_policy", &Docker::PullPolicy, kOneOrMany},
      Key{"allowed_pull_policies", &Docker::AllowedPullPolicies},
      Key{"volumes", &Docker::Volumes},
      Key{"network_mode", &Docker::NetworkMode},
      Key{"network_mtu", &Docker::NetworkMTU, kWriteEmpty},
      Key{"memory", &Docker::Memory},
      Key{"memory_swap", &Docker::MemorySwap},
      Key{"memory_reservation", &Docker::MemoryReservation},
      Key{"cpus", &Docker::CPUs},
      Key{"cpuset_cpus", &Docker::CPUSetCPUs},
      Key{"service_memory", &Docker::ServiceMemory},
      Key{"service_cpus", &Docker::ServiceCPUs},
      Key{"pids_limit", &Docker::PidsLimit, kWriteEmpty},
      Key{"shm_size", &Docker::ShmSize, kWriteEmpty},
      Key{"user", &Docker::User},
      Key{"allowed_users", &Docker::AllowedUsers},
      Key{"cap_add", &Docker::CapAdd},
      Key{"cap_drop", &Docker::CapDrop},
      Key{"security_opt", &Docker::SecurityOpt},
      Key{"dns", &Docker::DNS},
      Key{"dns_search", &Docker::DNSSearch},
      Key{"extra_hosts", &Docker::ExtraHosts},
      Key{"allowed_images", &Docker::AllowedImages},
      Key{"allowed_services", &Docker::AllowedServices},
      Key{"services_limit", &Docker::ServicesLimit},
      Key{"wait_for_services_timeout", &Docker::WaitForServicesTimeout},
      Key{"disable_cache", &Docker::DisableCache},
  };
};

template <>
struct Keys<Kubernetes> {
  using K = Kubernetes;
  using seconds = std::chrono::seconds;
  using milliseconds = std::chrono::milliseconds;
  static constexpr auto kAll = std::tuple{
      Key{"host", &K::Host},
      Key{"kubeconfig", &K::KubeConfig},
      Key{"ca_file", &K::CAFile},
      Key{"bearer_token_file", &K::BearerTokenFile},
      Key{"namespace_strategy", &K::NamespaceStrategy},
      Key{"namespace", &K::Namespace},
      Key{"namespace_prefix", &K::NamespacePrefix},
      Key{"default_image", &K::DefaultImage},
      Key{"helper_image", &K::HelperImage},
      Key{"allowed_images", &K::AllowedImages},
      Key{"allowed_services", &K::AllowedServices},
      Key{"pull_policy", &K::PullPolicy, kOneOrMany},
      Key{"allowed_pull_policies", &K::AllowedPullPolicies},
      Key{"require_image_digest", &K::RequireImageDigest},
      Key{"image_pull_secrets", &K::ImagePullSecrets},
      Key{"service_account", &K::ServiceAccount},
      Key{"allowed_users", &K::AllowedUsers},
      Key{"services_limit", &K::ServicesLimit},
      Key{"wait_for_services_timeout", &K::WaitForServicesTimeout},
      Key{"build", &K::Build},
      Key{"helper", &K::Helper},
      Key{"service", &K::Service},
      Key{"prepare", &K::Prepare},
      Key{"max_cpu_limit", &K::MaxCPULimit},
      Key{"max_memory_limit", &K::MaxMemoryLimit},
      Key{"max_ephemeral_storage_limit", &K::MaxEphemeralStorageLimit},
      Key{"node_selector", &K::NodeSelector},
      Key{"node_selector_overwrite_allowed", &K::NodeSelectorOverwriteAllowed},
      Key{"tolerations", &K::Tolerations},
      Key{"tolerations_overwrite_allowed", &K::TolerationsOverwriteAllowed},
      Key{"affinity", &K::Affinity},
      Key{"pod_spec_patch", &K::PodSpecPatch},
      Key{"runtime_class_name", &K::RuntimeClassName},
      Key{"scheduler_name", &K::SchedulerName},
      Key{"priority_class_name", &K::PriorityClassName},
      Key{"pod_labels", &K::PodLabels},
      Key{"pod_annotations", &K::PodAnnotations},
      Key{"run_as_user", &K::RunAsUser},
      Key{"run_as_group", &K::RunAsGroup},
      Key{"fs_group", &K::FSGroup},
      Key{"run_as_non_root", &K::RunAsNonRoot},
      Key{"read_only_root_filesystem", &K::ReadOnlyRootFilesystem},
      Key{"network_policy", &K::NetworkPolicy},
      Key{"cache", &K::Cache},
      DurationKey{"poll_interval", &K::PollInterval, seconds(3), milliseconds(100)},
      DurationKey{"poll_timeout", &K::PollTimeout, seconds(180), seconds(1)},
      DurationKey{"node_lost_timeout", &K::NodeLostTimeout, seconds(300), seconds(1)},
      Key{"log_reconnect_attempts", &K::LogReconnectAttempts},
      DurationKey{"cleanup_interval", &K::CleanupInterval, seconds(300), seconds(10)},
      DurationKey{"cleanup_grace_period", &K::CleanupGracePeriod, seconds(30), seconds(0)},
      DurationKey{"terminate_grace_period", &K::TerminateGracePeriod, seconds(30), seconds(0)},
  };
};

template <>
struct Keys<Runner> {
  static constexpr auto kAll = std::tuple{
      Key{"name", &Runner::Name, kWriteEmpty},
      Key{"url", &Runner::URL, kWriteEmpty},
      Key{"token", &Runner::Token},
      Key{"token_file", &Runner::TokenFile},
      Key{"tls_ca_file", &Runner::TLSCAFile},
      Key{"executor", &Runner::Executor, kWriteEmpty},
      Key{"shell", &Runner::Shell},
      Key{"login_shell", &Runner::LoginShell},
      Key{"builds_dir", &Runner::BuildsDir},
      Key{"cache_dir", &Runner::CacheDir},
      Key{"work_dir", &Runner::WorkDir},
      Key{"limit", &Runner::Limit, kWriteEmpty},
      Key{"request_concurrency", &Runner::RequestConcurrency, kWriteEmpty},
      Key{"environment", &Runner::Environment},
      Key{"pre_get_sources_script", &Runner::PreGetSourcesScript},
      Key{"post_get_sources_script", &Runner::PostGetSourcesScript},
      Key{"pre_build_script", &Runner::PreBuildScript},
      Key{"post_build_script", &Runner::PostBuildScript},
      Key{"debug_trace_disabled", &Runner::DebugTraceDisabled},
      Key{"git_binary", &Runner::GitBinary},
      Key{"docker", &Runner::Docker},
      Key{"kubernetes", &Runner::Kubernetes},
  };
};

// The whole file; only ever read (the writer writes one runner entry).
template <>
struct Keys<Config> {
  static constexpr auto kAll = std::tuple{
      Key{"concurrent", &Config::Concurrent},
      Key{"check_interval", &Config::CheckInterval},
      Key{"log_level", &Config::LogLevel},
      Key{"log_format", &Config::LogFormat},
      Key{"listen_address", &Config::ListenAddress},
      Key{"shutdown_timeout", &Config::ShutdownTimeout},
      Key{"shutdown_mode", &Config::ShutdownMode},
      Key{"system_id", &Config::SystemID},
      Key{"runners", &Config::Runners},
  };
};

}  // namespace brelmoth::config
