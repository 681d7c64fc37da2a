/*
 * Runs the checks a Kubernetes runner goes through before it takes jobs against a fake API server,
 * and compares the exact errors and warnings they give. Most cases build a runner with the
 * fixture, pass it to `Preflight` and read the result; others call `CheckNetworkPolicies` or the
 * small access-check functions directly. The network policy answer is kept outside the fixture
 * under the server's host, so it is reset around each fixture test. Whether an answer was kept is
 * proved by counting the requests the server saw, or by failing just one request and finding the
 * result unchanged later.
 */
#include "internal/executor/kubernetes/cluster.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/executor/kubernetes/memory_client_for_test.h"
#include "internal/rt/tempfile.h"
#include "internal/testing/kube/fake_kube_server.h"

namespace brelmoth::executor::kubernetes {
namespace {

namespace fake = ::brelmoth::testing::kube;

// The `*` takes the place of the namespace, so a failure or delay set on this path applies
// whichever namespace the dry run picks.
constexpr const char* kPolicyPath = "/apis/networking.k8s.io/v1/namespaces/*/networkpolicies";

// The rights a per_job runner needs, all but creating and deleting namespaces.
void grantAllButNamespaces(fake::FakeKubeServer& s, const std::string& user) {
  // Each tuple is verb, API group, resource, subresource. An empty group is the core API, and an
  // empty subresource means the resource itself.
  for (auto [verb, group, resource, sub] :
       std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
           {"create", "", "pods", ""},
           {"get", "", "pods", ""},
           {"delete", "", "pods", ""},
           {"get", "", "pods", "log"},
           {"create", "", "pods", "exec"},
           {"list", "", "events", ""},
           {"create", "", "secrets", ""},
           {"delete", "", "secrets", ""},
           {"create", "", "resourcequotas", ""},
           {"create", "", "limitranges", ""},
           {"create", "", "serviceaccounts", ""},
           {"create", "networking.k8s.io", "networkpolicies", ""}}) {
    // The grants hold in "default" only, because that is where the checks ask about namespaced
    // rights.
    s.Grant(
        user,
        {.verb = verb, .group = group, .resource = resource, .subresource = sub, .ns = "default"});
  }
}

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An answer left by an earlier test for the same host would be used in place of the request
    // this test sets up or counts.
    ResetNetworkPolicyAnswers();
    auto d = rt::MkdirTemp("/tmp", "cluster-");
    ASSERT_TRUE(d.has_value());
    dir_ = *d;
  }
  void TearDown() override {
    ResetNetworkPolicyAnswers();
    std::filesystem::remove_all(dir_);
  }
  // A kubernetes runner of `server`, authenticated by `token` through a token file.
  config::Runner runner(const fake::FakeKubeServer& server, const std::string& token,
                        std::string strategy = "per_job", std::string ns = "") {
    // The file is named after its token, so runners with different tokens can exist side by side
    // in one test.
    std::string token_file = dir_ + "/token-" + token;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // anything reads it. The newline is not part of the token: "limited\n" has to authenticate as
    // "limited".
    std::ofstream(token_file) << token << "\n";
    // Each call makes its own settings object, so a test can change one runner through the pointer
    // without touching another.
    auto k = std::make_shared<config::Kubernetes>();
    k->Host = server.URL();
    k->CAFile = server.CAFile();
    k->BearerTokenFile = token_file;
    k->NamespaceStrategy = std::move(strategy);
    k->Namespace = std::move(ns);
    // The default settings have policies enabled and required; the tests that want otherwise clear
    // one of the two flags.
    k->NetworkPolicy = config::KubernetesNetworkPolicy{};
    config::Runner r;
    r.Name = "r";
    r.Executor = "kubernetes";
    r.Kubernetes = k;
    return r;
  }
  // Counts by path alone. An access review that asks about networkpolicies names them in its body,
  // not in its path, so it is not counted here.
  static size_t policyRequests(const fake::FakeKubeServer& s) {
    size_t n = 0;
    for (const auto& r : s.Requests()) n += r.path.find("/networkpolicies") != std::string::npos;
    return n;
  }
  std::string dir_;
  rt::Scope scope_;
};

