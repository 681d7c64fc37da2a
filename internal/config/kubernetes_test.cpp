/*
 * Runs the section check on small records and compares the problem texts it returns, then reads
 * the same record to see what the check filled in. Problem lists are compared whole and in order,
 * so a reworded message or a reordered step of the check fails here; one JSON parse error is
 * matched by its start alone. Tests that look at completed values keep their own record, while the
 * others go through a helper that returns just the problems. Warnings come from a second call made
 * after the check, since they read the completed record. The toleration parser is tested directly,
 * and so is the method that collects its results from a record.
 */
#include "internal/config/kubernetes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/config/sections.h"

namespace brelmoth::config {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The problems of a section with `edit` applied to an otherwise valid one.
template <typename Edit>
std::vector<std::string> problemsWith(Edit edit) {
  // The record is local, so whatever the check fills in is lost here; a test that needs the
  // completed values must call validateKubernetes on its own record. The image is not what makes
  // the section pass: tests further down leave it out and still get no problem.
  Kubernetes k;
  k.DefaultImage = "alpine";
  edit(k);
  return validateKubernetes(k, "/etc/runner");
}

// Pins the default texts and values that an almost empty section ends up with. A changed default
// has to be changed here too.
TEST(KubernetesCheckTest, DefaultsOfAMinimalSection) {
  Kubernetes k;
  k.DefaultImage = "alpine";
  EXPECT_THAT(validateKubernetes(k, "/etc/runner"), IsEmpty());
  // The strategy was left empty, and the check writes the default into the field itself. Code that
  // reads the field after the check therefore sees "per_job" and not an empty text.
  EXPECT_EQ(k.NamespaceStrategy, "per_job");
  EXPECT_EQ(k.NamespacePrefix, "vorlank-job-");
  EXPECT_EQ(k.HelperImage, "alpine:3.24");
  EXPECT_THAT(k.PullPolicy, ElementsAre("if-not-present"));
  EXPECT_EQ(k.Build.CPURequest, "500m");
  EXPECT_EQ(k.Build.CPULimit, "1");
  EXPECT_EQ(k.Build.MemoryRequest, "512Mi");
  EXPECT_EQ(k.Build.MemoryLimit, "2Gi");
  EXPECT_EQ(k.Build.EphemeralStorageRequest, "1Gi");
  EXPECT_EQ(k.Build.EphemeralStorageLimit, "10Gi");
  EXPECT_EQ(k.Helper.CPULimit, "500m");
  EXPECT_EQ(k.Service.MemoryLimit, "1Gi");
  EXPECT_EQ(k.Service.EphemeralStorageRequest, "512Mi");
  EXPECT_EQ(k.Prepare.CPURequest, "50m");
  EXPECT_EQ(k.Prepare.EphemeralStorageLimit, "1Gi");
  EXPECT_EQ(k.PollInterval.Value, seconds(3));
  EXPECT_EQ(k.PollTimeout.Value, seconds(180));
  EXPECT_EQ(k.NodeLostTimeout.Value, seconds(300));
  EXPECT_EQ(k.CleanupInterval.Value, seconds(300));
  EXPECT_EQ(k.CleanupGracePeriod.Value, seconds(30));
  EXPECT_EQ(k.TerminateGracePeriod.Value, seconds(30));
  // A record that no check has seen yet starts with the same defaults.
  const Kubernetes fresh;
  // Equality of a duration setting covers Text as well as Value. This also shows that the check
  // leaves Text empty when it falls back to a default, so a written entry does not claim that the
  // file gave one.
  EXPECT_EQ(std::tie(fresh.PollInterval, fresh.PollTimeout, fresh.NodeLostTimeout,
                     fresh.CleanupInterval, fresh.CleanupGracePeriod, fresh.TerminateGracePeriod),
            std::tie(k.PollInterval, k.PollTimeout, k.NodeLostTimeout, k.CleanupInterval,
                     k.CleanupGracePeriod, k.TerminateGracePeriod));
  // The check creates both sub-records when the section has none. The assertion stops the test
  // before the lines below dereference them.
  ASSERT_TRUE(k.NetworkPolicy && k.Cache);
  EXPECT_TRUE(k.NetworkPolicy->EnabledValue());
  EXPECT_TRUE(k.NetworkPolicy->RequiredValue(k.NamespaceStrategy));
  EXPECT_THAT(k.NetworkPolicy->Ports(), ElementsAre(80, 443));
  EXPECT_EQ(k.Cache->ModeValue(), "object_store");
  // The cache mode differs from the namespace strategy: the field stays empty after the check, and
  // the default comes from ModeValue. Code that compares Mode directly would miss the default
  // case.
  EXPECT_EQ(k.Cache->Mode, "");
  EXPECT_EQ(k.ServicesLimitValue(), -1);
  EXPECT_EQ(k.WaitForServicesSeconds(), 30);
  EXPECT_EQ(k.LogReconnectAttemptsValue(), 5);
  // One warning is expected because the strategy is per_job, the network policy is enabled and no
  // user is set; the empty image list is all that remains to warn about.
  EXPECT_THAT(kubernetesWarnings(k),
              ElementsAre("kubernetes.allowed_images is empty: jobs may run any image. Set it "
                          "when the image set is known"));
}

// An empty strategy counts as per_job before the other namespace fields are judged, which is why a
// service account with no strategy is refused with the per_job text.
TEST(KubernetesCheckTest, NamespaceRules) {
  struct Case {
    std::string strategy, ns, prefix, account;
    std::vector<std::string> want;
  };
  const std::string shared_required =
      "kubernetes.namespace is required with namespace_strategy = \"shared\"";
  auto bad_prefix = [](const std::string& p) {
    return "kubernetes.namespace_prefix \"" + p +
           "\" must be lower-case letters, digits and dashes (at most 40 characters)";
  };
  // Limits are tested on both sides: a namespace of 63 characters passes and 64 fails, a prefix of
  // 40 passes and 41 fails. A prefix may end in one dash, as "ci-" does, but "a--" and a lone "-"
  // are refused although they hold nothing but allowed characters. A service account name may
  // contain a dot, as "builder.v1" does.
  const Case cases[] = {
      {"shared", "", "", "", {shared_required}},
      {"shared", std::string(63, 'a'), "", "", {}},
      {"shared",
       std::string(64, 'a'),
       "",
       "",
       {"kubernetes.namespace \"" + std::string(64, 'a') + "\" is not a valid namespace name"}},
      {"shared", "ci", "", "builder.v1", {}},
      {"per_job",
       "ci",
       "",
       "",
       {"kubernetes.namespace is only used with namespace_strategy = \"shared\""}},
      {"",
       "",
       "",
       "sa",
       {"kubernetes.service_account applies only to namespace_strategy = \"shared\": with per_job "
        "the runner creates a tokenless service account in each job's own namespace"}},
      {"", "", "ci-", "", {}},
      {"", "", std::string(40, 'a'), "", {}},
      {"", "", "CI-", "", {bad_prefix("CI-")}},
      {"", "", "-", "", {bad_prefix("-")}},
      {"", "", "a--", "", {bad_prefix("a--")}},
      {"", "", std::string(41, 'a'), "", {bad_prefix(std::string(41, 'a'))}},
      {"pool", "", "", "", {"kubernetes.namespace_strategy must be per_job or shared"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(problemsWith([&](Kubernetes& k) {
                k.NamespaceStrategy = c.strategy;
                k.Namespace = c.ns;
                k.NamespacePrefix = c.prefix;
                k.ServiceAccount = c.account;
              }),
              c.want)
        << c.strategy << " " << c.ns << " " << c.prefix;
  }
}

// Good and bad entries are mixed so that a list check must name the bad ones and pass over the
// rest. The expected order is that of the check, not of the assignments: the quantities are set
// before services_limit but reported after it.
TEST(KubernetesCheckTest, NamesUsersAndQuantities) {
  EXPECT_THAT(problemsWith([](Kubernetes& k) {
                k.ImagePullSecrets = {"a.b.c", "a..b", "Reg"};
                // The entry must be digits from end to end: "1000" passes, while "1000 " is
                // refused for its trailing space rather than trimmed.
                k.AllowedUsers = {"1000", "999", "root", "1000 ", ""};
                // Decimal and binary suffixes are both quantities, so "4G" here and "4Gi" below
                // bring no problem. "8 Gi" fails because of the space inside it.
                k.Build.MemoryLimit = "4G";
                k.Helper.MemoryLimit = "4Gi";
                k.Service.CPURequest = "four";
                k.MaxMemoryLimit = "8 Gi";
                // Both numbers lie one step outside their range: -1 is the lowest services limit
                // and 100 the highest number of reconnect attempts.
                k.ServicesLimit = -2;
                k.LogReconnectAttempts = 101;
              }),
              ElementsAre("kubernetes.image_pull_secrets \"a..b\" is not a valid secret name",
                          "kubernetes.image_pull_secrets \"Reg\" is not a valid secret name",
                          "kubernetes.allowed_users entry \"root\" must be a numeric user ID",
                          "kubernetes.allowed_users entry \"1000 \" must be a numeric user ID",
                          "kubernetes.allowed_users entry \"\" must be a numeric user ID",
                          "kubernetes.services_limit must be -1 (unlimited) or more",
                          "kubernetes.log_reconnect_attempts must be between 0 and 100",
                          "kubernetes.service.cpu_request \"four\" is not a quantity (for example "
                          "500m or 2Gi)",
                          "kubernetes.max_memory_limit \"8 Gi\" is not a quantity (for example 4 "
                          "or 8Gi)"));
}

// Requests are compared with limits after the defaults are filled in, so setting one side alone
// can clash with the default of the other.
TEST(KubernetesCheckTest, RequestsAboveTheirLimitsAreRefused) {
  struct Case {
    Resources build;
    Resources helper;
    std::vector<std::string> problems;
  };
  // Fields not named in a case stay empty and take their defaults. "1000m" equals the default CPU
  // limit "1", and an equal request is allowed. "1G" is 1,000,000,000 bytes and fits under "1Gi",
  // which is 1,073,741,824; "1100M" is 1,100,000,000 and does not. With a memory limit of "256Mi"
  // the default request "512Mi" is too large, and the message quotes that default although the
  // case never set it.
  const Case cases[] = {
      {{}, {}, {}},
      // Compared as quantities, not as texts.
      {{.CPURequest = "1000m", .MemoryRequest = "1Gi", .MemoryLimit = "1024Mi"}, {}, {}},
      {{.MemoryRequest = "1G", .MemoryLimit = "1Gi"}, {}, {}},
      {{.CPURequest = "2"},
       {},
       {"kubernetes.build.cpu_request \"2\" is more than kubernetes.build.cpu_limit \"1\""}},
      // A limit below the default request is refused as well.
      {{.MemoryLimit = "256Mi"},
       {.CPURequest = "1", .CPULimit = "0.5"},
       {"kubernetes.build.memory_request \"512Mi\" is more than kubernetes.build.memory_limit "
        "\"256Mi\"",
        "kubernetes.helper.cpu_request \"1\" is more than kubernetes.helper.cpu_limit \"0.5\""}},
      {{.EphemeralStorageRequest = "1100M", .EphemeralStorageLimit = "1Gi"},
       {},
       {"kubernetes.build.ephemeral_storage_request \"1100M\" is more than "
        "kubernetes.build.ephemeral_storage_limit \"1Gi\""}},
      // A value that is no quantity is named once, as such.
      {{.CPURequest = "lots"},
       {},
       {"kubernetes.build.cpu_request \"lots\" is not a quantity (for example 500m or 2Gi)"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(problemsWith([&](Kubernetes& k) {
                k.Build = c.build;
                k.Helper = c.helper;
              }),
              c.problems)
        << c.build.CPURequest << " " << c.build.MemoryLimit;
  }
}

// Each list holds a good entry beside the bad one, apart from the single overwrite pattern. Pod
// labels sit in a sorted map, so their problems come in key order: "brelmoth.com/managed-by"
// before "x".
TEST(KubernetesCheckTest, LabelsPatternsAndTolerations) {
  EXPECT_THAT(problemsWith([](Kubernetes& k) {
                k.AllowedImages = {"registry.example/**", "{x"};
                k.NodeSelector = {{"kubernetes.io/os", "linux"}, {"bad key", "v"}};
                k.PodLabels = {{"team", "ci"}, {"brelmoth.com/managed-by", "me"}, {"x", "-v"}};
                k.NodeSelectorOverwriteAllowed = "{";
                // The second entry fails in ParseToleration, whose message appears here behind the
                // field name and the quoted entry. Changing that message changes this expectation
                // and the one in the parser test.
                k.Tolerations = {"dedicated=gpu:NoSchedule", "a:Never"};
              }),
              ElementsAre("kubernetes.allowed_images or allowed_services pattern \"{x\" is invalid",
                          "kubernetes.node_selector \"bad key\" = \"v\" is not a valid label",
                          "kubernetes.pod_labels \"brelmoth.com/managed-by\" uses the "
                          "brelmoth.com/ prefix, which the runner owns",
                          "kubernetes.pod_labels \"x\" = \"-v\" is not a valid label",
                          "kubernetes.node_selector_overwrite_allowed or "
                          "tolerations_overwrite_allowed pattern \"{\" is invalid",
                          "kubernetes.tolerations \"a:Never\": effect must be NoSchedule, "
                          "PreferNoSchedule or NoExecute"));
}

// Covers the two JSON texts of the section. An empty text means that the key is not set and brings
// no problem.
TEST(KubernetesCheckTest, JsonFields) {
  const std::string forbidden_tail =
      ": those fields are what keeps an untrusted job inside its container";
  struct Case {
    std::string affinity, patch;
    std::vector<std::string> want;
  };
  // Forbidden fields are found at depth, such as hostPath inside a volume or envFrom inside a
  // container. Presence is enough, since an empty object or array is refused too. All names go
  // into one message, sorted and without repeats: the two hostPath entries below give one mention.
  // A patch whose top level is an array is refused for its type alone, with no second problem for
  // the hostPath in it.
  const Case cases[] = {
      {"{\"nodeAffinity\": {}}", "{\"containers\": [{\"name\": \"build\"}]}", {}},
      {"",
       "{\"volumes\": [{\"name\": \"v\", \"hostPath\": {\"path\": \"/\"}}]}",
       {"kubernetes.pod_spec_patch may not set hostPath" + forbidden_tail}},
      {"",
       "{\"hostNetwork\": true, \"volumes\": [{\"hostPath\": {}}, {\"hostPath\": {}}], "
       "\"containers\": [{\"envFrom\": []}]}",
       {"kubernetes.pod_spec_patch may not set envFrom, hostNetwork, hostPath" + forbidden_tail}},
      {"",
       "[{\"hostPath\": {}}]",
       {"kubernetes.pod_spec_patch must be a JSON object: expected a JSON object, not array"}},
      {"[]",
       "",
       {"kubernetes.affinity must be a JSON object of the Kubernetes Affinity type: expected a "
        "JSON object, not array"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(problemsWith([&](Kubernetes& k) {
                k.Affinity.Text = c.affinity;
                k.PodSpecPatch = c.patch;
              }),
              c.want)
        << c.affinity << c.patch;
  }
  // Text that is not JSON at all. The wording after "parse error" is left open, so the size is
  // asserted first and then just the start of the message is compared.
  auto broken = problemsWith([](Kubernetes& k) { k.Affinity.Text = "{"; });
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_THAT(broken[0], ::testing::StartsWith("kubernetes.affinity must be a JSON object of the "
                                               "Kubernetes Affinity type: parse error"));
}

// A mistyped field is refused and not converted: the text "10" is no weight and the number 7 is no
// label value. The message gives the path from the top of the affinity, with list positions
// counted from 0.
TEST(KubernetesCheckTest, TheAffinityIsDecodedOnceAndAMistypedFieldIsNamed) {
  const std::string prefix =
      "kubernetes.affinity must be a JSON object of the Kubernetes Affinity type: ";
  const struct {
    const char* affinity;
    const char* error;
  } cases[] = {
      {R"({"nodeAffinity": []})", "nodeAffinity: expected an object"},
      {R"({"nodeAffinity": {"requiredDuringSchedulingIgnoredDuringExecution": {
           "nodeSelectorTerms": [{"matchExpressions": [{"key": "zone", "values": "a"}]}]}}})",
       "nodeAffinity.requiredDuringSchedulingIgnoredDuringExecution.nodeSelectorTerms[0]."
       "matchExpressions[0].values: expected an array"},
      {R"({"nodeAffinity": {"preferredDuringSchedulingIgnoredDuringExecution": [
           {"weight": "10", "preference": {}}]}})",
       "nodeAffinity.preferredDuringSchedulingIgnoredDuringExecution[0].weight: expected an "
       "integer"},
      {R"({"podAffinity": {"requiredDuringSchedulingIgnoredDuringExecution": [
           {"topologyKey": 1}]}})",
       "podAffinity.requiredDuringSchedulingIgnoredDuringExecution[0].topologyKey: expected a "
       "string"},
      {R"({"podAntiAffinity": {"preferredDuringSchedulingIgnoredDuringExecution": [
           {"weight": 1, "podAffinityTerm": {"labelSelector": {"matchLabels": {"app": 7}}}}]}})",
       "podAntiAffinity.preferredDuringSchedulingIgnoredDuringExecution[0].podAffinityTerm."
       "labelSelector.matchLabels.app: expected a string"},
      {R"({"podAffinity": {"requiredDuringSchedulingIgnoredDuringExecution": [
           {"topologyKey": "zone", "namespaces": "ci"}]}})",
       "podAffinity.requiredDuringSchedulingIgnoredDuringExecution[0].namespaces: expected an "
       "array"},
  };
  for (const auto& c : cases) {
    Kubernetes k;
    k.Affinity.Text = c.affinity;
    EXPECT_THAT(validateKubernetes(k, "/x"), ElementsAre(prefix + c.error)) << c.affinity;
    // A failed decode leaves the value empty, so no half-read affinity stays in the record.
    EXPECT_FALSE(k.Affinity.Value);
  }

  Kubernetes k;
  // A top-level key the record has no field for is not an error. It is kept as JSON in Others,
  // written without the spaces of the input, as the last expectation of this test shows.
  k.Affinity.Text = R"({"nodeAffinity": {"requiredDuringSchedulingIgnoredDuringExecution":
      {"nodeSelectorTerms": [{"matchExpressions": [{"key": "zone", "operator": "In",
      "values": ["a"]}]}]}}, "futureAffinity": {"x": 1}})";
  EXPECT_THAT(validateKubernetes(k, "/x"), IsEmpty());
  ASSERT_TRUE(k.Affinity.Value);
  const kube::SelectorRequirement& zone =
      k.Affinity.Value->NodeAffinity.value.Required.value.NodeSelectorTerms.value[0]
          .MatchExpressions.value[0];
  EXPECT_EQ(zone.Key.value, "zone");
  EXPECT_THAT(zone.Values.value, ElementsAre("a"));
  EXPECT_EQ(k.Affinity.Value->Others.json, R"({"futureAffinity":{"x":1}})");
}

