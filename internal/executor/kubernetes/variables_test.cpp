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

TEST(ServiceEnvVarsTest, SecretValuesGetAKeyOfTheJobsSecret) {
  const vars::List list{{.Key = "A", .Value = "1", .Public = true},
                        {.Key = "URL", .Value = "https://t:jobtok-123@h/p.git", .Public = true},
                        {.Key = "DOCKER_AUTH_CONFIG", .Value = "{}", .Public = true},
                        {.Key = "A", .Value = "2", .Public = true}};
  const std::vector<std::string> secrets = {"jobtok-123"};
  EXPECT_EQ(serviceEnvVars(list, secrets, "svc-0-db"),
            (std::vector<EnvVar>{{"A", "2"},
                                 {"URL", "https://t:jobtok-123@h/p.git", "svc-0-db.URL"},
                                 {"DOCKER_AUTH_CONFIG", "{}", "svc-0-db.DOCKER_AUTH_CONFIG"}}));
  // A key too long for a secret's data takes the entry's index.
  const std::string long_key(250, 'K');
  const vars::List long_list{{.Key = "A", .Value = "1"},
                             {.Key = long_key, .Value = "jobtok-123", .Public = true}};
  EXPECT_EQ(serviceEnvVars(long_list, secrets, "svc-1")[1].SecretKey, "svc-1.1");
}

TEST(ValidEnvNameTest, NamesEveryAPIServerTakes) {
  for (const char* ok : {"A", "_a", "my.env-name", "-x", ".a", "A1"}) {
    EXPECT_TRUE(validEnvName(ok)) << ok;
  }
  for (const char* bad : {"", "1ABC", "A B", "A=B", ".", "..", "..a", "Ä"}) {
    EXPECT_FALSE(validEnvName(bad)) << bad;
  }
}

TEST(EnvFileTest, EveryVariableInOrderQuoted) {
  EXPECT_EQ(envFile({}).Bytes, "");
  const vars::List list{
      {.Key = "A", .Value = "1"}, {.Key = "A", .Value = "a'b"}, {.Key = "C", .Value = "$HOME\n"}};
  EXPECT_EQ(envFile(list).Bytes, "A='1'\nA='a'\"'\"'b'\nC='$HOME\n'\n");
}

// A shell sourcing a line whose name it cannot take runs the line as a command, and its error
// shows the value: such a key reaches neither file that the steps' shell sources, nor the pod
// spec, and is named for a warning.
TEST(ShellFilesTest, OnlyNamesAShellCanExportReachThem) {
  const struct {
    std::string name;
    bool kept;
  } cases[] = {
      {"TOKEN", true},     {"_t0ken", true},    {"a1_B2", true},     {"_", true},
      {"1SECRET", false},  {"9", false},        {"MY-TOKEN", false}, {"-x", false},
      {"my.token", false}, {".a", false},       {"", false},         {"A B", false},
      {"A=B", false},      {"\xc3\x84", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const vars::List list{{.Key = "PLAIN", .Value = "p"},
                          {.Key = c.name, .Value = "v4lue", .Masked = true}};
    const std::string line = c.name + "='v4lue'\n";
    const std::vector<std::string> left_out =
        c.kept ? std::vector<std::string>{} : std::vector<std::string>{c.name};

    const SplitVariables split = splitVariables(list, {});
    EXPECT_EQ(split.SecretFile, c.kept ? line : "");
    EXPECT_EQ(split.Env, (std::vector<EnvVar>{{"PLAIN", "p"}}));
    EXPECT_EQ(split.Unexportable, left_out);

    const EnvFile env = envFile(list);
    EXPECT_EQ(env.Bytes, "PLAIN='p'\n" + (c.kept ? line : ""));
    EXPECT_EQ(env.Unexportable, left_out);
  }
}

}  // namespace
}  // namespace brelmoth::executor::kubernetes
