// EncodeRunner: the TOML text of one [[runners]] entry. Keys follow the field order of the
// records (the order decode.cpp reads them in); within a section plain keys come first and its
// own sub-tables follow as further headers.
#include <fmt/format.h>

#include <map>
#include <optional>

#include "internal/config/rewrite.h"

namespace brelmoth::config {
namespace {

bool bareKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
  }
  return true;
}

// The length of the UTF-8 sequence at s[i], or 0 when it is not valid UTF-8.
size_t utf8Length(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Collects the text; remembers the first value that TOML cannot hold.
class Emitter {
 public:
  std::string text;
  std::optional<std::string> bad_key;

  std::string Quote(std::string_view key, std::string_view s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\b') {
        out += "\\b";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\f') {
        out += "\\f";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c < 0x20 || c == 0x7F) {
        out += fmt::format("\\u{:04X}", c);
      } else {
        size_t n = utf8Length(s, i);
        if (n == 0) {
          if (!bad_key) bad_key = std::string(key);
          n = 1;
        }
        out.append(s.substr(i, n));
        i += n;
        continue;
      }
      ++i;
    }
    return out + "\"";
  }

  std::string Key(std::string_view key) {
    return bareKey(key) ? std::string(key) : Quote(key, key);
  }
};

// Writes the keys of one table at one indentation; sub-tables are collected and written after
// the plain keys by Finish.
class TableWriter {
 public:
  TableWriter(Emitter& e, std::string header, int depth)
      : e_(e), header_(std::move(header)), indent_(static_cast<size_t>(depth) * 2, ' ') {}

  void Text(std::string_view key, const std::string& v, bool always = false) {
    if (always || !v.empty()) line(key, e_.Quote(key, v));
  }
  void Bool(std::string_view key, bool v, bool always = false) {
    if (always || v) line(key, v ? "true" : "false");
  }
  // An optional value is written whenever it is set: false and 0 differ from absent.
  void OptBool(std::string_view key, const std::optional<bool>& v) {
    if (v) line(key, *v ? "true" : "false");
  }
  void Int(std::string_view key, int64_t v) { line(key, fmt::format("{}", v)); }
  void OptInt(std::string_view key, const std::optional<int64_t>& v) {
    if (v) Int(key, *v);
  }
  void Texts(std::string_view key, const std::vector<std::string>& v) {
    if (v.empty()) return;
    std::string list = "[";
    for (size_t i = 0; i < v.size(); ++i) list += (i ? ", " : "") + e_.Quote(key, v[i]);
    line(key, list + "]");
  }
  void Ints(std::string_view key, const std::vector<int64_t>& v) {
    if (!v.empty()) line(key, fmt::format("[{}]", fmt::join(v, ", ")));
  }
  // A table of texts, written as a sub-table when it is not empty.
  void TextMap(std::string_view key, const std::map<std::string, std::string>& m) {
    if (m.empty()) return;
    TableWriter& sub = Sub(key);
    for (const auto& [k, v] : m) sub.Text(k, v, true);
  }
  TableWriter& Sub(std::string_view key) {
    subs_.push_back(std::make_unique<TableWriter>(e_, header_ + "." + e_.Key(key),
                                                  static_cast<int>(indent_.size() / 2) + 1));
    return *subs_.back();
  }

  // The header line, the keys, then each sub-table.
  void Finish(std::string_view open = "[", std::string_view close = "]") {
    e_.text += fmt::format("{}{}{}{}\n", outerIndent(), open, header_, close);
    e_.text += body_;
    for (auto& sub : subs_) sub->Finish();
  }

 private:
  void line(std::string_view key, std::string_view value) {
    body_ += fmt::format("{}{} = {}\n", indent_, e_.Key(key), value);
  }
  std::string outerIndent() const { return indent_.substr(0, indent_.size() - 2); }

  Emitter& e_;
  std::string header_;
  std::string indent_;
  std::string body_;
  std::vector<std::unique_ptr<TableWriter>> subs_;
};

