#include "internal/gitsrc/env.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "internal/jobobject/jobobject.h"
#include "internal/rt/crypto.h"
#include "internal/util/url.h"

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

}  // namespace

std::vector<std::string> processEnv() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::string credentialScope(std::string_view url) {
  rt::Result<util::Url> parsed = util::ParseUrl(url);
  if (!parsed) return std::string(url);
  util::Url scope = std::move(*parsed);
  for (char& c : scope.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  scope.has_user = false;
  scope.user.clear();
  scope.has_query = false;
  scope.raw_query.clear();
  scope.has_fragment = false;
  scope.fragment.clear();
  if (!scope.path.ends_with("/")) scope.path.push_back('/');
  return scope.String();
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
  // The header goes wherever the credential is valid (the coordinator's server, so submodules
  // on it authenticate too), and nowhere else: not to a repository outside its prefix.
  if (!opts.CredentialURL.empty() && !opts.CredentialPassword.empty()) {
    config.emplace_back(
        fmt::format("http.{}.extraHeader", credentialScope(opts.CredentialURL)),
        "Authorization: " + AuthHeader(opts.CredentialUsername, opts.CredentialPassword));
  }
  env.push_back(fmt::format("GIT_CONFIG_COUNT={}", config.size()));
  for (size_t i = 0; i < config.size(); ++i) {
    env.push_back(fmt::format("GIT_CONFIG_KEY_{}={}", i, config[i].first));
    env.push_back(fmt::format("GIT_CONFIG_VALUE_{}={}", i, config[i].second));
  }
  if (opts.LFS || opts.LFSSkipSmudge) env.emplace_back("GIT_LFS_SKIP_SMUDGE=1");
  return jobobject::ChildEnviron(env);
}

}  // namespace brelmoth::gitsrc