// Takes rules that join two fields, such as a root user with run_as_non_root, together with plain
// range and format checks.
TEST(KubernetesCheckTest, UsersPoliciesAndCache) {
  EXPECT_THAT(problemsWith([](Kubernetes& k) {
                k.RunAsUser = 0;
                k.RunAsNonRoot = true;
                // An address without a prefix length is not accepted as a CIDR. Ports 0 and 70000
                // fall on either side of the valid range of 1 to 65535.
                k.NetworkPolicy = KubernetesNetworkPolicy{
                    .AllowedCIDRs = {"10.0.0.0/8", "10.0.0.1"}, .AllowedPorts = {0, 443, 70000}};
                // The strategy is left empty here, so the default per_job applies and the volume
                // mode is refused. The shared section further down accepts the same mode.
                k.Cache = KubernetesCache{.Mode = "volume"};
              }),
              ElementsAre("kubernetes.run_as_non_root is set together with run_as_user = 0",
                          "kubernetes.network_policy.allowed_cidrs \"10.0.0.1\" must be a CIDR "
                          "(for example 10.0.0.0/8)",
                          "kubernetes.network_policy.allowed_ports 0 is not a TCP port",
                          "kubernetes.network_policy.allowed_ports 70000 is not a TCP port",
                          "kubernetes.cache.mode = \"volume\" needs namespace_strategy = "
                          "\"shared\": a per-job namespace takes its volumes with it when the job "
                          "ends, so the cache would never survive a job"));
  EXPECT_THAT(problemsWith([](Kubernetes& k) { k.RunAsUser = -1; }),
              ElementsAre("kubernetes.run_as_user must not be negative"));
  EXPECT_THAT(problemsWith([](Kubernetes& k) { k.Cache = KubernetesCache{.Mode = "disk"}; }),
              ElementsAre("kubernetes.cache.mode must be object_store or volume"));
  EXPECT_THAT(problemsWith([](Kubernetes& k) {
                k.NamespaceStrategy = "shared";
                k.Namespace = "ci";
                k.Cache = KubernetesCache{.Size = "ten", .AccessMode = "Any"};
                k.Cache->Mode = "volume";
              }),
              ElementsAre("kubernetes.cache.size \"ten\" is not a quantity (for example 10Gi)",
                          "kubernetes.cache.access_mode must be ReadWriteOnce, ReadWriteMany or "
                          "ReadOnlyMany"));

  // A section that passes the check but still earns warnings. User 0 is allowed here because
  // run_as_non_root is not set, and the image list is filled so that the warning about an empty
  // list stays away.
  Kubernetes k;
  k.NamespaceStrategy = "shared";
  k.Namespace = "ci";
  k.Cache = KubernetesCache{.Mode = "volume"};
  k.RunAsUser = 0;
  k.NetworkPolicy = KubernetesNetworkPolicy{.Enabled = false};
  k.AllowedImages = {"alpine"};
  EXPECT_THAT(validateKubernetes(k, "/x"), IsEmpty());
  // For the volume mode the check fills in the size and the access mode in the record itself.
  EXPECT_EQ(k.Cache->Size, "10Gi");
  EXPECT_EQ(k.Cache->AccessMode, "ReadWriteOnce");
  // Required is unset, so the answer follows from the strategy: false for "shared", where the
  // minimal section above gives true for "per_job".
  EXPECT_FALSE(k.NetworkPolicy->RequiredValue(k.NamespaceStrategy));
  EXPECT_THAT(
      kubernetesWarnings(k),
      ElementsAre("kubernetes.namespace_strategy = \"shared\": jobs are separated by their pod's "
                  "security context and network policy, not by a namespace",
                  "kubernetes.network_policy.enabled = false: job pods may reach the cluster "
                  "network and the cloud metadata service",
                  "kubernetes.run_as_user = 0: job containers run as root inside their container"));
}

