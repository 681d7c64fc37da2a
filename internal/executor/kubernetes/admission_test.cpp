/*
 * Checks the admission rules by result and by exact error text, all on in-memory sections. The
 * refusal helpers reduce an rt::Error or an rt::Result to its message and check its reason on the
 * way, so one expected string, empty for success, covers both outcomes. The tables set only the
 * section fields that the rule under test reads. The vars helper keeps the given order, on which
 * the tests for duplicate and overriding variables depend.
 */
#include "internal/executor/kubernetes/admission.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/executor/errors.h"

namespace brelmoth::executor::kubernetes {
namespace {

// The text of a refusal, checked to be a configuration error; "" when there was none.
std::string refusal(const rt::Error& err) {
  if (!err) return "";
  // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. The
  // text is still returned, so the caller's comparison runs as well.
  EXPECT_EQ(ReasonOf(err), "runner_configuration_error") << err.Message();
  return err.Message();
}
// Passes the error on to the overload above, so a failed Result gets the same reason check as a
// plain Error.
template <typename T>
std::string refusal(const rt::Result<T>& r) {
  return r ? "" : refusal(r.error());
}

// Takes a vector of pairs and not a map, so that a test can repeat a key and fix the order.
vars::List vars(std::vector<std::pair<std::string, std::string>> kv) {
  vars::List list;
  for (auto& [k, v] : kv) list.Add(vars::Variable{.Key = k, .Value = v});
  return list;
}

TEST(AllowedByTest, Cases) {
  const std::vector<std::string> none;
  const std::vector<std::string> images = {"registry.local/**", "alpine:*"};
  // The pattern does not compile, so below it does not match even a text identical to itself.
  const std::vector<std::string> broken = {"[unclosed"};
  EXPECT_TRUE(allowedBy(none, "anything:1"));
  EXPECT_TRUE(allowedBy(images, "registry.local/team/app:1"));
  EXPECT_TRUE(allowedBy(images, "alpine:3"));
  EXPECT_FALSE(allowedBy(images, "ubuntu:22.04"));
  EXPECT_FALSE(allowedBy(broken, "[unclosed"));
}

// The rows go through the sources of a policy: the built-in default, the first configured entry,
// then an asked policy held against the allowed list or, without one, against the configured list.
// In the last row both lists are empty, which is why its message ends in an empty "(allowed: )".
TEST(PullPolicyForTest, Cases) {
  const struct {
    std::vector<std::string> pull_policy, allowed, asked;
    std::string want, error;
  } cases[] = {
      {{}, {}, {}, "IfNotPresent", ""},
      {{"always", "never"}, {}, {}, "Always", ""},
      {{"never"}, {}, {}, "Never", ""},
      {{"always"},
       {"if-not-present"},
       {"always"},
       "",
       R"(the pull policy "always" of the job is not allowed by this runner (allowed: if-not-present))"},
      {{"always", "never"}, {}, {"never"}, "Never", ""},
      {{"always"},
       {},
       {"always", "never"},
       "",
       R"(the pull policy "never" of the job is not allowed by this runner (allowed: always))"},
      {{}, {"if-not-present", "always"}, {"if-not-present"}, "IfNotPresent", ""},
      {{},
       {},
       {"always"},
       "",
       R"(the pull policy "always" of the job is not allowed by this runner (allowed: ))"},
  };
  for (const auto& c : cases) {
    config::Kubernetes kc;
    kc.PullPolicy = c.pull_policy;
    kc.AllowedPullPolicies = c.allowed;
    auto got = pullPolicyFor(kc, c.asked, "the job");
    EXPECT_EQ(refusal(got), c.error);
    // A failed EXPECT does not stop the test, so a refused result must not be dereferenced here.
    if (got) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ResolveUserTest, Cases) {
  const struct {
    std::optional<std::string> user;
    std::vector<std::string> allowed;
    std::optional<int64_t> run_as_user;
    // Empty both for a job that asks for no user and for a refusal; `error` tells the two apart.
    std::optional<int64_t> want;
    std::string error;
  } cases[] = {
      {std::nullopt, {}, std::nullopt, std::nullopt, ""},
      {"", {}, std::nullopt, std::nullopt, ""},
      {" 1000:1000 ", {}, std::nullopt, 1000, ""},
      {"root",
       {},
       std::nullopt,
       std::nullopt,
       R"(the job image asks to run as user "root"; on Kubernetes the user must be a numeric ID, because the cluster cannot resolve a name of the image)"},
      {"1000", {" 1000 ", "2000"}, std::nullopt, 1000, ""},
      {"01000",
       {"1000"},
       std::nullopt,
       std::nullopt,
       "the job image asks to run as user 1000, which this runner does not allow "
       "(kubernetes.allowed_users: 1000)"},
      {"0",
       {},
       1000,
       std::nullopt,
       "the job image asks to run as user 0, which this runner does not allow "
       "(kubernetes.run_as_user is 1000)"},
      {"1000", {}, 1000, 1000, ""},
  };
  for (const auto& c : cases) {
    config::Kubernetes kc;
    kc.AllowedUsers = c.allowed;
    kc.RunAsUser = c.run_as_user;
    auto got = resolveUser(kc, c.user, "the job image");
    // The rows have no names, so the asked user is printed to identify a failing one.
    EXPECT_EQ(refusal(got), c.error) << c.user.value_or("<none>");
    if (got) {
      // `*got` is itself an optional, so this also checks that "no user" comes back as nullopt and
      // not as ID 0.
      EXPECT_EQ(*got, c.want);
    }
  }
}

// All rows share ceilings of 8Gi memory and 2 CPUs and have none for ephemeral storage. The CPU
// request row shows a request held to the limit's ceiling. The blank storage value passes although
// that ceiling is missing, because it is skipped before the ceiling is looked at.
TEST(ApplyJobResourceOverridesTest, Cases) {
  const struct {
    std::vector<std::pair<std::string, std::string>> vars;
    std::string error;
  } cases[] = {
      {{{"VORLANK_KUBERNETES_MEMORY_LIMIT", "16Gi"}},
       "VORLANK_KUBERNETES_MEMORY_LIMIT asks for 16Gi, more than this runner's "
       "kubernetes.max_memory_limit of 8Gi"},
      {{{"VORLANK_KUBERNETES_EPHEMERAL_STORAGE_LIMIT", "1Gi"}},
       "VORLANK_KUBERNETES_EPHEMERAL_STORAGE_LIMIT asks for 1Gi, but this runner sets no "
       "kubernetes.max_ephemeral_storage_limit: ask the runner's administrator for a ceiling "
       "first"},
      {{{"VORLANK_KUBERNETES_CPU_LIMIT", "lots"}},
       R"(VORLANK_KUBERNETES_CPU_LIMIT = "lots" is not a quantity (for example 2 or 4Gi))"},
      {{{"VORLANK_KUBERNETES_CPU_REQUEST", "3"}},
       "VORLANK_KUBERNETES_CPU_REQUEST asks for 3, more than this runner's "
       "kubernetes.max_cpu_limit of 2"},
      {{{"VORLANK_KUBERNETES_EPHEMERAL_STORAGE_LIMIT", "   "}}, ""},
  };
  for (const auto& c : cases) {
    config::Kubernetes kc;
    kc.MaxMemoryLimit = "8Gi";
    kc.MaxCPULimit = "2";
    kc.Build.MemoryLimit = "1Gi";
    EXPECT_EQ(refusal(applyJobResourceOverrides(kc, vars(c.vars))), c.error);
    // No row may change the memory limit: the 1Gi set above would show a refused 16Gi that had
    // been written anyway.
    EXPECT_EQ(kc.Build.MemoryLimit, "1Gi");
  }
}

TEST(ApplyJobResourceOverridesTest, LastValueWinsAndOnlyTheCopyChanges) {
  config::Kubernetes runner;
  runner.MaxMemoryLimit = "8Gi";
  runner.MaxCPULimit = "2";
  config::Kubernetes kc = runner;
  // 16Gi alone would exceed the 8Gi ceiling, so success shows that only the last value is
  // examined. The memory request of 4Gi equals the new limit, the highest request that still
  // passes.
  ASSERT_FALSE(applyJobResourceOverrides(kc, vars({{"VORLANK_KUBERNETES_MEMORY_LIMIT", "16Gi"},
                                                   {"VORLANK_KUBERNETES_MEMORY_LIMIT", "4Gi"},
                                                   {"VORLANK_KUBERNETES_CPU_REQUEST", "500m"},
                                                   {"VORLANK_KUBERNETES_MEMORY_REQUEST", "4Gi"}})));
  EXPECT_EQ(kc.Build.MemoryLimit, "4Gi");
  EXPECT_EQ(kc.Build.CPURequest, "500m");
  EXPECT_EQ(kc.Build.MemoryRequest, "4Gi");
  EXPECT_EQ(runner.Build.MemoryLimit, "");
}

// Each row grants at most one permission. The value "pool" is paired with the pattern "*" so that
// it gets past the permission check and reaches the one for the missing "=".
TEST(SchedulingTest, Refusals) {
  const struct {
    std::string selector_allowed, tolerations_allowed;
    std::pair<std::string, std::string> var;
    std::string error;
  } cases[] = {
      {"",
       "",
       {"VORLANK_KUBERNETES_NODE_SELECTOR_ARCH", "kubernetes.io/arch=arm64"},
       "VORLANK_KUBERNETES_NODE_SELECTOR_ARCH cannot choose a node: this runner sets no "
       "kubernetes.node_selector_overwrite_allowed"},
      {"kubernetes.io/arch=*",
       "",
       {"VORLANK_KUBERNETES_NODE_SELECTOR_X", "pool=big"},
       R"(VORLANK_KUBERNETES_NODE_SELECTOR_X = "pool=big" is not allowed by kubernetes.node_selector_overwrite_allowed (kubernetes.io/arch=*))"},
      {"*",
       "",
       {"VORLANK_KUBERNETES_NODE_SELECTOR_X", "pool"},
       "VORLANK_KUBERNETES_NODE_SELECTOR_X must be key=value"},
      {"",
       "",
       {"VORLANK_KUBERNETES_TOLERATION_GPU", "gpu:NoSchedule"},
       "VORLANK_KUBERNETES_TOLERATION_GPU cannot add a toleration: this runner sets no "
       "kubernetes.tolerations_overwrite_allowed"},
      {"",
       "gpu*",
       {"VORLANK_KUBERNETES_TOLERATION_X", "spot:NoSchedule"},
       R"(VORLANK_KUBERNETES_TOLERATION_X = "spot:NoSchedule" is not allowed by kubernetes.tolerations_overwrite_allowed (gpu*))"},
  };
  for (const auto& c : cases) {
    config::Kubernetes kc;
    kc.NodeSelectorOverwriteAllowed = c.selector_allowed;
    kc.TolerationsOverwriteAllowed = c.tolerations_allowed;
    EXPECT_EQ(refusal(scheduling(kc, vars({c.var}))), c.error);
  }
}

// "pool" goes from small to big to huge while "disk" is left alone, so later variables win key by
// key. "=:bad:" passes the "*" pattern but yields no parsed toleration, hence two results from
// three texts.
TEST(SchedulingTest, VariablesInListOrder) {
  config::Kubernetes kc;
  kc.NodeSelector = {{"disk", "ssd"}, {"pool", "small"}};
  kc.Tolerations = {"dedicated=ci:NoSchedule"};
  kc.NodeSelectorOverwriteAllowed = "*";
  kc.TolerationsOverwriteAllowed = "*";
  auto got = scheduling(kc, vars({{"VORLANK_KUBERNETES_NODE_SELECTOR_A", "pool=big"},
                                  {"VORLANK_KUBERNETES_TOLERATION_B", "gpu=yes:NoExecute"},
                                  {"VORLANK_KUBERNETES_NODE_SELECTOR_C", "pool=huge"},
                                  {"VORLANK_KUBERNETES_TOLERATION_D", "=:bad:"}}));
  // ASSERT, because the lines below dereference the result.
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->NodeSelector);
  EXPECT_EQ(*got->NodeSelector,
            (std::map<std::string, std::string>{{"disk", "ssd"}, {"pool", "huge"}}));
  ASSERT_EQ(got->Tolerations.size(), 2u);
  EXPECT_EQ(got->Tolerations[0].Key, "dedicated");
  EXPECT_EQ(got->Tolerations[1].Key, "gpu");
  EXPECT_EQ(got->Tolerations[1].Effect, "NoExecute");
  // The merge must work on copies: the section passed in still has its own value.
  EXPECT_TRUE(kc.NodeSelector.at("pool") == "small");

  // With nothing to select on, the selector is absent and not an empty map.
  auto empty = scheduling(config::Kubernetes{}, vars({}));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->NodeSelector);
  EXPECT_TRUE(empty->Tolerations.empty());
}

}  // namespace
}  // namespace brelmoth::executor::kubernetes
