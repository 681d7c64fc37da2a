/*
 * Turns a kubeconfig or a pod's service account into a RestConfig. For a kubeconfig, control runs
 * from the current context to the cluster and the user it names; each step fills its fields of one
 * local record, which is returned only when every step succeeds. Missing or non-scalar keys read
 * as empty strings, so the callers decide which of them are errors. File names in a kubeconfig are
 * resolved but not opened here, while the in-cluster path does probe its two files.
 */
#include "internal/kube/rest_config.h"

#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <filesystem>

#include "internal/kube/files.h"
#include "internal/rt/crypto.h"
#include "internal/rt/quote.h"

namespace brelmoth::kube {

namespace {

// The entry named `name` of a kubeconfig list ("clusters", "contexts", "users"): its inner
// map under `inner`.
rt::Result<YAML::Node> findNamed(const YAML::Node& root, const char* list, const char* inner,
                                 const std::string& name, std::string_view what) {
  const YAML::Node entries = root[list];
  if (entries && entries.IsSequence()) {
    for (const YAML::Node& e : entries) {
      // The first entry with a matching name wins, and malformed entries are passed over. The
      // order of the tests matters: in yaml-cpp, subscripting a scalar entry or reading an absent
      // node throws, and LoadKubeconfig catches only what the parse throws.
      if (e.IsMap() && e["name"] && e["name"].IsScalar() && e["name"].Scalar() == name) {
        YAML::Node body = e[inner];
        if (!body || !body.IsMap())
          return rt::Fail(rt::Errorf("{} {} is empty", what, rt::Quote(name)));
        return body;
      }
    }
  }
  return rt::Fail(rt::Errorf("{} {} not found", what, rt::Quote(name)));
}

std::string scalar(const YAML::Node& map, const char* key) {
  const YAML::Node v = map[key];
  return v && v.IsScalar() ? v.Scalar() : std::string();
}

// A file name of the kubeconfig, resolved against the kubeconfig's folder.
std::string resolve(const std::filesystem::path& dir, const std::string& name) {
  // An empty name must stay empty: joined to the folder, it would become the folder's own path and
  // look like a configured file.
  if (name.empty() || std::filesystem::path(name).is_absolute()) return name;
  // Normalizing works on the text alone: "../ca.pem" in /a/b gives /a/ca.pem, with no symbolic
  // link followed.
  return (dir / name).lexically_normal().string();
}

// Inline "*-data" values are Base64 of the PEM text. The error names the key, not the value.
rt::Error decodeData(const YAML::Node& map, const char* key, std::string& out) {
  std::string b64 = scalar(map, key);
  // An absent key leaves `out` as it was and is no error, since the file form may be used instead.
  if (b64.empty()) return {};
  auto pem = rt::Base64Decode(b64);
  if (!pem) return rt::Errorf("{} is not valid Base64", key);
  out = std::move(*pem);
  return {};
}

rt::Error readCluster(const YAML::Node& cluster, const std::filesystem::path& dir,
                      const std::string& name, RestConfig& cfg) {
  cfg.Host = scalar(cluster, "server");
  if (cfg.Host.empty()) return rt::Errorf("cluster {} has no server", rt::Quote(name));
  if (scalar(cluster, "insecure-skip-tls-verify") == "true") {
    return rt::Errorf("cluster {} turns off TLS verification, which this runner refuses",
                      rt::Quote(name));
  }
  cfg.TLSServerName = scalar(cluster, "tls-server-name");
  cfg.CAFile = resolve(dir, scalar(cluster, "certificate-authority"));
  return rt::Wrapf(decodeData(cluster, "certificate-authority-data", cfg.CAData), "cluster {}",
                   rt::Quote(name));
}

rt::Error readUser(const YAML::Node& user, const std::filesystem::path& dir,
                   const std::string& name, RestConfig& cfg) {
  // Tested before any credential is read, so a user with both a token and "exec" is refused
  // instead of going on with the token alone. The key's presence is enough, whatever its value.
  for (const char* unsupported : {"exec", "auth-provider", "username"}) {
    if (user[unsupported]) {
      return rt::Errorf("user {} authenticates with {}, which this runner does not support",
                        rt::Quote(name), rt::Quote(unsupported));
    }
  }
  cfg.BearerToken = scalar(user, "token");
  cfg.BearerTokenFile = resolve(dir, scalar(user, "tokenFile"));
  cfg.CertFile = resolve(dir, scalar(user, "client-certificate"));
  cfg.KeyFile = resolve(dir, scalar(user, "client-key"));
  if (auto err = decodeData(user, "client-certificate-data", cfg.CertData)) {
    return rt::Wrapf(err, "user {}", rt::Quote(name));
  }
  return rt::Wrapf(decodeData(user, "client-key-data", cfg.KeyData), "user {}", rt::Quote(name));
}

}  // namespace

rt::Result<RestConfig> LoadKubeconfig(std::string_view path) {
  auto text = ReadSmallFile(path, 4 << 20);
  if (!text) return rt::Fail(text.error());
  YAML::Node root;
  try {
    root = YAML::Load(*text);
  } catch (const YAML::Exception& e) {
    // The parser's message quotes no content, only its position.
    return rt::Fail(rt::Errorf("not a valid kubeconfig: line {}: {}", e.mark.line + 1, e.msg));
  }
  // An empty file parses to a null node, which stops here before any key is looked up in it.
  if (!root.IsMap()) return rt::Fail(rt::Error("not a valid kubeconfig"));
  std::string current = scalar(root, "current-context");
  if (current.empty()) return rt::Fail(rt::Error("no current context"));
  auto context = findNamed(root, "contexts", "context", current, "context");
  if (!context) return rt::Fail(context.error());

  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  RestConfig cfg;
  std::string cluster_name = scalar(*context, "cluster");
  auto cluster = findNamed(root, "clusters", "cluster", cluster_name, "cluster");
  if (!cluster) return rt::Fail(cluster.error());
  if (auto err = readCluster(*cluster, dir, cluster_name, cfg)) return rt::Fail(err);
  std::string user_name = scalar(*context, "user");
  // A context without a user is allowed and yields a config with no credentials.
  if (!user_name.empty()) {
    auto user = findNamed(root, "users", "user", user_name, "user");
    if (!user) return rt::Fail(user.error());
    if (auto err = readUser(*user, dir, user_name, cfg)) return rt::Fail(err);
  }
  return cfg;
}

rt::Result<RestConfig> InClusterConfig(std::string_view account_dir) {
  const char* host = std::getenv("KUBERNETES_SERVICE_HOST");
  const char* port = std::getenv("KUBERNETES_SERVICE_PORT");
  if (!host || !*host || !port || !*port) {
    return rt::Fail(
        rt::Error("KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT are not both set"));
  }
  RestConfig cfg;
  std::string_view h = host;
  cfg.Host = h.find(':') != std::string_view::npos ? fmt::format("https://[{}]:{}", h, port)
                                                   : fmt::format("https://{}:{}", h, port);
  cfg.BearerTokenFile = fmt::format("{}/token", account_dir);
  cfg.CAFile = fmt::format("{}/ca.crt", account_dir);
  // The content read is dropped; the read only makes a missing or unreadable file fail now. The
  // config keeps just the paths, so a token replaced later is not frozen here.
  for (const std::string* file : {&cfg.BearerTokenFile, &cfg.CAFile}) {
    if (auto probe = ReadSmallFile(*file, 1 << 20); !probe) return rt::Fail(probe.error());
  }
  return cfg;
}

}  // namespace brelmoth::kube