// Problems do not stop the check: paths are still completed and the good durations parsed while
// others are refused.
TEST(KubernetesCheckTest, PathsAndDurations) {
  Kubernetes k;
  k.KubeConfig = "kube/config";
  k.CAFile = "/abs/ca.pem";
  k.BearerTokenFile = "token";
  k.Host = "https://k8s.example";
  // The texts try different outcomes: "50ms" parses but is under the minimum of 100ms, "5" has no
  // unit and is no duration, "0" is accepted without one, and "-1s" parses but is under its
  // minimum of 0s.
  k.PollInterval.Text = "50ms";
  k.PollTimeout.Text = "5";
  k.NodeLostTimeout.Text = "90s";
  k.CleanupInterval.Text = "1m30s";
  k.CleanupGracePeriod.Text = "0";
  k.TerminateGracePeriod.Text = "-1s";
  EXPECT_THAT(validateKubernetes(k, "/etc/runner"),
              ElementsAre("set kubernetes.host or kubernetes.kubeconfig, not both",
                          "kubernetes.poll_interval must be at least 100ms",
                          "kubernetes.poll_timeout \"5\" is not a duration (for example 30s or 5m)",
                          "kubernetes.terminate_grace_period must be at least 0s"));
  // A relative path is joined to the directory passed to the check; an absolute one stays as it
  // is.
  EXPECT_EQ(k.KubeConfig, "/etc/runner/kube/config");
  EXPECT_EQ(k.CAFile, "/abs/ca.pem");
  EXPECT_EQ(k.BearerTokenFile, "/etc/runner/token");
  // A refused duration keeps its default: 3s here and not the 50ms of the text. The same holds for
  // the terminate grace period below, which stays at 30s.
  EXPECT_EQ(k.PollInterval.Value, seconds(3));
  EXPECT_EQ(k.NodeLostTimeout.Value, seconds(90));
  EXPECT_EQ(k.CleanupInterval.Value, seconds(90));
  EXPECT_EQ(k.CleanupGracePeriod.Value, seconds(0));
  EXPECT_EQ(k.TerminateGracePeriod.Value, seconds(30));
}

