/*
 * Feeds small pod specs to the translation functions and compares the resulting plans, errors and
 * registry logins with exact values. The pod helper supplies fixed metadata and the volumes
 * callback knows a single volume, so each test spells out only the spec it is about. Secrets are
 * built in memory with rt::Base64Encode, and no Engine or cluster is contacted.
 */
#include "internal/testing/kube/pod_translate.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/jsonrec/record_json.h"
#include "internal/rt/crypto.h"

namespace brelmoth::testing::kube {
namespace {

TEST(ParseQuantity, ReadsKubernetesQuantities) {
  // Covers binary, decimal and fractional suffixes as well as bare numbers; "100m" is 100 * 0.001
  // = 0.1.
  struct Case {
    const char* text;
    double value;
  } cases[] = {
      {"512Mi", 536870912.0}, {"1Gi", 1073741824.0}, {"1G", 1e9}, {"100m", 0.1}, {"2", 2.0},
      {"1.5", 1.5},           {"64k", 64000.0}};
  for (const Case& c : cases) {
    auto q = ParseQuantity(c.text);
    ASSERT_TRUE(q.has_value()) << c.text;
    EXPECT_DOUBLE_EQ(*q, c.value) << c.text;
  }
  // The first two have no number to read, while the last two have a number followed by text that
  // matches no suffix.
  for (const char* bad : {"", "Mi", "1X", "1 Gi"}) EXPECT_FALSE(ParseQuantity(bad)) << bad;
}

// The fixed name, namespace and uid are what appear as "p_n(u)" in the expected error messages.
Json pod(const std::string& spec) {
  return Json::parse(R"({"metadata":{"name":"p","namespace":"n","uid":"u"},"spec":)" + spec + "}");
}

// Any name but "builds" is unknown, which is how a test provokes the unsupported volume error.
auto volumes = [](const std::string& v) -> std::optional<std::string> {
  if (v == "builds") return "fk-u-builds";
  return std::nullopt;
};

// The container overrides only the pod's user, so the expected "1500:1001" takes its group from
// the pod. Variable B has an empty valueFrom and must not show up in Env.
TEST(PlanContainer, CarriesTheSecurityContextAndLimits) {
  Json p = pod(R"({"securityContext":{"runAsUser":1000,"runAsGroup":1001,"fsGroup":2000,
                                      "supplementalGroups":[3000]},
                   "containers":[{"name":"build","image":"job","command":["sh"],
                     "env":[{"name":"A","value":"1"},{"name":"B","valueFrom":{}}],
                     "workingDir":"/builds",
                     "securityContext":{"runAsUser":1500,"readOnlyRootFilesystem":true,
                       "allowPrivilegeEscalation":false,"capabilities":{"drop":["ALL"],"add":["CHOWN"]}},
                     "resources":{"limits":{"memory":"256Mi","cpu":"500m"}},
                     "volumeMounts":[{"name":"builds","mountPath":"/builds","readOnly":true}]}]})");
  ContainerPlan plan = PlanContainer(p, p["spec"]["containers"][0], "sandbox1", volumes);
  EXPECT_FALSE(plan.config_error);
  // Comparing the serialized text checks the unset fields too: Privileged, for one, must be absent
  // from the host settings rather than written as false.
  auto config = jsonrec::Write(plan.config).dump();
  auto host = jsonrec::Write(plan.host).dump();
  EXPECT_EQ(config,
            R"({"User":"1500:1001","Tty":false,"OpenStdin":false,"StdinOnce":false,"Env":["A=1"],)"
            R"("Cmd":[],"Image":"job","WorkingDir":"/builds","Entrypoint":["sh"]})");
  EXPECT_EQ(
      host,
      R"({"Memory":268435456,"NanoCpus":500000000,"NetworkMode":"container:sandbox1",)"
      R"("CapAdd":["CHOWN"],"CapDrop":["ALL"],"ReadonlyRootfs":true,"GroupAdd":["2000","3000"],)"
      R"("SecurityOpt":["no-new-privileges"],)"
      R"("Mounts":[{"Type":"volume","Source":"fk-u-builds","Target":"/builds","ReadOnly":true}]})");
}