void writeResources(TableWriter& parent, std::string_view key, const Resources& r) {
  if (r.CPURequest.empty() && r.CPULimit.empty() && r.MemoryRequest.empty() &&
      r.MemoryLimit.empty() && r.EphemeralStorageRequest.empty() &&
      r.EphemeralStorageLimit.empty()) {
    return;
  }
  TableWriter& t = parent.Sub(key);
  t.Text("cpu_request", r.CPURequest);
  t.Text("cpu_limit", r.CPULimit);
  t.Text("memory_request", r.MemoryRequest);
  t.Text("memory_limit", r.MemoryLimit);
  t.Text("ephemeral_storage_request", r.EphemeralStorageRequest);
  t.Text("ephemeral_storage_limit", r.EphemeralStorageLimit);
}

void writeDocker(TableWriter& t, const Docker& d) {
  t.Text("host", d.Host);
  t.Text("tls_cert_path", d.TLSCertPath);
  t.Bool("tls_verify", d.TLSVerify);
  t.Text("image", d.Image, true);
  t.Text("helper_image", d.HelperImage);
  t.Bool("privileged", d.Privileged, true);
  t.Texts("pull_policy", d.PullPolicy);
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

void writeKubernetes(TableWriter& t, const Kubernetes& k) {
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
  t.Texts("pull_policy", k.PullPolicy);
  t.Texts("allowed_pull_policies", k.AllowedPullPolicies);
  t.Bool("require_image_digest", k.RequireImageDigest);
  t.Texts("image_pull_secrets", k.ImagePullSecrets);
  t.Text("service_account", k.ServiceAccount);
  t.Texts("allowed_users", k.AllowedUsers);
  t.OptInt("services_limit", k.ServicesLimit);
  t.OptInt("wait_for_services_timeout", k.WaitForServicesTimeout);
  writeResources(t, "build", k.Build);
  writeResources(t, "helper", k.Helper);
  writeResources(t, "service", k.Service);
  writeResources(t, "prepare", k.Prepare);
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
  if (k.NetworkPolicy) {
    TableWriter& p = t.Sub("network_policy");
    p.OptBool("enabled", k.NetworkPolicy->Enabled);
    p.OptBool("required", k.NetworkPolicy->Required);
    p.Texts("allowed_cidrs", k.NetworkPolicy->AllowedCIDRs);
    p.Ints("allowed_ports", k.NetworkPolicy->AllowedPorts);
  }
  if (k.Cache) {
    TableWriter& c = t.Sub("cache");
    c.Text("mode", k.Cache->Mode);
    c.Text("storage_class", k.Cache->StorageClass);
    c.Text("size", k.Cache->Size);
    c.Text("access_mode", k.Cache->AccessMode);
  }
  t.Text("poll_interval", k.PollInterval);
  t.Text("poll_timeout", k.PollTimeout);
  t.Text("node_lost_timeout", k.NodeLostTimeout);
  t.OptInt("log_reconnect_attempts", k.LogReconnectAttempts);
  t.Text("cleanup_interval", k.CleanupInterval);
  t.Text("cleanup_grace_period", k.CleanupGracePeriod);
  t.Text("terminate_grace_period", k.TerminateGracePeriod);
}

}  // namespace

rt::Result<std::string> EncodeRunner(const Runner& r) {
  Emitter e;
  TableWriter t(e, "runners", 1);
  t.Text("name", r.Name, true);
  t.Text("url", r.URL, true);
  t.Text("token", r.Token);
  t.Text("token_file", r.TokenFile);
  t.Text("tls_ca_file", r.TLSCAFile);
  t.Text("executor", r.Executor, true);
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
  if (r.Docker) writeDocker(t.Sub("docker"), *r.Docker);
  if (r.Kubernetes) writeKubernetes(t.Sub("kubernetes"), *r.Kubernetes);
  t.Finish("[[", "]]");
  if (e.bad_key) {
    return rt::Fail(rt::Errorf("cannot write the runner entry: {} is not valid UTF-8", *e.bad_key));
  }
  return std::move(e.text);
}

}  // namespace brelmoth::config
