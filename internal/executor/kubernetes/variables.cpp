#include "internal/executor/kubernetes/variables.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "internal/shellscript/shellscript.h"

namespace brelmoth::executor::kubernetes {
namespace {

// The longest key of a secret's data.
constexpr size_t kMaxSecretKey = 253;

struct Entry {
  std::string key;
  std::string value;
  bool secret = false;
};

// One entry per key in first appearance order; the last variable of a key gives its value and
// whether it is secret.
std::vector<Entry> merged(const vars::List& variables, std::span<const std::string> secrets) {
  std::vector<Entry> entries;
  std::map<std::string, size_t, std::less<>> index;
  for (const vars::Variable& v : variables) {
    auto [it, inserted] = index.try_emplace(v.Key, entries.size());
    if (inserted) entries.push_back(Entry{.key = v.Key});
    Entry& e = entries[it->second];
    e.value = v.Value;
    e.secret = isSecret(v, secrets);
  }
  return entries;
}

// The one way a line reaches a file that a shell sources: a key no shell can export goes to
// `unexportable` instead.
void appendLine(std::string& out, std::vector<std::string>& unexportable, std::string_view key,
                std::string_view value) {
  if (!shellscript::ExportableName(key)) {
    unexportable.emplace_back(key);
    return;
  }
  out.append(key);
  out += '=';
  out += shellscript::Quote(value);
  out += '\n';
}

}  // namespace

bool isSecret(const vars::Variable& v, std::span<const std::string> secrets) {
  if (v.Masked || v.Key == "DOCKER_AUTH_CONFIG") return true;
  return std::any_of(secrets.begin(), secrets.end(), [&](const std::string& secret) {
    return !secret.empty() && v.Value.find(secret) != std::string::npos;
  });
}

SplitVariables splitVariables(const vars::List& variables, std::span<const std::string> secrets) {
  SplitVariables out;
  for (Entry& e : merged(variables, secrets)) {
    if (e.secret) {
      appendLine(out.SecretFile, out.Unexportable, e.key, e.value);
    } else {
      out.Env.push_back(EnvVar{std::move(e.key), std::move(e.value)});
    }
  }
  return out;
}

std::vector<EnvVar> serviceEnvVars(const vars::List& variables,
                                   std::span<const std::string> secrets,
                                   std::string_view container) {
  std::vector<EnvVar> env;
  for (Entry& e : merged(variables, secrets)) {
    std::string secret_key;
    if (e.secret) {
      secret_key = fmt::format("{}.{}", container, e.key);
      // An index never clashes with a name: a valid name does not begin with a digit.
      if (secret_key.size() > kMaxSecretKey)
        secret_key = fmt::format("{}.{}", container, env.size());
    }
    env.push_back(EnvVar{std::move(e.key), std::move(e.value), std::move(secret_key)});
  }
  return env;
}

std::vector<EnvVar> envVarsOf(const vars::List& variables) {
  std::vector<EnvVar> env;
  for (const std::string& entry : variables.Environ()) {
    const size_t eq = entry.find('=');
    env.push_back(EnvVar{entry.substr(0, eq), eq == std::string::npos ? "" : entry.substr(eq + 1)});
  }
  return env;
}

bool validEnvName(std::string_view name) {
  if (name.empty() || name == "." || name.starts_with("..")) return false;
  auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
  };
  return !(name.front() >= '0' && name.front() <= '9') &&
         std::all_of(name.begin(), name.end(), allowed);
}

EnvFile envFile(const vars::List& variables) {
  EnvFile out;
  for (const vars::Variable& v : variables) appendLine(out.Bytes, out.Unexportable, v.Key, v.Value);
  return out;
}

}  // namespace brelmoth::executor::kubernetes
