#include "internal/executor/kubernetes/variables.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brelmoth::executor::kubernetes {
namespace {

TEST(SplitVariablesTest, SecretsLeaveTheEnvironment) {
  const vars::List list{
      {.Key = "A", .Value = "1", .Public = true},
      {.Key = "TOKEN", .Value = "t0p", .Masked = true},
      {.Key = "DOCKER_AUTH_CONFIG", .Value = R"({"auths":{}})"},
      {.Key = "REPO_URL", .Value = "https://ci-token:jobtok-123@example.test/g/p.git"},
      {.Key = "A", .Value = "it's"},
      {.Key = "TOKEN", .Value = "second", .Masked = true},
      {.Key = "B", .Value = ""},
  };
  const std::vector<std::string> secrets = {"", "jobtok-123"};
  const SplitVariables got = splitVariables(list, secrets);
  EXPECT_EQ(got.Env, (std::vector<EnvVar>{{"A", "it's"}, {"B", ""}}));
  EXPECT_EQ(got.SecretFile,
            "TOKEN='second'\n"
            "DOCKER_AUTH_CONFIG='{\"auths\":{}}'\n"
            "REPO_URL='https://ci-token:jobtok-123@example.test/g/p.git'\n");
}

TEST(SplitVariablesTest, TheLastDefinitionDecidesWhetherAKeyIsSecret) {
  const vars::List list{{.Key = "K", .Value = "x", .Masked = true}, {.Key = "K", .Value = "y"}};
  const SplitVariables got = splitVariables(list, {});
  EXPECT_EQ(got.Env, (std::vector<EnvVar>{{"K", "y"}}));
  EXPECT_EQ(got.SecretFile, "");
}

TEST(EnvVarsOfTest, OneEntryPerKeyAtItsFirstPlace) {
  const vars::List list{
      {.Key = "A", .Value = "1"}, {.Key = "B", .Value = "x=y"}, {.Key = "A", .Value = "2"}};
  EXPECT_EQ(envVarsOf(list), (std::vector<EnvVar>{{"A", "2"}, {"B", "x=y"}}));
}

TEST(EnvFileTest, EveryVariableInOrderQuoted) {
  EXPECT_EQ(envFile({}), "");
  const vars::List list{
      {.Key = "A", .Value = "1"}, {.Key = "A", .Value = "a'b"}, {.Key = "C", .Value = "$HOME\n"}};
  EXPECT_EQ(envFile(list), "A='1'\nA='a'\"'\"'b'\nC='$HOME\n'\n");
}

}  // namespace
}  // namespace brelmoth::executor::kubernetes