// The cases are a non-root rule with no user given, the same rule with user 0, and a mount of a
// volume the callback does not know. The whole message is compared, including the pod and
// container it names.
TEST(PlanContainer, RefusesWhatTheKubeletWouldRefuse) {
  struct Case {
    std::string spec;
    std::string error;
  } cases[] = {
      {R"({"securityContext":{"runAsNonRoot":true},"containers":[{"name":"c","image":"i"}]})",
       "container has runAsNonRoot and image will run as root (pod: \"p_n(u)\", container: c)"},
      {R"({"containers":[{"name":"c","image":"i","securityContext":{"runAsNonRoot":true,"runAsUser":0}}]})",
       "container's runAsUser breaks non-root policy (pod: \"p_n(u)\", container: c)"},
      {R"({"containers":[{"name":"c","image":"i","volumeMounts":[{"name":"secret","mountPath":"/s"}]}]})",
       "the volume secret is not supported by the test bed (pod: \"p_n(u)\", container: c)"},
  };
  for (const Case& c : cases) {
    Json p = pod(c.spec);
    ContainerPlan plan = PlanContainer(p, p["spec"]["containers"][0], "s", volumes);
    EXPECT_EQ(plan.config_error.value_or(""), c.error) << c.spec;
  }
}

TEST(PlanContainer, TakesEnvironmentValuesFromSecretKeys) {
  Json p = pod(R"({"containers":[{"name":"c","image":"i","env":[{"name":"A","value":"1"},
      {"name":"PW","valueFrom":{"secretKeyRef":{"name":"env","key":"c.PW"}}},
      {"name":"OPT","valueFrom":{"secretKeyRef":{"name":"env","key":"none","optional":true}}}]}]})");
  // The secret lacks the key "none", so OPT is dropped without an error because its reference is
  // marked optional.
  const Json env = {{"data", {{"c.PW", rt::Base64Encode("pass word")}}}};
  auto lookup = [&](const std::string& name) -> std::optional<Json> {
    return name == "env" ? std::optional<Json>(env) : std::nullopt;
  };
  ContainerPlan plan = PlanContainer(p, p["spec"]["containers"][0], "s", volumes, lookup);
  EXPECT_FALSE(plan.config_error) << *plan.config_error;
  EXPECT_EQ(plan.config.Env.value, (std::vector<std::string>{"A=1", "PW=pass word"}));

  // Entry 1 is PW, whose reference is not optional, so a key the secret lacks now becomes an
  // error. The key stays wrong in the next step, yet the message changes, because the secret is
  // looked up before its key.
  p["spec"]["containers"][0]["env"][1]["valueFrom"]["secretKeyRef"]["key"] = "other";
  plan = PlanContainer(p, p["spec"]["containers"][0], "s", volumes, lookup);
  EXPECT_EQ(plan.config_error.value_or(""), "couldn't find key other in Secret n/env");
  p["spec"]["containers"][0]["env"][1]["valueFrom"]["secretKeyRef"]["name"] = "gone";
  plan = PlanContainer(p, p["spec"]["containers"][0], "s", volumes, lookup);
  EXPECT_EQ(plan.config_error.value_or(""), "secret \"gone\" not found");
}

TEST(RegistryAuthFor, PicksTheSecretOfTheImagesRegistry) {
  auto secret = [](const std::string& config) {
    return Json{{"type", "kubernetes.io/dockerconfigjson"},
                {"data", {{".dockerconfigjson", rt::Base64Encode(config)}}}};
  };
  // One login is stored as separate fields under a full URL, the other as a combined field under a
  // bare host and port. Its password contains a colon, to show that only the first colon splits
  // the pair.
  std::vector<Json> secrets = {
      secret(R"({"auths":{"https://index.docker.io/v1/":{"username":"hub","password":"p1"}}})"),
      secret(R"({"auths":{"127.0.0.1:5000":{"auth":")" + rt::Base64Encode("me:p:2") + R"("}}})")};
  // Undoes the URL-safe alphabet before decoding. Padded base64 has a length divisible by four,
  // which the size check relies on.
  auto decoded = [](std::string v) {
    EXPECT_EQ(v.size() % 4, 0u) << "the Engine wants the padding";
    std::ranges::replace(v, '-', '+');
    std::ranges::replace(v, '_', '/');
    return Json::parse(*rt::Base64Decode(v));
  };
  EXPECT_EQ(decoded(RegistryAuthFor("127.0.0.1:5000/job:1", secrets)),
            Json::parse(R"({"username":"me","password":"p:2","serveraddress":"127.0.0.1:5000"})"));
  // An image without a host belongs to docker.io, and the index.docker.io key is reduced to that
  // same name, so the two meet.
  EXPECT_EQ(decoded(RegistryAuthFor("alpine:3", secrets))["username"], "hub");
  // No secret names quay.io, and the other registries' logins must not be handed out in its place.
  EXPECT_EQ(RegistryAuthFor("quay.io/x/y", secrets), "");
}

}  // namespace
}  // namespace brelmoth::testing::kube