// The "=" decides the operator. Without it the result is Exists; with it the result is Equal, even
// when the value is empty as in "dedicated=:NoSchedule".
TEST(ParseTolerationTest, Forms) {
  struct Case {
    const char* text;
    ParsedToleration want;
    const char* error;
  };
  // A null error marks a text that must parse; otherwise the wanted record is not looked at. The
  // text is split at its first "=", so "a=b" is the refused value in the fifth case. An empty key
  // is accepted in ":NoExecute", where there is no "=", but refused in "=v".
  const Case cases[] = {
      {"dedicated=gpu:NoSchedule", {"dedicated", "Equal", "gpu", "NoSchedule"}, nullptr},
      {"dedicated", {"dedicated", "Exists", "", ""}, nullptr},
      {":NoExecute", {"", "Exists", "", "NoExecute"}, nullptr},
      {"dedicated=:NoSchedule", {"dedicated", "Equal", "", "NoSchedule"}, nullptr},
      {"example.com/gpu=a=b", {}, "value \"a=b\" is not a valid label value"},
      {"a:Never", {}, "effect must be NoSchedule, PreferNoSchedule or NoExecute"},
      {"", {}, "expected key[=value][:Effect]"},
      {"bad key", {}, "key \"bad key\" is not a valid label key"},
      {"=v", {}, "key \"\" is not a valid label key"},
      // Names the API server refuses: a name part over 63 characters, an empty prefix label.
      {"k=vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv",
       {},
       "value \"vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv\" is not a valid "
       "label value"},
      {"a..b/c", {}, "key \"a..b/c\" is not a valid label key"},
  };
  for (const auto& c : cases) {
    auto t = ParseToleration(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(t) << c.text << ": " << t.error().Message();
      EXPECT_EQ(*t, c.want) << c.text;
    } else {
      ASSERT_FALSE(t) << c.text;
      EXPECT_EQ(t.error().Message(), c.error) << c.text;
    }
  }
  Kubernetes k;
  // The record is read without running the check first. The entry that does not parse is dropped
  // without a report and the others keep their order, so it is the check that tells the user about
  // a bad entry.
  k.Tolerations = {"a", "b:Never", ":NoSchedule"};
  EXPECT_THAT(k.ParsedTolerations(), ElementsAre(ParsedToleration{"a", "Exists", "", ""},
                                                 ParsedToleration{"", "Exists", "", "NoSchedule"}));
}

}  // namespace
}  // namespace brelmoth::config
