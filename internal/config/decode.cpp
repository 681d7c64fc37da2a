#include "internal/config/decode.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

namespace brelmoth::config {
namespace {

struct Position {
  uint32_t line = 0;
  uint32_t column = 0;
  friend auto operator<=>(const Position&, const Position&) = default;
};

Position positionOf(const toml::source_region& r) { return {r.begin.line, r.begin.column}; }

// Quoted fragments of the reader's own messages can echo the text ("'123abc' is not ..."); only
// single characters (a stray "=" or the like) are kept.
std::string withoutQuotedText(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t open = text.find('\'', i);
    size_t close = open == text.npos ? text.npos : text.find('\'', open + 1);
    if (close == text.npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, open - i));
    std::string_view quoted = text.substr(open + 1, close - open - 1);
    out.append(quoted.size() <= 2 ? fmt::format("'{}'", quoted) : "'...'");
    i = close + 1;
  }
  return out;
}

// Collects what goes wrong while decoding; the first type error in text order is reported.
class Decoder {
 public:
  void TypeError(const toml::node& node, const std::string& key, std::string_view expected) {
    Position at = positionOf(node.source());
    if (!error_ || at < error_->first) {
      error_ = {at, fmt::format("invalid TOML: line {}, column {}: {}: {}", at.line, at.column, key,
                                expected)};
    }
  }
  void Unknown(const toml::key& key, std::string dotted) {
    unknown_.emplace_back(positionOf(key.source()), std::move(dotted));
  }

  rt::Error Result() {
    if (error_) return rt::Error(error_->second);
    if (unknown_.empty()) return {};
    std::stable_sort(unknown_.begin(), unknown_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> keys;
    for (auto& [at, key] : unknown_) keys.push_back(std::move(key));
    return rt::Errorf("unknown configuration keys: {}", fmt::join(keys, ", "));
  }

 private:
  std::optional<std::pair<Position, std::string>> error_;
  std::vector<std::pair<Position, std::string>> unknown_;
};

// Reads the keys of one table into fields; Finish reports every key that no field took.
class TableReader {
 public:
  TableReader(Decoder& decoder, const toml::table& table, std::string prefix)
      : decoder_(decoder), table_(table), prefix_(std::move(prefix)) {}

  void Text(std::string_view key, std::string& out) {
    if (const toml::node* n = take(key)) {
      if (n->is_string()) {
        out = n->as_string()->get();
      } else {
        decoder_.TypeError(*n, dotted(key), "expected a string");
      }
    }
  }

  void Bool(std::string_view key, bool& out) {
    std::optional<bool> v;
    OptBool(key, v);
    if (v) out = *v;
  }

  void OptBool(std::string_view key, std::optional<bool>& out) {
    if (const toml::node* n = take(key)) {
      if (n->is_boolean()) {
        out = n->as_boolean()->get();
      } else {
        decoder_.TypeError(*n, dotted(key), "expected a boolean");
      }
    }
  }

  void Int(std::string_view key, int64_t& out) {
    std::optional<int64_t> v;
    OptInt(key, v);
    if (v) out = *v;
  }

  void OptInt(std::string_view key, std::optional<int64_t>& out) {
    if (const toml::node* n = take(key)) {
      if (n->is_integer()) {
        out = n->as_integer()->get();
      } else {
        decoder_.TypeError(*n, dotted(key), "expected an integer");
      }
    }
  }

  void Texts(std::string_view key, std::vector<std::string>& out) {
    if (const toml::node* n = take(key)) {
      if (!readTexts(*n, out)) decoder_.TypeError(*n, dotted(key), "expected a list of strings");
    }
  }

  void TextOrTexts(std::string_view key, StringOrSlice& out) {
    if (const toml::node* n = take(key)) {
      if (n->is_string()) {
        out = {n->as_string()->get()};
      } else if (!n->is_array()) {
        decoder_.TypeError(*n, dotted(key), "expected a string or a list of strings");
      } else if (!readTexts(*n, out)) {
        decoder_.TypeError(*n, dotted(key), "expected a list of strings");
      }
    }
  }

