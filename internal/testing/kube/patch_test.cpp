/*
 * Checks both patchers against one sample pod. Each strategic patch in the table runs through
 * StrategicMergePatch and through kubectl's local patch, and the two documents must be equal, so
 * no expected result is written out by hand. A list item without its merge key has to be refused,
 * and the JSON merge patch is checked by direct assertions. The comparison needs a kubectl that
 * can be run and a writable temporary directory.
 */
#include "internal/testing/kube/patch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/rt/crypto.h"
#include "internal/testing/kube/test_client.h"

// A namespace of its own: the test program is a unity build, and other tests here give their
// helpers the same names.
namespace brelmoth::testing::kube::patch_test {
namespace {

using nlohmann::json;

// Holds lists of objects (containers, env, ports), lists of strings (args, finalizers) and a map
// (labels), so one original gives the patches below something to merge, replace or delete. With
// two containers, a patch that names one also shows what happens to the other and to the order.
const char* kPod = R"({"apiVersion":"v1","kind":"Pod",
  "metadata":{"name":"p","labels":{"a":"1","b":"2"},"finalizers":["x"],
              "ownerReferences":[{"apiVersion":"v1","kind":"Pod","name":"o","uid":"u1"}]},
  "spec":{"initContainers":[{"name":"prepare","image":"helper"}],
          "containers":[{"name":"build","image":"job","args":["a","b"],
                         "env":[{"name":"A","value":"1"},{"name":"B","value":"2"}],
                         "volumeMounts":[{"name":"v","mountPath":"/builds"}],
                         "ports":[{"containerPort":80}]},
                        {"name":"helper","image":"helper"}],
          "volumes":[{"name":"v","emptyDir":{}}],
          "imagePullSecrets":[{"name":"s1"}],
          "tolerations":[{"key":"k","operator":"Exists"}]}})";

// kubectl's own strategic merge, run offline: the reference this patcher must agree with.
json kubectlPatch(const json& original, const std::string& patch) {
  std::string file =
      (std::filesystem::temp_directory_path() / ("pod-" + rt::RandomHex(6).value() + ".json"))
          .string();
  // The stream is a temporary that closes at the end of this statement, so the text is written out
  // before kubectl opens the file.
  std::ofstream(file) << original.dump();
  KubectlRun run = Kubectl("/dev/null", {"patch", "--local", "--type", "strategic", "-o", "json",
                                         "-f", file, "-p", patch});
  std::filesystem::remove(file);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // With exceptions turned off, unreadable output becomes a discarded value, which fails the
  // caller's comparison instead of throwing.
  return json::parse(run.out, nullptr, false);
}

TEST(StrategicMergePatch, AgreesWithKubectl) {
  const char* patches[] = {
      R"({"metadata":{"labels":{"a":null,"c":"3"}}})",
      R"({"spec":{"containers":[{"name":"build","image":"job:2"}]}})",
      R"({"spec":{"containers":[{"name":"svc-0","image":"redis"}]}})",
      R"({"spec":{"containers":[{"name":"build","env":[{"name":"B","value":"x"},{"name":"C","value":"3"}]}]}})",
      R"({"spec":{"containers":[{"name":"build","args":["c"]}]}})",
      R"({"spec":{"containers":[{"name":"helper","$patch":"delete"}]}})",
      R"({"spec":{"containers":[{"name":"build","volumeMounts":[{"name":"v","mountPath":"/cache"}]}]}})",
      R"({"spec":{"containers":[{"name":"build","ports":[{"containerPort":80,"name":"http"},{"containerPort":443}]}]}})",
      R"({"spec":{"volumes":[{"name":"w","emptyDir":{"medium":"Memory"}}],"imagePullSecrets":[{"name":"s2"}]}})",
      R"({"spec":{"tolerations":[{"key":"other","operator":"Exists"}]}})",
      R"({"metadata":{"finalizers":["y"],"ownerReferences":[{"apiVersion":"v1","kind":"Pod","name":"q","uid":"u2"}]}})",
      R"({"metadata":{"$deleteFromPrimitiveList/finalizers":["x"]}})",
      R"({"spec":{"volumes":[{"name":"v","$patch":"replace","hostPath":{"path":"/x"}}]}})",
      R"({"spec":{"containers":[{"name":"build","env":[{"$patch":"replace"},{"name":"Z","value":"9"}]}]}})",
      R"({"spec":{"$patch":"replace","containers":[{"name":"only","image":"i"}]}})",
  };
  json original = json::parse(kPod);
  for (const char* patch : patches) {
    auto ours = StrategicMergePatch("Pod", original, json::parse(patch));
    ASSERT_TRUE(ours.has_value()) << patch << ": " << ours.error().Message();
    // Object keys compare regardless of order but list items compare by position, so this also
    // checks the order of merged lists.
    EXPECT_EQ(*ours, kubectlPatch(original, patch)) << patch;
  }
}

TEST(StrategicMergePatch, RefusesAnItemWithoutItsMergeKey) {
  auto out = StrategicMergePatch("Pod", json::parse(kPod),
                                 json::parse(R"({"spec":{"containers":[{"image":"x"}]}})"));
  ASSERT_FALSE(out.has_value());
  EXPECT_NE(out.error().Message().find("merge key: name"), std::string::npos);
}

// The one-item container list takes the place of both originals, the null removes label a and
// leaves b, and initContainers, which the patch does not mention, stays.
TEST(JsonMergePatch, ReplacesListsAndRemovesNulls) {
  json out = JsonMergePatch(
      json::parse(kPod),
      json::parse(
          R"({"metadata":{"labels":{"a":null}},"spec":{"containers":[{"name":"x","image":"y"}]}})"));
  EXPECT_EQ(out["metadata"]["labels"], json::parse(R"({"b":"2"})"));
  EXPECT_EQ(out["spec"]["containers"].size(), 1u);
  EXPECT_EQ(out["spec"]["initContainers"][0]["name"], "prepare");
}

}  // namespace
}  // namespace brelmoth::testing::kube::patch_test