// The user lacks exactly two of the needed rights, and both must appear in a single message rather
// than one per attempt.
TEST_F(ClusterTest, AMissingRightRefusesTheRunnerNamingEveryOne) {
  fake::FakeKubeServer server;
  server.AddToken("limited", "runner");
  grantAllButNamespaces(server, "runner");
  PreflightResult got = Preflight(scope_, runner(server, "limited"));
  EXPECT_EQ(got.Err.Message(),
            "this runner may not create namespaces, delete namespaces in the cluster (Kubernetes "
            "v1.32.0): apply the role of services/runner/README.md");
  EXPECT_TRUE(got.Warnings.empty());
  // Namespaced rights are asked in "default"; the others for the whole cluster.
  size_t reviews = 0;
  for (const auto& r : server.Requests()) {
    if (r.path.find("selfsubjectaccessreviews") == std::string::npos) continue;
    ++reviews;
    // The review's body says what was asked. A cluster-wide question leaves the namespace field
    // out, which reads as "-" below.
    auto attrs = nlohmann::json::parse(r.body)["spec"]["resourceAttributes"];
    std::string resource = attrs["resource"];
    // Secrets appear on both sides: creating and deleting them is asked in "default", while
    // reading them is one of the excess rights and is asked for the whole cluster.
    bool cluster_wide = resource == "namespaces" || resource == "nodes" ||
                        resource == "clusterrolebindings" ||
                        (resource == "secrets" && attrs["verb"] == "get") ||
                        attrs.value("subresource", "") == "portforward";
    EXPECT_EQ(attrs.value("namespace", "-"), cluster_wide ? "-" : "default") << r.body;
  }
  // 14 needed rights (the 12 granted above plus create and delete namespaces) and the 4 excess
  // rights that the admin test sees in its warning: 14 + 4 = 18.
  EXPECT_EQ(reviews, 18u);
}

TEST_F(ClusterTest, AnAdminRunnerPassesWithWarnings) {
  fake::FakeKubeServer server;
  PreflightResult got = Preflight(scope_, runner(server, server.AdminToken()));
  EXPECT_FALSE(got.Err) << got.Err.Message();
  EXPECT_EQ(got.Warnings,
            (std::vector<std::string>{
                "this runner holds rights it never uses (delete nodes, create "
                "clusterrolebindings.rbac.authorization.k8s.io, get secrets, create "
                "pods/portforward): a job cannot reach the runner's token, but any bug that let "
                "it would then hand over the cluster",
                "network policies are created for every job; make sure this cluster's network "
                "plugin enforces them (the API cannot tell whether a controller does)"}));
  // The dry run left nothing behind.
  EXPECT_TRUE(server.Store().Snapshot("networkpolicies").empty());
}

TEST_F(ClusterTest, StartUpFailuresAreNamed) {
  fake::FakeKubeServer server;
  config::Runner shared = runner(server, server.AdminToken(), "shared", "ci");
  // The fake server starts without a namespace "ci", and a shared runner needs its namespace to
  // exist already.
  EXPECT_EQ(Preflight(scope_, shared).Err.Message(), "namespace ci: namespaces \"ci\" not found");

  config::Runner down = runner(server, server.AdminToken());
  down.Kubernetes->Host = "https://127.0.0.1:1";
  // Only the start is compared, since the rest is the connection's own error text.
  EXPECT_TRUE(Preflight(scope_, down)
                  .Err.Message()
                  .starts_with("the Kubernetes API server is not reachable: "));

  // A runner without Kubernetes settings has nothing to check and passes.
  config::Runner none;
  EXPECT_FALSE(Preflight(scope_, none).Err);

  // host wins over a kubeconfig, which is then not read at all.
  config::Runner both = runner(server, server.AdminToken());
  both.Kubernetes->KubeConfig = dir_ + "/no-such-kubeconfig";
  EXPECT_FALSE(Preflight(scope_, both).Err);
  config::Runner kubeconfig_only = both;
  // Copying a runner copies only the shared pointer. Without this clone, clearing the host would
  // clear it in `both` too.
  kubeconfig_only.Kubernetes = std::make_shared<config::Kubernetes>(*both.Kubernetes);
  kubeconfig_only.Kubernetes->Host.clear();
  EXPECT_EQ(Preflight(scope_, kubeconfig_only).Err.Message(),
            "kubernetes.kubeconfig " + dir_ + "/no-such-kubeconfig: open " + dir_ +
                "/no-such-kubeconfig: no such file or directory");
}

