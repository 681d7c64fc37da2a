/*
 * Turns one container of a pod's JSON into the Engine's container and host settings, and picks the
 * registry login for an image out of pull secrets. PlanContainer reads the spec from top to
 * bottom, filling a plan and noting in it the reason the container must be refused; quantities for
 * its limits go through ParseQuantity. RegistryAuthFor stands apart: it reduces both the image
 * name and the keys of each secret to a bare registry host and compares those. Nothing is kept
 * between calls, and volumes and secrets are reached only through the caller's callbacks.
 */
#include "internal/testing/kube/pod_translate.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "internal/rt/crypto.h"

namespace brelmoth::testing::kube {
namespace {

// A missing key, a non-object or a value of another type (a string or 1.5) reads as unset. The
// contains check has to come first, because indexing a const Json by an absent key is not allowed.
std::optional<int64_t> intAt(const Json& object, const char* key) {
  if (object.is_object() && object.contains(key) && object[key].is_number_integer()) {
    return object[key].get<int64_t>();
  }
  return std::nullopt;
}

std::optional<bool> boolAt(const Json& object, const char* key) {
  if (object.is_object() && object.contains(key) && object[key].is_boolean()) {
    return object[key].get<bool>();
  }
  return std::nullopt;
}

// Items that are not strings are written as JSON text, so the group number 3000 becomes "3000".
// Anything but an array gives an empty list.
std::vector<std::string> strings(const Json& list) {
  std::vector<std::string> out;
  if (list.is_array()) {
    for (const Json& v : list) out.push_back(v.is_string() ? v.get<std::string>() : v.dump());
  }
  return out;
}

std::string registryHost(std::string_view image) {
  size_t slash = image.find('/');
  if (slash == std::string_view::npos) return "docker.io";
  std::string_view first = image.substr(0, slash);
  if (first.find_first_of(".:") == std::string_view::npos && first != "localhost") {
    return "docker.io";
  }
  return std::string(first);
}

std::string hostOfKey(std::string key) {
  for (const char* scheme : {"https://", "http://"}) {
    if (key.starts_with(scheme)) key = key.substr(std::string_view(scheme).size());
  }
  key = key.substr(0, key.find('/'));
  if (key == "index.docker.io" || key == "registry-1.docker.io") return "docker.io";
  return key;
}

}  // namespace

rt::Result<double> ParseQuantity(std::string_view text) {
  std::string s(text);
  char* end = nullptr;
  double number = std::strtod(s.c_str(), &end);
  // No digits consumed means there is no number, as in "" or "Mi"; the finite check turns away
  // "inf" and "nan", which strtod accepts.
  if (end == s.c_str() || !std::isfinite(number)) {
    return rt::Fail(rt::Errorf("quantities must match the regular expression: {}", text));
  }
  std::string_view suffix(end);
  static const std::pair<std::string_view, double> kSuffixes[] = {{"", 1},
                                                                  {"m", 1e-3},
                                                                  {"u", 1e-6},
                                                                  {"n", 1e-9},
                                                                  {"k", 1e3},
                                                                  {"M", 1e6},
                                                                  {"G", 1e9},
                                                                  {"T", 1e12},
                                                                  {"P", 1e15},
                                                                  {"E", 1e18},
                                                                  {"Ki", 1024.0},
                                                                  {"Mi", 1048576.0},
                                                                  {"Gi", 1073741824.0},
                                                                  {"Ti", 1099511627776.0},
                                                                  {"Pi", 1125899906842624.0},
                                                                  {"Ei", 1152921504606846976.0}};
  // The whole rest of the text must equal a suffix, so "M" and "Mi" stay apart and "1 Gi" fails on
  // its space. "512Mi" gives 512 * 1048576 = 536870912.
  for (const auto& [name, factor] : kSuffixes) {
    if (suffix == name) return number * factor;
  }
  return rt::Fail(rt::Errorf("quantities must match the regular expression: {}", text));
}

ContainerPlan PlanContainer(
    const Json& pod, const Json& container, std::string_view sandbox_id,
    const std::function<std::optional<std::string>(const std::string&)>& volume_source,
    const SecretLookup& secret) {
  // Nothing below returns early on a config error, so the plan may be partly filled when one is
  // set; callers have to look at config_error first.
  ContainerPlan plan;
  engine::ContainerConfig& c = plan.config;
  engine::HostConfig& h = plan.host;
  const Json& spec = pod["spec"];
  std::string name = container.value("name", "");
  std::string where =
      fmt::format("(pod: \"{}_{}({})\", container: {})", pod["metadata"].value("name", ""),
                  pod["metadata"].value("namespace", ""), pod["metadata"].value("uid", ""), name);
  c.Image = container.value("image", "");
  // A command replaces the image's entrypoint and also its default arguments, so Cmd is set even
  // when args is absent. With args alone the entrypoint is kept, and with neither both stay the
  // image's own.
  if (container.contains("command")) {
    c.Entrypoint = strings(container["command"]);
    c.Cmd = strings(container.value("args", Json::array()));
  } else if (container.contains("args")) {
    c.Cmd = strings(container["args"]);
  }
  std::vector<std::string> env;
  for (const Json& e : container.value("env", Json::array())) {
    if (e.contains("value")) env.push_back(e.value("name", "") + "=" + e.value("value", ""));
    // value() returns a copy, which this reference keeps alive. An entry with no secretKeyRef,
    // such as an empty valueFrom, yields an empty object and is passed over.
    const Json& ref = e.value("valueFrom", Json::object()).value("secretKeyRef", Json::object());
    if (ref.empty()) continue;
    const std::string secret_name = ref.value("name", "");
    const std::string key = ref.value("key", "");
    const bool optional = ref.value("optional", false);
    // The lookup defaults to an empty function, which counts as having no such secret.
    std::optional<Json> found = secret ? secret(secret_name) : std::nullopt;
    if (!found) {
      // Among the environment entries the first failure is the one reported; later entries do not
      // replace it.
      if (!optional && !plan.config_error) {
        plan.config_error = fmt::format("secret \"{}\" not found", secret_name);
      }
      continue;
    }
    const Json& data = found->value("data", Json::object());
    // An absent key, a value that is not a string and one that is not valid base64 all end in the
    // same "couldn't find key" error, or are skipped if the reference is optional.
    auto value = data.contains(key) && data[key].is_string()
                     ? rt::Base64Decode(data[key].get<std::string>())
                     : rt::Result<std::string>(rt::Fail(rt::Error("missing")));
    if (!value) {
      if (!optional && !plan.config_error) {
        plan.config_error = fmt::format("couldn't find key {} in Secret {}/{}", key,
                                        pod["metadata"].value("namespace", ""), secret_name);
      }
      continue;
    }
    env.push_back(e.value("name", "") + "=" + *value);
  }
  if (!env.empty()) c.Env = env;
  if (container.contains("workingDir")) c.WorkingDir = container.value("workingDir", "");
  c.Tty = container.value("tty", false);
  c.OpenStdin = container.value("stdin", false);
  c.StdinOnce = container.value("stdinOnce", false);
  h.NetworkMode = "container:" + std::string(sandbox_id);

  const Json& psc = spec.value("securityContext", Json::object());
  const Json& csc = container.value("securityContext", Json::object());
  // The container's setting wins over the pod's, field by field: a container with user 1500 in a
  // pod with user 1000 and group 1001 runs as "1500:1001".
  std::optional<int64_t> uid = intAt(csc, "runAsUser");
  if (!uid) uid = intAt(psc, "runAsUser");
  std::optional<int64_t> gid = intAt(csc, "runAsGroup");
  if (!gid) gid = intAt(psc, "runAsGroup");
  if (uid) c.User = std::to_string(*uid) + (gid ? ":" + std::to_string(*gid) : "");
  std::optional<bool> non_root = boolAt(csc, "runAsNonRoot");
  if (!non_root) non_root = boolAt(psc, "runAsNonRoot");
  // Handling the unset user here guarantees that uid holds a value when the next branch
  // dereferences it.
  if (non_root.value_or(false) && !uid) {
    // The test images run as root, so an unset user would too.
    plan.config_error = "container has runAsNonRoot and image will run as root " + where;
  } else if (non_root.value_or(false) && *uid == 0) {
    plan.config_error = "container's runAsUser breaks non-root policy " + where;
  }
  std::vector<std::string> groups;
  if (auto fs = intAt(psc, "fsGroup")) groups.push_back(std::to_string(*fs));
  for (const std::string& g : strings(psc.value("supplementalGroups", Json::array()))) {
    groups.push_back(g);
  }
  if (!groups.empty()) h.GroupAdd = groups;
  if (boolAt(csc, "readOnlyRootFilesystem").value_or(false)) h.ReadonlyRootfs = true;
  if (boolAt(csc, "privileged").value_or(false)) h.Privileged = true;
  // Only an explicit false sets the option; an unset field counts as allowed.
  if (!boolAt(csc, "allowPrivilegeEscalation").value_or(true)) {
    h.SecurityOpt = std::vector<std::string>{"no-new-privileges"};
  }
  const Json& caps = csc.value("capabilities", Json::object());
  if (caps.contains("drop")) h.CapDrop = strings(caps["drop"]);
  if (caps.contains("add")) h.CapAdd = strings(caps["add"]);

  const Json& limits = container.value("resources", Json::object()).value("limits", Json::object());
  // The Engine takes whole bytes and billionths of a CPU, so fractions round up: "256Mi" becomes
  // 268435456 and "500m" becomes 500000000. A quantity that does not parse leaves its limit unset.
  if (limits.contains("memory")) {
    if (auto bytes = ParseQuantity(limits["memory"].get<std::string>())) {
      h.Memory = static_cast<int64_t>(std::ceil(*bytes));
    }
  }
  if (limits.contains("cpu")) {
    if (auto cpus = ParseQuantity(limits["cpu"].get<std::string>())) {
      h.NanoCpus = static_cast<int64_t>(std::ceil(*cpus * 1e9));
    }
  }
  std::vector<engine::Mount> mounts;
  for (const Json& m : container.value("volumeMounts", Json::array())) {
    std::string vol = m.value("name", "");
    std::optional<std::string> source = volume_source(vol);
    // An unknown volume is left out of the mounts, and its message replaces any error noted
    // earlier.
    if (!source) {
      plan.config_error =
          fmt::format("the volume {} is not supported by the test bed {}", vol, where);
      continue;
    }
    if (!m.value("subPath", "").empty()) {
      plan.config_error = "subPath mounts are not supported by the test bed " + where;
    }
    mounts.push_back(engine::Mount{.Type = "volume",
                                   .Source = *source,
                                   .Target = m.value("mountPath", ""),
                                   .ReadOnly = m.value("readOnly", false)});
  }
  if (!mounts.empty()) h.Mounts = mounts;
  return plan;
}

std::string RegistryAuthFor(std::string_view image, const std::vector<Json>& secrets) {
  std::string host = registryHost(image);
  for (const Json& secret : secrets) {
    const Json& data = secret.value("data", Json::object());
    if (!data.contains(".dockerconfigjson")) continue;
    auto decoded = rt::Base64Decode(data[".dockerconfigjson"].get<std::string>());
    if (!decoded) continue;
    // Parsing without exceptions turns bad JSON into a value that is no object, so the secret is
    // skipped and the next one tried.
    Json config = Json::parse(*decoded, nullptr, false);
    if (!config.is_object() || !config.contains("auths")) continue;
    for (auto& [key, entry] : config["auths"].items()) {
      if (hostOfKey(key) != host || !entry.is_object()) continue;
      std::string user = entry.value("username", ""), password = entry.value("password", "");
      // The combined field is base64 of "user:password" and is read only when no username is
      // given. It splits at the first colon, so "me:p:2" is user "me" with password "p:2".
      if (user.empty() && entry.contains("auth")) {
        auto pair = rt::Base64Decode(entry.value("auth", ""));
        if (pair && pair->find(':') != std::string::npos) {
          user = pair->substr(0, pair->find(':'));
          password = pair->substr(pair->find(':') + 1);
        }
      }
      Json auth = {{"username", user}, {"password", password}, {"serveraddress", host}};
      // The Engine reads the header as URL-safe base64 with padding and pulls without
      // credentials when it cannot decode it.
      std::string text = rt::Base64Encode(auth.dump());
      std::ranges::replace(text, '+', '-');
      std::ranges::replace(text, '/', '_');
      return text;
    }
  }
  return "";
}

}  // namespace brelmoth::testing::kube
