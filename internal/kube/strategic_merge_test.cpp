/*
 * Compares StrategicMergePatch with the kubectl binary on a table of original and patch pairs,
 * then pins error texts and plain JSON merge results by hand. For each row, kubectlPatch writes
 * the pod and the patch into a shared temporary directory, runs kubectl on them and parses its
 * output, which is compared with the library's own result. Rows hold bare pod specs unless they
 * set `pod`, so a spec is wrapped into a pod for kubectl and taken out again before comparing. The
 * last two tests run without kubectl.
 */
#include "internal/kube/strategic_merge.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/rt/tempfile.h"

namespace brelmoth::kube {
namespace {

using json = nlohmann::json;

constexpr const char* kKubectl = "/usr/bin/kubectl";

// Rows are filled in by position and may stop after `patch`, since both flags default to false. A
// row that sets `refused` must therefore spell out `pod` too, as in `false, true`.
struct Case {
  const char* name;
  const char* original;  // a pod spec, or a whole pod with `pod`
  const char* patch;
  bool pod = false;
  bool refused = false;  // by kubectl and by us
};

// Every case runs through the real kubectl as well; the results must be the same JSON value,
// list orders included.
const Case kCases[] = {
    {"containers merge by name, new ones lead",
     R"({"containers":[{"name":"a","image":"i"},{"name":"b","image":"j"}]})",
     R"({"containers":[{"name":"c","image":"k"},{"name":"a","image":"i2"}]})"},
    {"original elements keep their place among the patch's",
     R"({"containers":[{"name":"a"},{"name":"b"},{"name":"c"}]})",
     R"({"containers":[{"name":"c","image":"x"},{"name":"d"},{"name":"a","image":"y"}]})"},
    {"environment by name, with a deletion",
     R"({"containers":[{"name":"a","env":[{"name":"A","value":"1"},{"name":"B","value":"2"},{"name":"C","value":"3"}]}]})",
     R"({"containers":[{"name":"a","env":[{"name":"B","$patch":"delete"},{"name":"A","value":"9"},{"name":"D","value":"4"}]}]})"},
    {"mounts by path, ports by number, arguments replaced",
     R"({"containers":[{"name":"a","args":["x","y"],"ports":[{"containerPort":80},{"containerPort":443}],"volumeMounts":[{"name":"v","mountPath":"/v"},{"name":"w","mountPath":"/w"}]}]})",
     R"({"containers":[{"name":"a","args":["z"],"ports":[{"containerPort":443,"protocol":"TCP"}],"volumeMounts":[{"name":"w2","mountPath":"/w","readOnly":true}]}]})"},
    {"a volume's sources merge unless keys are retained",
     R"({"volumes":[{"name":"cache","emptyDir":{}},{"name":"tmp","emptyDir":{"medium":"Memory"}}]})",
     R"({"volumes":[{"name":"cache","hostPath":{"path":"/"}},{"name":"tmp","$retainKeys":["name","persistentVolumeClaim"],"persistentVolumeClaim":{"claimName":"c"}}]})"},
    {"null deletes, nulls inside new values vanish",
     R"({"hostNetwork":false,"securityContext":{"runAsUser":1},"nodeSelector":{"a":"1","b":"2"}})",
     R"({"securityContext":null,"nodeSelector":{"a":null,"c":"3"},"dnsConfig":{"nameservers":["1.1.1.1"],"searches":null}})"},
    {"tolerations and security lists are replaced",
     R"({"tolerations":[{"key":"a","operator":"Exists"}],"containers":[{"name":"a","securityContext":{"capabilities":{"drop":["ALL"]}}}]})",
     R"({"tolerations":[{"key":"b","operator":"Exists"}],"containers":[{"name":"a","securityContext":{"privileged":true,"capabilities":{"add":["NET_ADMIN"],"drop":["NONE"]}}}]})"},
    {"a list replaced whole", R"({"containers":[{"name":"a"},{"name":"b"}]})",
     R"({"containers":[{"$patch":"replace"},{"name":"c","image":"x"}]})"},
    {"an object replaced whole, another deleted",
     R"({"securityContext":{"runAsUser":1,"fsGroup":2},"affinity":{"nodeAffinity":{}}})",
     R"({"securityContext":{"$patch":"replace","runAsGroup":3},"affinity":{"$patch":"delete"}})"},
    {"host aliases by address, pull secrets by name",
     R"({"hostAliases":[{"ip":"127.0.0.1","hostnames":["a"]}],"imagePullSecrets":[{"name":"s1"}]})",
     R"({"hostAliases":[{"ip":"10.0.0.1","hostnames":["b"]},{"ip":"127.0.0.1","hostnames":["c"]}],"imagePullSecrets":[{"name":"s2"}]})"},
    {"a value of another type replaces",
     R"({"containers":[{"name":"a","command":["sh"]}],"nodeSelector":{"a":"b"}})",
     R"({"containers":[{"name":"a","command":{"x":1}}],"nodeSelector":"text"})"},
    {"init containers merge like containers",
     R"({"initContainers":[{"name":"prepare","image":"h","resources":{"limits":{"cpu":"1"}}}]})",
     R"({"initContainers":[{"name":"prepare","resources":{"limits":{"memory":"1Gi"},"requests":{"cpu":"100m"}}}]})"},
    {"finalizers form a set, owner references merge by uid",
     R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"x","finalizers":["a","b"],"ownerReferences":[{"uid":"1","name":"o"}]}})",
     R"({"metadata":{"finalizers":["c","a"],"$deleteFromPrimitiveList/finalizers":["b"],"ownerReferences":[{"uid":"2","name":"p"}]}})",
     true},
    {"an element without its merge key", R"({"containers":[{"name":"a"}]})",
     R"({"containers":[{"image":"x"}]})", false, true},
    {"an unknown directive", R"({"containers":[{"name":"a"}]})",
     R"({"containers":[{"name":"a","$patch":"explode"}]})", false, true},
    {"a merge directive in an object", R"({"securityContext":{}})",
     R"({"securityContext":{"$patch":"merge"}})", false, true},
};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// kubectl's result as JSON, or null when it refused the patch.
json kubectlPatch(const std::string& dir, const json& pod, const json& patch) {
  // Each stream is a temporary destroyed at the end of its statement, which flushes and closes the
  // file before kubectl reads it.
  std::ofstream(dir + "/pod.json") << pod.dump();
  std::ofstream(dir + "/patch.json") << patch.dump();
  // With --local kubectl patches the given file and leaves the cluster alone. Its two output
  // streams go to separate files: out.json must hold nothing but JSON to be parsed, and err.txt
  // feeds the failure messages of the test.
  std::string cmd = std::string(kKubectl) + " patch --local --type strategic -o json -f " + dir +
                    "/pod.json --patch-file " + dir + "/patch.json > " + dir + "/out.json 2> " +
                    dir + "/err.txt";
  // Any non-zero status counts as a refusal. JSON null is free to mean that, because a patched pod
  // is an object.
  if (std::system(cmd.c_str()) != 0) return nullptr;
  return json::parse(readFile(dir + "/out.json"));
}

