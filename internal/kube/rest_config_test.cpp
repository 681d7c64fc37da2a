/*
 * Checks how connection settings are loaded, how a token file follows changes and how the rate
 * limiter counts. The kubeconfig and token tests work on real files in a temporary folder, and the
 * kubeconfig ones vary one shared text by replacing pieces of it. The limiter's arithmetic is
 * driven with made-up time points, so those checks need no sleeping.
 */
#include "internal/kube/rest_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/kube/files.h"
#include "internal/kube/rate_limiter.h"
#include "internal/rt/tempfile.h"

namespace brelmoth::kube {
namespace {

// Gives each test a folder of its own, so that files of the same name, such as "token", don't
// clash, and removes it with its contents afterwards.
class KubeconfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = rt::MkdirTemp("/tmp", "kubeconfig-");
    ASSERT_TRUE(d.has_value());
    dir_ = *d;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Creates or overwrites a file. The temporary stream is closed at the end of its statement, so
  // the text is written out before the path is returned.
  std::string write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  std::string dir_;
};

// Contexts one and two split the ways to give credentials: one leads to files, relative and
// absolute, and two to inline data. The tests find pieces of this text by exact match, so
// rewording it means changing them too.
constexpr const char* kConfig = R"(apiVersion: v1
kind: Config
current-context: two
clusters:
- name: a
  cluster: {server: "https://a:6443", certificate-authority: ca.pem, tls-server-name: api}
- name: b
  cluster:
    server: https://b:6443
    certificate-authority-data: Q0EtUEVN
contexts:
- name: one
  context: {cluster: a, user: file-user}
- name: two
  context: {cluster: b, user: inline-user, namespace: ns}
- name: three
  context: {cluster: a, user: file-user}
users:
- name: file-user
  user: {tokenFile: token, client-certificate: /abs/cert.pem, client-key: key.pem}
- name: inline-user
  user: {token: s3cret, client-certificate-data: Q0VSVA==, client-key-data: S0VZ}
)";

TEST_F(KubeconfigTest, TheCurrentContextPicksClusterAndUser) {
  auto cfg = LoadKubeconfig(write("config", kConfig));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(cfg->Host, "https://b:6443");
  EXPECT_EQ(cfg->CAData, "CA-PEM");
  EXPECT_EQ(cfg->CAFile, "");
  EXPECT_EQ(cfg->BearerToken, "s3cret");
  EXPECT_EQ(cfg->CertData, "CERT");
  EXPECT_EQ(cfg->KeyData, "KEY");

  std::string other = kConfig;
  // 20 is the length of the replaced text, "current-context: two".
  other.replace(other.find("current-context: two"), 20, "current-context: one");
  cfg = LoadKubeconfig(write("config", other));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(cfg->Host, "https://a:6443");
  EXPECT_EQ(cfg->TLSServerName, "api");
  EXPECT_EQ(cfg->CAFile, dir_ + "/ca.pem");  // relative to the kubeconfig's folder
  EXPECT_EQ(cfg->BearerTokenFile, dir_ + "/token");
  EXPECT_EQ(cfg->CertFile, "/abs/cert.pem");
  EXPECT_EQ(cfg->KeyFile, dir_ + "/key.pem");
  EXPECT_EQ(cfg->BearerToken, "");
}

TEST_F(KubeconfigTest, ProblemsAreNamedWithoutSecrets) {
  std::string base = kConfig;
  auto edit = [&](std::string_view from, std::string_view to) {
    std::string s = base;
    // `from` must occur in the text: otherwise find gives npos and replace throws
    // std::out_of_range. Only the first occurrence changes.
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Each case breaks one thing in a config that otherwise loads, except the last, which isn't
  // valid YAML at all. The whole message is compared, so rewording an error means changing its
  // case.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {edit("current-context: two", "current-context: nine"), "context \"nine\" not found"},
      {edit("current-context: two\n", ""), "no current context"},
      {edit("context: {cluster: b, user: inline-user", "context: {cluster: z, user: inline-user"),
       "cluster \"z\" not found"},
      {edit("client-key-data: S0VZ", "client-key-data: \"s3cret!!\""),
       "user \"inline-user\": client-key-data is not valid Base64"},
      {edit("token: s3cret,", "token: s3cret, exec: {command: x},"),
       "user \"inline-user\" authenticates with \"exec\", which this runner does not support"},
      {edit("certificate-authority-data: Q0EtUEVN", "insecure-skip-tls-verify: true"),
       "cluster \"b\" turns off TLS verification, which this runner refuses"},
      {"[1, 2", "not a valid kubeconfig: line 1: end of sequence flow not found"},
  };
  for (const auto& c : cases) {
    auto cfg = LoadKubeconfig(write("config", c.text));
    ASSERT_FALSE(cfg.has_value()) << c.error;
    EXPECT_EQ(cfg.error().Message(), c.error);
    // The bad key data itself contains this text, so an error that quoted the value it could not
    // decode would be caught.
    EXPECT_EQ(cfg.error().Message().find("s3cret"), std::string::npos);
  }
  auto missing = LoadKubeconfig(dir_ + "/none");
  EXPECT_EQ(missing.error().Message(), "open " + dir_ + "/none: no such file or directory");
}

