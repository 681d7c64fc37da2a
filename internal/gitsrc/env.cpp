#include "internal/gitsrc/env.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <unordered_set>
#include <utility>

#include "internal/rt/crypto.h"

extern char** environ;

namespace brelmoth::gitsrc {
namespace {

std::string_view nameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Inherited variables that would change what git does, where it reads its configuration or who
// it asks for passwords; and the runner's own settings, which may hold its token.
bool keptFromParent(std::string_view entry) {
  std::string name = upper(nameOf(entry));
  if (name.starts_with("GIT_")) return name == "GIT_SSL_CAINFO" || name == "GIT_SSL_CAPATH";
  if (name == "SSH_ASKPASS") return false;
  return !name.starts_with("VORLANK_RUNNER_");
}

bool isSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first &&
         (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

bool validEscapes(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      return false;
    }
    i += 2;
  }
  return true;
}

bool validHost(std::string_view host) {
  constexpr std::string_view kBad = " <>\"{}|\\^`";
  if (host.find_first_of(kBad) != std::string_view::npos) return false;
  if (!validEscapes(host)) return false;
  // A port, when present, is digits only; an IPv6 literal keeps its colons inside brackets.
  std::string_view port;
  if (host.starts_with("[")) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    port = host.substr(close + 1);
    if (!port.empty() && port.front() != ':') return false;
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
  }
  if (!port.empty()) port.remove_prefix(1);
  return std::all_of(port.begin(), port.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

}  // namespace

std::vector<std::string> processEnv() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::vector<std::string> lastEntryWins(std::vector<std::string> env) {
  std::unordered_set<std::string_view> seen;
  std::vector<bool> keep(env.size());
  for (size_t i = env.size(); i-- > 0;) keep[i] = seen.insert(nameOf(env[i])).second;
  std::vector<std::string> out;
  out.reserve(seen.size());
  for (size_t i = 0; i < env.size(); ++i) {
    if (keep[i]) out.push_back(std::move(env[i]));
  }
  return out;
}

std::string credentialScope(std::string_view url) {
  const std::string unchanged(url);
  if (std::any_of(url.begin(), url.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return unchanged;
  }
  std::string_view rest = url.substr(0, url.find('#'));
  rest = rest.substr(0, rest.find('?'));

  std::string scheme;
  size_t i = 0;
  while (i < rest.size() && isSchemeChar(rest[i], i == 0)) ++i;
  if (i < rest.size() && rest[i] == ':') {
    if (i == 0) return unchanged;  // missing scheme
    for (char c : rest.substr(0, i)) {
      scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    rest.remove_prefix(i + 1);
    if (!rest.starts_with("/")) return unchanged;  // opaque: not a location git fetches from
  } else if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
    return unchanged;  // "host:path" and the like
  }

  std::string out = scheme.empty() ? "" : scheme + ":";
  if (rest.starts_with("//") && !(scheme.empty() && rest.starts_with("///"))) {
    rest.remove_prefix(2);
    size_t end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    size_t at = authority.rfind('@');
    std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (!validHost(host)) return unchanged;
    out += "//";
    out += host;
  }
  if (!validEscapes(rest)) return unchanged;
  out += rest;
  if (!rest.ends_with("/")) out += "/";
  return out;
}

std::string AuthHeader(std::string_view username, std::string_view password) {
  return "Basic " + rt::Base64Encode(fmt::format("{}:{}", username, password));
}

std::vector<std::string> baseEnv(const Options& opts, std::span<const std::string> parent) {
  std::vector<std::string> env;
  env.reserve(parent.size() + 24);
  for (const std::string& entry : parent) {
    if (keptFromParent(entry)) env.push_back(entry);
  }
  env.emplace_back("GIT_TERMINAL_PROMPT=0");
  env.emplace_back("GCM_INTERACTIVE=never");
  env.emplace_back("GIT_CONFIG_NOSYSTEM=1");

  std::vector<std::pair<std::string, std::string>> config = {
      {"credential.helper", ""},
      {"core.fsmonitor", "false"},
      {"protocol.ext.allow", "never"},
      // A submodule URL that is a local path must not copy other repositories of this host into
      // the job.
      {"protocol.file.allow", "never"},
      {"advice.detachedHead", "false"},
      {"init.defaultBranch", "main"},
      {"fetch.recurseSubmodules", "false"},
      {"gc.auto", "0"},
  };
  if (!opts.HooksDir.empty()) config.emplace_back("core.hooksPath", opts.HooksDir);
  if (!opts.CredentialURL.empty() && !opts.CredentialPassword.empty()) {
    config.emplace_back(
        fmt::format("http.{}.extraHeader", credentialScope(opts.RepoURL)),
        "Authorization: " + AuthHeader(opts.CredentialUsername, opts.CredentialPassword));
  }
  env.push_back(fmt::format("GIT_CONFIG_COUNT={}", config.size()));
  for (size_t i = 0; i < config.size(); ++i) {
    env.push_back(fmt::format("GIT_CONFIG_KEY_{}={}", i, config[i].first));
    env.push_back(fmt::format("GIT_CONFIG_VALUE_{}={}", i, config[i].second));
  }
  if (opts.LFS || opts.LFSSkipSmudge) env.emplace_back("GIT_LFS_SKIP_SMUDGE=1");
  return lastEntryWins(std::move(env));
}

}  // namespace brelmoth::gitsrc
