#include "internal/gitsrc/env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace brelmoth::gitsrc {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

// The entries from GIT_CONFIG_COUNT on, in order.
std::vector<std::string> configPart(const std::vector<std::string>& env) {
  auto it = std::find_if(env.begin(), env.end(),
                         [](const std::string& e) { return e.starts_with("GIT_CONFIG_COUNT="); });
  return {it, env.end()};
}

TEST(BaseEnvTest, FiltersInheritedVariablesAndKeepsTheRestInOrder) {
  std::vector<std::string> parent = {
      "PATH=/usr/bin",       "git_dir=/tmp/evil",           "GIT_SSL_CAINFO=/ca",
      "Git_Work_Tree=/x",    "SSH_ASKPASS=/bin/ap",         "ssh_askpass=/bin/ap2",
      "GIT_SSL_CAPATH=/cas", "VORLANK_RUNNER_TOKEN=secret", "vorlank_runner_x=1",
      "HOME=/home/ci",       "GCM_INTERACTIVE=always"};
  std::vector<std::string> env = baseEnv(Options{}, parent);
  std::vector<std::string> head(env.begin(), env.begin() + 7);
  EXPECT_THAT(head, ElementsAre("PATH=/usr/bin", "GIT_SSL_CAINFO=/ca", "GIT_SSL_CAPATH=/cas",
                                "HOME=/home/ci", "GCM_INTERACTIVE=never", "GIT_TERMINAL_PROMPT=0",
                                "GIT_CONFIG_NOSYSTEM=1"));
}

TEST(BaseEnvTest, FixedConfigurationWithoutCredentialOrHooks) {
  Options opts;
  opts.CredentialURL = "https://ci.example/";  // no password: no header
  opts.CredentialUsername = "ci-token";
  EXPECT_THAT(
      configPart(baseEnv(opts, {})),
      ElementsAre("GIT_CONFIG_COUNT=8", "GIT_CONFIG_KEY_0=credential.helper",
                  "GIT_CONFIG_VALUE_0=", "GIT_CONFIG_KEY_1=core.fsmonitor",
                  "GIT_CONFIG_VALUE_1=false", "GIT_CONFIG_KEY_2=protocol.ext.allow",
                  "GIT_CONFIG_VALUE_2=never", "GIT_CONFIG_KEY_3=protocol.file.allow",
                  "GIT_CONFIG_VALUE_3=never", "GIT_CONFIG_KEY_4=advice.detachedHead",
                  "GIT_CONFIG_VALUE_4=false", "GIT_CONFIG_KEY_5=init.defaultBranch",
                  "GIT_CONFIG_VALUE_5=main", "GIT_CONFIG_KEY_6=fetch.recurseSubmodules",
                  "GIT_CONFIG_VALUE_6=false", "GIT_CONFIG_KEY_7=gc.auto", "GIT_CONFIG_VALUE_7=0"));
}

TEST(BaseEnvTest, HooksCredentialAndLFS) {
  Options opts;
  // The scope is the credential's URL, not the repository's: a submodule on the same server
  // gets the header too.
  opts.RepoURL = "https://gitlab.example:8443/group/project.git";
  opts.CredentialURL = "https://ci:x@gitlab.example:8443?x=1#frag";
  opts.CredentialUsername = "ci-token";
  opts.CredentialPassword = "p4ss";
  opts.HooksDir = "/work/git-hooks-empty";
  opts.LFS = true;
  std::vector<std::string> config = configPart(baseEnv(opts, {}));
  ASSERT_EQ(config.size(), 1u + 2 * 10 + 1);
  EXPECT_EQ(config[0], "GIT_CONFIG_COUNT=10");
  EXPECT_EQ(config[17], "GIT_CONFIG_KEY_8=core.hooksPath");
  EXPECT_EQ(config[18], "GIT_CONFIG_VALUE_8=/work/git-hooks-empty");
  EXPECT_EQ(config[19], "GIT_CONFIG_KEY_9=http.https://gitlab.example:8443/.extraHeader");
  EXPECT_EQ(config[20], "GIT_CONFIG_VALUE_9=Authorization: Basic Y2ktdG9rZW46cDRzcw==");
  EXPECT_EQ(config[21], "GIT_LFS_SKIP_SMUDGE=1");

  opts.LFS = false;
  EXPECT_THAT(baseEnv(opts, {}), Not(Contains("GIT_LFS_SKIP_SMUDGE=1")));
  opts.LFSSkipSmudge = true;
  EXPECT_THAT(baseEnv(opts, {}), Contains("GIT_LFS_SKIP_SMUDGE=1"));
}

TEST(BaseEnvTest, NoDuplicateNamesAndTheLastEntryWins) {
  std::vector<std::string> env =
      baseEnv(Options{}, std::vector<std::string>{"A=1", "GCM_INTERACTIVE=always", "A=2"});
  EXPECT_THAT(env, Not(Contains("A=1")));
  EXPECT_THAT(env, Not(Contains("GCM_INTERACTIVE=always")));
  EXPECT_THAT(env, Contains("A=2"));
  EXPECT_EQ(std::count(env.begin(), env.end(), "GCM_INTERACTIVE=never"), 1);
}

TEST(CredentialScopeTest, Table) {
  struct Case {
    std::string url;
    std::string want;
  };
  const Case cases[] = {
      {"https://gitlab.example/group/project.git", "https://gitlab.example/group/project.git/"},
      {"https://gitlab.example/group/project.git/", "https://gitlab.example/group/project.git/"},
      {"https://user:pw@gitlab.example:8443/g/p.git?ref=x#top",
       "https://gitlab.example:8443/g/p.git/"},
      {"HTTPS://gitlab.example", "https://gitlab.example/"},
      {"http://[::1]:8080/p.git", "http://[::1]:8080/p.git/"},
      {"/srv/repos/p.git", "/srv/repos/p.git/"},
      {"", "/"},
      // Not URLs: handed back unchanged.
      {"git@gitlab.example:group/project.git", "git@gitlab.example:group/project.git"},
      {"https://gitlab.example:port/p.git", "https://gitlab.example:port/p.git"},
      {"https://gitlab.example/p%zz.git", "https://gitlab.example/p%zz.git"},
      {"https://gitlab.example/p\n.git", "https://gitlab.example/p\n.git"},
      {":no-scheme", ":no-scheme"},
  };
  for (const Case& c : cases) EXPECT_EQ(credentialScope(c.url), c.want) << c.url;
}

TEST(AuthHeaderTest, StandardBase64WithPadding) {
  EXPECT_EQ(AuthHeader("gitlab-ci-token", "abc"), "Basic Z2l0bGFiLWNpLXRva2VuOmFiYw==");
  EXPECT_EQ(AuthHeader("", ""), "Basic Og==");
}

}  // namespace
}  // namespace brelmoth::gitsrc