TEST(StrategicMergeTest, AgreesWithKubectl) {
  if (access(kKubectl, X_OK) != 0) {
    // With CI=true a missing kubectl fails the test, so the comparison cannot silently drop out
    // there; elsewhere the test is skipped. FAIL returns from the test, so the skip below is not
    // reached after it.
    if (getenv("CI") && std::string_view(getenv("CI")) == "true") FAIL() << "no " << kKubectl;
    GTEST_SKIP() << "no " << kKubectl;
  }
  auto dir = rt::MkdirTemp("/tmp", "smp-");
  ASSERT_TRUE(dir.has_value());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    json original = json::parse(c.original);
    json patch = json::parse(c.patch);
    // kubectl picks the merge rules from apiVersion and kind, so a bare spec is set into a minimal
    // v1 Pod. The patch is nested under "spec" in the same way below.
    json pod = c.pod ? original
                     : json{{"apiVersion", "v1"},
                            {"kind", "Pod"},
                            {"metadata", {{"name", "x"}}},
                            {"spec", original}};
    json want = kubectlPatch(*dir, pod, c.pod ? patch : json{{"spec", patch}});

    auto got =
        StrategicMergePatch(c.original, c.patch, c.pod ? PatchSchema::kPod : PatchSchema::kPodSpec);
    // This checks the table rather than the library: a row whose `refused` disagrees with kubectl
    // ends the test here, with what kubectl wrote to stderr.
    ASSERT_EQ(want.is_null(), c.refused) << readFile(*dir + "/err.txt");
    if (want.is_null()) {
      EXPECT_FALSE(got.has_value()) << "kubectl refused: " << readFile(*dir + "/err.txt");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    json mine = json::parse(*got);
    // Comparing parsed values ignores spacing and key order but keeps list order significant. For
    // a bare spec only the "spec" member of kubectl's pod is compared, so what lies outside it
    // plays no part.
    EXPECT_EQ(mine, c.pod ? want : want["spec"]) << "kubectl: " << want.dump();
  }
  std::filesystem::remove_all(*dir);
}

// Valid JSON of the wrong type ("[]") and text that does not parse ("{") are reported alike, and
// the message tells which argument is meant. A list element without its key is quoted as compact
// JSON.
TEST(StrategicMergeTest, RefusesWhatIsNotAnObject) {
  EXPECT_EQ(StrategicMergePatch("[]", "{}", PatchSchema::kPodSpec).error().Message(),
            "the original is not a JSON object");
  EXPECT_EQ(StrategicMergePatch("{}", "{", PatchSchema::kPodSpec).error().Message(),
            "the patch is not a JSON object");
  EXPECT_EQ(StrategicMergePatch(R"({"containers":[{"name":"a"}]})",
                                R"({"containers":[{"image":"x"}]})", PatchSchema::kPodSpec)
                .error()
                .Message(),
            R"(map: {"image":"x"} does not contain declared merge key: name)");
}

// Nulls are treated by where they stand. In the fifth row the patch's new object {"ccc":null}
// becomes {}, while "e":null in the original survives because the patch does not mention it. The
// last row adds ownerReferences as a plain list; no merge key is involved here.
TEST(StrategicMergeTest, JSONMergePatchFollowsRFC7386) {
  const struct {
    const char* original;
    const char* patch;
    const char* want;
  } cases[] = {
      {R"({"a":"b"})", R"({"a":"c"})", R"({"a":"c"})"},
      {R"({"a":"b"})", R"({"a":null})", R"({})"},
      {R"({"a":["b"]})", R"({"a":["c"]})", R"({"a":["c"]})"},
      {R"({"a":{"b":"c"}})", R"({"a":{"b":"d","c":null}})", R"({"a":{"b":"d"}})"},
      {R"({"e":null})", R"({"a":{"bb":{"ccc":null}}})", R"({"a":{"bb":{}},"e":null})"},
      {R"({"metadata":{"name":"s"}})",
       R"({"metadata":{"ownerReferences":[{"kind":"Pod","uid":"u"}]}})",
       R"({"metadata":{"name":"s","ownerReferences":[{"kind":"Pod","uid":"u"}]}})"},
  };
  for (const auto& c : cases) {
    auto got = JSONMergePatch(c.original, c.patch);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(json::parse(*got), json::parse(c.want)) << c.patch;
  }
}

}  // namespace
}  // namespace brelmoth::kube