TEST_F(ClusterTest, AClusterWithoutNetworkPoliciesRefusesPerJobAndWarnsShared) {
  fake::FakeKubeServer server;
  // Only one POST fails. A second dry run would succeed, so the refusal still seen by the shared
  // runner below can come only from the kept answer.
  server.FailNext("POST", kPolicyPath, 404, 1);
  PreflightResult per_job = Preflight(scope_, runner(server, server.AdminToken()));
  EXPECT_EQ(per_job.Err.Message(),
            "network policies are required but cannot be created (this cluster does not serve "
            "networking.k8s.io/v1 NetworkPolicy): install a network plugin that implements them, "
            "or set kubernetes.network_policy.required = false to run without that containment");
  EXPECT_EQ(per_job.Warnings.size(), 1u);  // the excess rights of the admin token

  // The answer is kept for this API server: a shared runner of it only warns, without asking.
  auto admin = NewClient(*runner(server, server.AdminToken()).Kubernetes);
  ASSERT_TRUE(admin.has_value());
  // The shared runner needs "ci" to exist, or it would be refused for the namespace before its
  // policy warning could be seen.
  ASSERT_TRUE(admin->Client->Create(scope_, "",
                                    kube::Namespace{.Metadata = kube::ObjectMeta{.Name = "ci"}}));
  size_t before = policyRequests(server);
  PreflightResult shared = Preflight(scope_, runner(server, server.AdminToken(), "shared", "ci"));
  EXPECT_FALSE(shared.Err) << shared.Err.Message();
  // Only the last warning is compared, because the admin token's excess rights add one of their
  // own.
  EXPECT_EQ(shared.Warnings.back(),
            "network policies cannot be created (this cluster does not serve networking.k8s.io/v1 "
            "NetworkPolicy): job pods are not contained by one");
  EXPECT_EQ(policyRequests(server), before);

  // The kept answer is still "not supported" here, so these two runners pass because of their
  // settings: policies off, or wanted but not required.
  config::Runner off = runner(server, server.AdminToken());
  off.Kubernetes->NetworkPolicy->Enabled = false;
  EXPECT_FALSE(Preflight(scope_, off).Err);
  config::Runner optional = runner(server, server.AdminToken());
  optional.Kubernetes->NetworkPolicy->Required = false;
  EXPECT_FALSE(Preflight(scope_, optional).Err);
}

TEST_F(ClusterTest, TheNetworkPolicyAnswerIsKeptPerServer) {
  fake::FakeKubeServer a, b;
  // As only one POST fails on `b`, a repeated request there would turn its answer to supported.
  b.FailNext("POST", kPolicyPath, 404, 1);
  auto ca = NewClient(*runner(a, a.AdminToken()).Kubernetes);
  auto cb = NewClient(*runner(b, b.AdminToken()).Kubernetes);
  ASSERT_TRUE(ca.has_value() && cb.has_value());
  EXPECT_TRUE(CheckNetworkPolicies(scope_, *ca->Client, ca->Rest.Host, "").Supported);
  PolicySupport on_b = CheckNetworkPolicies(scope_, *cb->Client, cb->Rest.Host, "");
  EXPECT_FALSE(on_b.Supported);  // another cluster gets its own answer
  EXPECT_EQ(on_b.Why.Message(), "this cluster does not serve networking.k8s.io/v1 NetworkPolicy");
  // The second round is answered from what was kept: `a` stays supported and `b` unsupported, with
  // one policy request each.
  EXPECT_TRUE(CheckNetworkPolicies(scope_, *ca->Client, ca->Rest.Host, "").Supported);
  EXPECT_FALSE(CheckNetworkPolicies(scope_, *cb->Client, cb->Rest.Host, "").Supported);
  EXPECT_EQ(policyRequests(a), 1u);
  EXPECT_EQ(policyRequests(b), 1u);
}