  void Ints(std::string_view key, std::vector<int64_t>& out) {
    if (const toml::node* n = take(key)) {
      const toml::array* array = n->as_array();
      bool ok = array != nullptr;
      for (size_t i = 0; ok && i < array->size(); ++i) ok = (*array)[i].is_integer();
      if (!ok) {
        decoder_.TypeError(*n, dotted(key), "expected a list of integers");
        return;
      }
      out.clear();
      for (const auto& item : *array) out.push_back(item.as_integer()->get());
    }
  }

  void TextMap(std::string_view key, std::map<std::string, std::string>& out) {
    if (const toml::node* n = take(key)) {
      const toml::table* table = n->as_table();
      if (table == nullptr) {
        decoder_.TypeError(*n, dotted(key), "expected a table of strings");
        return;
      }
      for (const auto& [k, v] : *table) {
        if (!v.is_string()) {
          decoder_.TypeError(v, dotted(key) + "." + std::string(k.str()), "expected a string");
          continue;
        }
        out[std::string(k.str())] = v.as_string()->get();
      }
    }
  }

  // Calls read(TableReader&) for the sub-table `key` when present.
  template <typename Read>
  void Table(std::string_view key, Read&& read) {
    if (const toml::node* n = take(key)) {
      if (const toml::table* table = n->as_table()) {
        TableReader sub(decoder_, *table, dotted(key));
        read(sub);
        sub.Finish();
      } else {
        decoder_.TypeError(*n, dotted(key), "expected a table");
      }
    }
  }

  // Calls read(TableReader&) for each table of the array of tables `key`, in order.
  template <typename Read>
  void Tables(std::string_view key, Read&& read) {
    if (const toml::node* n = take(key)) {
      const toml::array* array = n->as_array();
      if (array == nullptr || !array->is_array_of_tables()) {
        if (array == nullptr || !array->empty()) {
          decoder_.TypeError(*n, dotted(key), "expected a list of tables");
        }
        return;
      }
      for (const auto& item : *array) {
        TableReader sub(decoder_, *item.as_table(), dotted(key));
        read(sub);
        sub.Finish();
      }
    }
  }

  void Finish() {
    for (const auto& [key, value] : table_) {
      if (!taken_.contains(std::string(key.str()))) decoder_.Unknown(key, dotted(key.str()));
    }
  }

 private:
  const toml::node* take(std::string_view key) {
    const toml::node* n = table_.get(key);
    if (n != nullptr) taken_.insert(std::string(key));
    return n;
  }

  std::string dotted(std::string_view key) const {
    return prefix_.empty() ? std::string(key) : prefix_ + "." + std::string(key);
  }

  static bool readTexts(const toml::node& n, std::vector<std::string>& out) {
    const toml::array* array = n.as_array();
    if (array == nullptr) return false;
    for (const auto& item : *array) {
      if (!item.is_string()) return false;
    }
    out.clear();
    for (const auto& item : *array) out.push_back(item.as_string()->get());
    return true;
  }