TEST_F(KubeconfigTest, InClusterUsesTheServiceAccountFiles) {
  write("token", "t\n");
  write("ca.crt", "CA");
  unsetenv("KUBERNETES_SERVICE_HOST");
  // Both files exist by now, so this failure comes from the unset host variable.
  EXPECT_FALSE(InClusterConfig(dir_).has_value());
  setenv("KUBERNETES_SERVICE_HOST", "fd00::1", 1);
  setenv("KUBERNETES_SERVICE_PORT", "443", 1);
  auto cfg = InClusterConfig(dir_);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(cfg->Host, "https://[fd00::1]:443");
  EXPECT_EQ(cfg->BearerTokenFile, dir_ + "/token");
  EXPECT_EQ(cfg->CAFile, dir_ + "/ca.crt");
  // With both variables still set, a missing CA file alone must fail the call.
  std::filesystem::remove(dir_ + "/ca.crt");
  EXPECT_FALSE(InClusterConfig(dir_).has_value());
  unsetenv("KUBERNETES_SERVICE_HOST");
  unsetenv("KUBERNETES_SERVICE_PORT");
}

TEST_F(KubeconfigTest, ATokenFileIsReadAgainWhenItChanges) {
  std::string path = write("token", "first\n");
  TokenFile tf(path);
  // The newline that ends the file isn't part of the token.
  EXPECT_EQ(tf.Token().value(), "first");
  // A rotation writes a new file and renames it into place.
  write("token.new", "second-token\n");
  std::filesystem::rename(dir_ + "/token.new", path);
  EXPECT_EQ(tf.Token().value(), "second-token");
  std::filesystem::remove(path);  // mid-rotation: the last token stands
  EXPECT_EQ(tf.Token().value(), "second-token");

  TokenFile none(dir_ + "/missing");
  EXPECT_EQ(none.Token().error().Message(),
            "read the bearer token file: open " + dir_ + "/missing: no such file or directory");
}

TEST(RateLimiterTest, BurstThenSteadyRate) {
  RateLimiter rl(20, 40);
  rt::TimePoint t0{};
  for (int i = 0; i < 40; ++i) ASSERT_EQ(rl.Reserve(t0), rt::Duration::zero()) << i;
  // The bucket is at -1 now, and one token at 20 per second takes 50 ms; the next taker brings it
  // to -2 and waits 100 ms.
  EXPECT_EQ(rl.Reserve(t0), std::chrono::milliseconds(50));
  EXPECT_EQ(rl.Reserve(t0), std::chrono::milliseconds(100));
  rl.Cancel();  // the last taker gave up
  EXPECT_EQ(rl.Reserve(t0), std::chrono::milliseconds(100));
  // After a second 20 tokens have come back, 2 of them owed.
  rt::TimePoint t1 = t0 + std::chrono::seconds(1);
  for (int i = 0; i < 18; ++i) ASSERT_EQ(rl.Reserve(t1), rt::Duration::zero()) << i;
  EXPECT_EQ(rl.Reserve(t1), std::chrono::milliseconds(50));
  // A long pause refills no more than the burst.
  rt::TimePoint t2 = t1 + std::chrono::hours(1);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(rl.Reserve(t2), rt::Duration::zero()) << i;
  EXPECT_GT(rl.Reserve(t2), rt::Duration::zero());
}

TEST(RateLimiterTest, AWaitEndsWithItsScope) {
  // The first Wait takes the only token. The next token is about 1000 seconds away at this rate,
  // so the test ends soon only if the cancel cuts the second Wait short.
  RateLimiter rl(0.001, 1);
  ASSERT_FALSE(rl.Wait(rt::Scope()));
  rt::Scope scope = rt::Scope().Child();
  // The cancel may come before or during the wait. Both give the same error, as Wait looks at the
  // scope first and the sleep ends with it.
  std::thread canceller([&] { scope.Cancel(); });
  EXPECT_TRUE(rt::Is(rl.Wait(scope), rt::ErrCanceled));
  canceller.join();
  // A burst of 0 is raised to 1, but with a qps of 0 no token is counted at all, so a thousand
  // calls pass without sleeping.
  RateLimiter unlimited(0, 0);
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(unlimited.Wait(rt::Scope()));
}

}  // namespace
}  // namespace brelmoth::kube