TEST_F(ClusterTest, ACallCutShortByItsScopeIsNotKept) {
  fake::FakeKubeServer server;
  // The one delayed answer takes 1 s and the first caller waits 200 ms, so that call ends on its
  // deadline without learning anything about the cluster. Keeping it as "not supported" would
  // refuse later runners wrongly.
  server.Delay("POST", kPolicyPath, std::chrono::seconds(1), 1);
  auto c = NewClient(*runner(server, server.AdminToken()).Kubernetes);
  ASSERT_TRUE(c.has_value());
  rt::Scope short_scope = rt::Scope().WithTimeout(std::chrono::milliseconds(200));
  PolicySupport first = CheckNetworkPolicies(short_scope, *c->Client, c->Rest.Host, "");
  EXPECT_FALSE(first.Supported);
  EXPECT_TRUE(rt::Is(first.Why, rt::ErrDeadlineExceeded)) << first.Why.Message();
  // The delay is used up, so asking again under a scope without a deadline gets the real answer.
  PolicySupport second = CheckNetworkPolicies(scope_, *c->Client, c->Rest.Host, "");
  EXPECT_TRUE(second.Supported) << second.Why.Message();
}

// Eight threads ask about the same host at once. All must get "supported", yet only one dry run
// may reach the client, so the others have to wait for it rather than send their own.
TEST_F(ClusterTest, ConcurrentCallersShareOneAnswer) {
  testing::MemoryClient client;
  std::vector<std::thread> callers;
  std::atomic<int> yes = 0;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back(
        [&] { yes += CheckNetworkPolicies(scope_, client, "https://one", "").Supported; });
  }
  // The threads hold references to this test's locals, so they are joined before the results are
  // read.
  for (auto& t : callers) t.join();
  EXPECT_EQ(yes, 8);
  size_t dry_runs = 0;
  for (const std::string& call : client.Calls())
    dry_runs += call.find("NetworkPolicy") != std::string::npos;
  EXPECT_EQ(dry_runs, 1u);
}

TEST(AccessChecksTest, DescriptionsAndOrder) {
  EXPECT_EQ(describeCheck({"get", "", "pods", "log"}), "get pods/log");
  EXPECT_EQ(describeCheck({"create", "networking.k8s.io", "networkpolicies", ""}),
            "create networkpolicies.networking.k8s.io");
  EXPECT_EQ(neededChecks("shared").size(), 8u);
  auto per_job = neededChecks("per_job");
  // Six more than a shared runner, which neither creates nor deletes a namespace of its own per
  // job.
  ASSERT_EQ(per_job.size(), 14u);
  EXPECT_EQ(describeCheck(per_job[8]), "create namespaces");
  EXPECT_TRUE(per_job[8].clusterScope);
  EXPECT_FALSE(per_job[10].clusterScope);
  // 404 means the API is not served at all; 403 is a refusal by a cluster that may well serve it,
  // so it must not count as missing.
  EXPECT_TRUE(isNoMatch(kube::MakeStatusError({.Code = 404})));
  EXPECT_FALSE(isNoMatch(kube::MakeStatusError({.Code = 403})));
}

}  // namespace
}  // namespace brelmoth::executor::kubernetes