  Decoder& decoder_;
  const toml::table& table_;
  std::string prefix_;
  std::set<std::string> taken_;
};

void readResources(TableReader& t, Resources& r) {
  t.Text("cpu_request", r.CPURequest);
  t.Text("cpu_limit", r.CPULimit);
  t.Text("memory_request", r.MemoryRequest);
  t.Text("memory_limit", r.MemoryLimit);
  t.Text("ephemeral_storage_request", r.EphemeralStorageRequest);
  t.Text("ephemeral_storage_limit", r.EphemeralStorageLimit);
}

void readDocker(TableReader& t, Docker& d) {
  t.Text("host", d.Host);
  t.Text("tls_cert_path", d.TLSCertPath);
  t.Bool("tls_verify", d.TLSVerify);
  t.Text("image", d.Image);
  t.Text("helper_image", d.HelperImage);
  t.Bool("privileged", d.Privileged);
  t.TextOrTexts("pull_policy", d.PullPolicy);
  t.Texts("allowed_pull_policies", d.AllowedPullPolicies);
  t.Texts("volumes", d.Volumes);
  t.Text("network_mode", d.NetworkMode);
  t.Int("network_mtu", d.NetworkMTU);
  t.Text("memory", d.Memory);
  t.Text("memory_swap", d.MemorySwap);
  t.Text("memory_reservation", d.MemoryReservation);
  t.Text("cpus", d.CPUs);
  t.Text("cpuset_cpus", d.CPUSetCPUs);
  t.Text("service_memory", d.ServiceMemory);
  t.Text("service_cpus", d.ServiceCPUs);
  t.Int("pids_limit", d.PidsLimit);
  t.Int("shm_size", d.ShmSize);
  t.Text("user", d.User);
  t.Texts("allowed_users", d.AllowedUsers);
  t.Texts("cap_add", d.CapAdd);
  t.Texts("cap_drop", d.CapDrop);
  t.Texts("security_opt", d.SecurityOpt);
  t.Texts("dns", d.DNS);
  t.Texts("dns_search", d.DNSSearch);
  t.Texts("extra_hosts", d.ExtraHosts);
  t.Texts("allowed_images", d.AllowedImages);
  t.Texts("allowed_services", d.AllowedServices);
  t.OptInt("services_limit", d.ServicesLimit);
  t.OptInt("wait_for_services_timeout", d.WaitForServicesTimeout);
  t.Bool("disable_cache", d.DisableCache);
}

void readKubernetes(TableReader& t, Kubernetes& k) {
  t.Text("host", k.Host);
  t.Text("kubeconfig", k.KubeConfig);
  t.Text("ca_file", k.CAFile);
  t.Text("bearer_token_file", k.BearerTokenFile);
  t.Text("namespace_strategy", k.NamespaceStrategy);
  t.Text("namespace", k.Namespace);
  t.Text("namespace_prefix", k.NamespacePrefix);
  t.Text("default_image", k.DefaultImage);
  t.Text("helper_image", k.HelperImage);
  t.Texts("allowed_images", k.AllowedImages);
  t.Texts("allowed_services", k.AllowedServices);
  t.TextOrTexts("pull_policy", k.PullPolicy);
  t.Texts("allowed_pull_policies", k.AllowedPullPolicies);
  t.Bool("require_image_digest", k.RequireImageDigest);
  t.Texts("image_pull_secrets", k.ImagePullSecrets);
  t.Text("service_account", k.ServiceAccount);
  t.Texts("allowed_users", k.AllowedUsers);
  t.OptInt("services_limit", k.ServicesLimit);
  t.OptInt("wait_for_services_timeout", k.WaitForServicesTimeout);
  t.Table("build", [&](TableReader& r) { readResources(r, k.Build); });
  t.Table("helper", [&](TableReader& r) { readResources(r, k.Helper); });
  t.Table("service", [&](TableReader& r) { readResources(r, k.Service); });
  t.Table("prepare", [&](TableReader& r) { readResources(r, k.Prepare); });
  t.Text("max_cpu_limit", k.MaxCPULimit);
  t.Text("max_memory_limit", k.MaxMemoryLimit);
  t.Text("max_ephemeral_storage_limit", k.MaxEphemeralStorageLimit);
  t.TextMap("node_selector", k.NodeSelector);
  t.Text("node_selector_overwrite_allowed", k.NodeSelectorOverwriteAllowed);
  t.Texts("tolerations", k.Tolerations);
  t.Text("tolerations_overwrite_allowed", k.TolerationsOverwriteAllowed);
  t.Text("affinity", k.Affinity);
  t.Text("pod_spec_patch", k.PodSpecPatch);
  t.Text("runtime_class_name", k.RuntimeClassName);
  t.Text("scheduler_name", k.SchedulerName);
  t.Text("priority_class_name", k.PriorityClassName);
  t.TextMap("pod_labels", k.PodLabels);
  t.TextMap("pod_annotations", k.PodAnnotations);
  t.OptInt("run_as_user", k.RunAsUser);
  t.OptInt("run_as_group", k.RunAsGroup);
  t.OptInt("fs_group", k.FSGroup);
  t.Bool("run_as_non_root", k.RunAsNonRoot);
  t.Bool("read_only_root_filesystem", k.ReadOnlyRootFilesystem);
  t.Table("network_policy", [&](TableReader& r) {
    KubernetesNetworkPolicy& p = k.NetworkPolicy.emplace();
    r.OptBool("enabled", p.Enabled);
    r.OptBool("required", p.Required);
    r.Texts("allowed_cidrs", p.AllowedCIDRs);
    r.Ints("allowed_ports", p.AllowedPorts);
  });
  t.Table("cache", [&](TableReader& r) {
    KubernetesCache& c = k.Cache.emplace();
    r.Text("mode", c.Mode);
    r.Text("storage_class", c.StorageClass);
    r.Text("size", c.Size);
    r.Text("access_mode", c.AccessMode);
  });
  t.Text("poll_interval", k.PollInterval);
  t.Text("poll_timeout", k.PollTimeout);
  t.Text("node_lost_timeout", k.NodeLostTimeout);
  t.OptInt("log_reconnect_attempts", k.LogReconnectAttempts);
  t.Text("cleanup_interval", k.CleanupInterval);
  t.Text("cleanup_grace_period", k.CleanupGracePeriod);
  t.Text("terminate_grace_period", k.TerminateGracePeriod);
}

void readRunner(TableReader& t, Runner& r) {
  t.Text("name", r.Name);
  t.Text("url", r.URL);
  t.Text("token", r.Token);
  t.Text("token_file", r.TokenFile);
  t.Text("tls_ca_file", r.TLSCAFile);
  t.Text("executor", r.Executor);
  t.Text("shell", r.Shell);
  t.Bool("login_shell", r.LoginShell);
  t.Text("builds_dir", r.BuildsDir);
  t.Text("cache_dir", r.CacheDir);
  t.Text("work_dir", r.WorkDir);
  t.Int("limit", r.Limit);
  t.Int("request_concurrency", r.RequestConcurrency);
  t.Texts("environment", r.Environment);
  t.Text("pre_get_sources_script", r.PreGetSourcesScript);
  t.Text("post_get_sources_script", r.PostGetSourcesScript);
  t.Text("pre_build_script", r.PreBuildScript);
  t.Text("post_build_script", r.PostBuildScript);
  t.Bool("debug_trace_disabled", r.DebugTraceDisabled);
  t.Text("git_binary", r.GitBinary);
  t.Table("docker", [&](TableReader& s) {
    r.Docker = std::make_shared<Docker>();
    readDocker(s, *r.Docker);
  });
  t.Table("kubernetes", [&](TableReader& s) {
    r.Kubernetes = std::make_shared<Kubernetes>();
    readKubernetes(s, *r.Kubernetes);
  });
}

}  // namespace

rt::Result<Config> decodeConfig(std::string_view content) {
  toml::table root;
  try {
    root = toml::parse(content);
  } catch (const toml::parse_error& e) {
    Position at = positionOf(e.source());
    return rt::Fail(rt::Errorf("invalid TOML: line {}, column {}: {}", at.line, at.column,
                               withoutQuotedText(e.description())));
  }

  Config c;
  Decoder decoder;
  TableReader top(decoder, root, "");
  top.Int("concurrent", c.Concurrent);
  top.Int("check_interval", c.CheckInterval);
  top.Text("log_level", c.LogLevel);
  top.Text("log_format", c.LogFormat);
  top.Text("listen_address", c.ListenAddress);
  top.Int("shutdown_timeout", c.ShutdownTimeout);
  top.Text("shutdown_mode", c.ShutdownMode);
  top.Text("system_id", c.SystemID);
  top.Tables("runners", [&](TableReader& t) { readRunner(t, c.Runners.emplace_back()); });
  top.Finish();
  if (rt::Error err = decoder.Result()) return rt::Fail(err);
  return c;
}

}  // namespace brelmoth::config
