#include "internal/executor/kubernetes/variables.h"

#include <algorithm>
#include <map>

#include "internal/shellscript/shellscript.h"

namespace brelmoth::executor::kubernetes {
namespace {

struct Entry {
  std::string value;
  bool secret = false;
};

bool holdsSecret(std::string_view value, std::span<const std::string> secrets) {
  return std::any_of(secrets.begin(), secrets.end(), [&](const std::string& secret) {
    return !secret.empty() && value.find(secret) != std::string_view::npos;
  });
}

void appendLine(std::string& out, std::string_view key, std::string_view value) {
  out.append(key);
  out += '=';
  out += shellscript::Quote(value);
  out += '\n';
}

}  // namespace

SplitVariables splitVariables(const vars::List& variables, std::span<const std::string> secrets) {
  std::vector<std::string> order;
  std::map<std::string, Entry, std::less<>> entries;
  for (const vars::Variable& v : variables) {
    auto [it, inserted] = entries.try_emplace(v.Key);
    if (inserted) order.push_back(v.Key);
    it->second.value = v.Value;
    it->second.secret = v.Masked || v.Key == "DOCKER_AUTH_CONFIG" || holdsSecret(v.Value, secrets);
  }
  SplitVariables out;
  for (const std::string& key : order) {
    const Entry& e = entries[key];
    if (e.secret) {
      appendLine(out.SecretFile, key, e.value);
    } else {
      out.Env.push_back(EnvVar{key, e.value});
    }
  }
  return out;
}

std::vector<EnvVar> envVarsOf(const vars::List& variables) {
  std::vector<EnvVar> env;
  for (const std::string& entry : variables.Environ()) {
    const size_t eq = entry.find('=');
    env.push_back(EnvVar{entry.substr(0, eq), eq == std::string::npos ? "" : entry.substr(eq + 1)});
  }
  return env;
}

std::string envFile(const vars::List& variables) {
  std::string out;
  for (const vars::Variable& v : variables) appendLine(out, v.Key, v.Value);
  return out;
}

}  // namespace brelmoth::executor::kubernetes
