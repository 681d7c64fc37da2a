/*
 * Checks the JSON codecs through the calls other code uses: DecodeObject and EncodeObject for
 * whole objects, FromJSON and ToJSON for single records. The cases cover a full round trip, the
 * wire forms of the leaf values, the paths in error messages, the nesting limit, and the kind and
 * version that are filled in. Expected output is compared as text, so a change in field order
 * fails these tests just as a changed value does. The functions under test return an error that is
 * true when set, which is why success is written as ASSERT_FALSE or EXPECT_FALSE.
 */
#include "internal/kube/codec.h"

#include <gtest/gtest.h>

#include "internal/jsonrec/depth.h"

namespace brelmoth::kube {
namespace {

using jsonrec::json;

// A pod with every field the records name; reading and writing it must give the same document.
constexpr const char* kFullPod = R"({
  "apiVersion": "v1", "kind": "Pod",
  "metadata": {"name": "p", "generateName": "g-", "namespace": "ns", "uid": "u1",
    "resourceVersion": "7", "creationTimestamp": "2026-12-17T07:00:00Z",
    "deletionTimestamp": "2026-12-17T08:00:00Z", "deletionGracePeriodSeconds": 30,
    "labels": {"z": "1", "a": "2"}, "annotations": {"note": "x"},
    "ownerReferences": [{"apiVersion": "v1", "kind": "Pod", "name": "o", "uid": "u0",
      "controller": true, "blockOwnerDeletion": false}], "finalizers": ["f"]},
  "spec": {
    "volumes": [
      {"name": "builds", "emptyDir": {}},
      {"name": "vorlank", "emptyDir": {"medium": "Memory", "sizeLimit": "32Mi"}},
      {"name": "cache", "persistentVolumeClaim": {"claimName": "c", "readOnly": false}},
      {"name": "h", "hostPath": {"path": "/", "type": "Directory"}},
      {"name": "s", "secret": {"secretName": "x"}}, {"name": "m", "configMap": {"name": "y"}},
      {"name": "pr", "projected": {"sources": []}}, {"name": "d", "downwardAPI": {"items": []}},
      {"name": "c2", "csi": {"driver": "z"}}, {"name": "e", "ephemeral": {}},
      {"name": "n", "nfs": {"server": "s", "path": "/"}}],
    "initContainers": [{"name": "prepare", "image": "h", "command": ["sh", "-c", "x"]}],
    "containers": [{"name": "build", "image": "busybox", "command": ["sh"], "args": ["-c", "y"],
      "workingDir": "/", "ports": [{"containerPort": 80}], "envFrom": [{"secretRef": {"name": "s"}}],
      "env": [{"name": "A", "value": "1"}, {"name": "B", "valueFrom": {"fieldRef": {"fieldPath": "x"}}}],
      "resources": {"limits": {"cpu": "500m", "memory": "1Gi"}, "requests": {"cpu": "1", "ephemeral-storage": "2G"}},
      "volumeMounts": [{"name": "vorlank", "readOnly": true, "mountPath": "/vorlank", "subPath": "s"}],
      "livenessProbe": {"exec": {"command": ["true"]}}, "readinessProbe": {"periodSeconds": 1},
      "startupProbe": {"periodSeconds": 2}, "lifecycle": {"preStop": {}},
      "imagePullPolicy": "IfNotPresent",
      "securityContext": {"capabilities": {"add": ["X"], "drop": ["ALL"]}, "privileged": false,
        "runAsUser": 1000, "runAsGroup": 1000, "runAsNonRoot": true,
        "readOnlyRootFilesystem": true, "allowPrivilegeEscalation": false,
        "seccompProfile": {"type": "Localhost", "localhostProfile": "p.json"}},
      "stdin": false, "tty": false}],
    "restartPolicy": "Never", "terminationGracePeriodSeconds": 30,
    "activeDeadlineSeconds": 4200, "dnsPolicy": "ClusterFirst", "nodeSelector": {"k": "v"},
    "serviceAccountName": "sa", "automountServiceAccountToken": false, "nodeName": "n1",
    "hostNetwork": false, "hostPID": false, "hostIPC": false, "shareProcessNamespace": false,
    "securityContext": {"runAsUser": 1, "runAsGroup": 2, "runAsNonRoot": true,
      "supplementalGroups": [3], "fsGroup": 4, "seccompProfile": {"type": "RuntimeDefault"}},
    "imagePullSecrets": [{"name": "pull"}], "hostname": "h", "subdomain": "s",
    "affinity": {"nodeAffinity": {"requiredDuringSchedulingIgnoredDuringExecution": {"nodeSelectorTerms": []}}},
    "schedulerName": "default-scheduler",
    "tolerations": [{"key": "k", "operator": "Equal", "value": "v", "effect": "NoExecute", "tolerationSeconds": 60}],
    "hostAliases": [{"ip": "127.0.0.1", "hostnames": ["db", "redis"]}],
    "priorityClassName": "low", "dnsConfig": {"nameservers": ["1.1.1.1"]}, "runtimeClassName": "gvisor",
    "enableServiceLinks": false, "topologySpreadConstraints": [{"maxSkew": 1}], "hostUsers": false},
  "status": {"phase": "Running",
    "conditions": [{"type": "PodScheduled", "status": "False", "lastTransitionTime": "2026-12-17T07:00:00Z",
      "reason": "Unschedulable", "message": "0/1 nodes"}],
    "message": "m", "reason": "Evicted", "hostIP": "10.0.0.1", "podIP": "10.1.0.1",
    "startTime": "2026-12-17T07:00:00Z",
    "initContainerStatuses": [{"name": "prepare", "state": {"terminated": {"exitCode": 0,
      "signal": 0, "reason": "Completed", "message": "", "startedAt": "2026-12-17T07:00:00Z",
      "finishedAt": "2026-12-17T07:00:01Z"}}, "ready": false, "restartCount": 0, "image": "h",
      "imageID": "sha", "containerID": "docker://1", "started": false}],
    "containerStatuses": [{"name": "build", "state": {"waiting": {"reason": "ErrImagePull",
      "message": "not found"}}, "lastState": {"running": {"startedAt": "2026-12-17T07:00:00Z"}},
      "ready": false, "restartCount": 1, "image": "busybox"}]}
})";

// Parses the document, decodes it into the Pod record and encodes it again. A field that the
// records drop or rename shows up as a difference in the dumped text.
TEST(CodecTest, AFullPodSurvivesARoundTrip) {
  auto in = jsonrec::ordered_json::parse(kFullPod);
  auto pod = DecodeObject(Kind::kPod, in);
  // Stops the test here on failure, since the lines below dereference the result.
  ASSERT_TRUE(pod.has_value()) << pod.error().Message();
  // Both sides are ordered_json, so the dumps match only if the keys also come out in the same
  // order. The labels z and a are out of alphabetical order in the input, which would expose a map
  // that sorts its keys.
  EXPECT_EQ(EncodeObject(*pod).dump(), in.dump());
  const Pod& p = std::get<Pod>(*pod);
  const auto& limits = p.Spec.value.Containers.value[0].Resources.value.Limits.value;
  // The round trip alone would pass if quantities were kept as plain text; this shows that 500m
  // was really parsed, as 500 thousandths.
  EXPECT_EQ(limits[0].second, Quantity::FromMilli(500));
  // Index 1 is the emptyDir volume that has a sizeLimit. The binary suffix must survive, so 32Mi
  // is not rewritten as a plain byte count.
  EXPECT_EQ(p.Spec.value.Volumes.value[1].EmptyDir.value.SizeLimit.value.String(), "32Mi");
}

TEST(CodecTest, LeafValuesReadTheirWireForms) {
  Secret s;
  ASSERT_FALSE(FromJSON(R"({"data":{"k":"aGk="},"type":"Opaque"})", s, "secret"));
  EXPECT_EQ(s.Data.value[0].second.raw, "hi");
  // The input has data before type, but the output has type first: records are written in their
  // own field order, not in that of the text they were read from.
  EXPECT_EQ(ToJSON(s), R"({"type":"Opaque","data":{"k":"aGk="}})");

  NetworkPolicy np;
  // One port is a name and the other a number, so both branches of the IntOrString decoder run
  // within the same list.
  ASSERT_FALSE(FromJSON(
      R"({"spec":{"podSelector":{},"egress":[{"ports":[{"protocol":"TCP","port":"http"},{"port":53}]}]}})",
      np, "policy"));
  const auto& ports = np.Spec.value.Egress.value[0].Ports.value;
  EXPECT_EQ(ports[0].Port.value, IntOrString::String("http"));
  EXPECT_EQ(ports[1].Port.value, IntOrString::Int(53));
  EXPECT_TRUE(np.Spec.value.PodSelector.present());  // {} is a selector, not an absent one
  // The number 53 must come back without quotes and the name http with them, and the empty
  // podSelector must still be written.
  EXPECT_EQ(
      ToJSON(np),
      R"({"spec":{"podSelector":{},"egress":[{"ports":[{"protocol":"TCP","port":"http"},{"port":53}]}]}})");

  ResourceQuota q;  // a quantity given as a JSON number
  ASSERT_FALSE(FromJSON(R"({"spec":{"hard":{"pods":2,"limits.cpu":0.5}}})", q, "quota"));
  // Quantities are written as strings even when they were read as numbers: 2 becomes "2" and 0.5
  // becomes "500m".
  EXPECT_EQ(ToJSON(q), R"({"spec":{"hard":{"pods":"2","limits.cpu":"500m"}}})");
}

// Each row pairs a document that is valid JSON but does not fit the Pod record with the exact
// message expected. The path begins with the name that pathOf gives the kind, then adds field
// names and list indexes down to the value at fault. The restartCount row uses 4294967296, which
// is 2 to the power 32 and so one more than 32 bits can hold. The last row fails at the root, so
// its path is the bare kind name.
TEST(CodecTest, WrongTypesNameThePath) {
  const struct {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"spec":{"containers":[{"name":1}]}})", "pod.spec.containers[0].name: expected a string"},
      {R"({"spec":{"containers":[{"resources":{"limits":{"cpu":"lots"}}}]}})",
       "pod.spec.containers[0].resources.limits.cpu: quantity has an invalid number"},
      {R"({"spec":{"hostNetwork":"yes"}})", "pod.spec.hostNetwork: expected a boolean"},
      {R"({"metadata":{"labels":["a"]}})", "pod.metadata.labels: expected an object"},
      {R"({"status":{"containerStatuses":[{"restartCount":4294967296}]}})",
       "pod.status.containerStatuses[0].restartCount: expected an integer in range"},
      {"[]", "pod: expected an object"},
  };
  for (const auto& c : cases) {
    // This parse throws on bad JSON, so a new row must be well formed to reach the decoder.
    auto got = DecodeObject(Kind::kPod, jsonrec::ordered_json::parse(c.json));
    ASSERT_FALSE(got.has_value()) << c.json;
    EXPECT_EQ(got.error().Message(), c.error);
  }
  Secret s;
  // FromJSON starts the path with the name passed by the caller, and a map entry adds its key,
  // here k.
  EXPECT_EQ(FromJSON(R"({"data":{"k":"!!"}})", s, "secret").Message(),
            "secret.data.k: expected a Base64 string");
}

// Copying and rendering a value recurse once per level: a reply nested thousands deep is
// refused before it is parsed, while an object as deep as real ones reads.
TEST(CodecTest, DeeplyNestedRepliesAreRefused) {
  // Builds a pod whose livenessProbe is a run of nested empty arrays. The text around it opens
  // four levels of its own: the pod, its spec, the containers list and the container.
  auto pod = [](int levels) {
    return R"({"spec":{"containers":[{"livenessProbe":)" + std::string(levels, '[') +
           std::string(levels, ']') + "}]}}";
  };
  Pod p;
  // Exactly at the limit: with a maximum of 64, 60 arrays plus the four outer levels make 64,
  // which must still be read.
  EXPECT_FALSE(FromJSON(pod(jsonrec::kMaxDepth - 4), p, "pod"));
  EXPECT_EQ(FromJSON(pod(30000), p, "pod").Message(), "pod: JSON nested deeper than 64 levels");
}

// Neither record sets its version or kind, so both come from the resource table. NetworkPolicy has
// an API group and gets group/version, while Namespace is in the core group and gets the bare v1.
// Absent fields are left out, so the empty Namespace has nothing but these two keys.
TEST(CodecTest, ObjectsCarryTheirKindAndVersion) {
  NetworkPolicy np;
  np.Metadata = ObjectMeta{.Name = "n"};
  EXPECT_EQ(
      EncodeObject(np).dump(),
      R"({"apiVersion":"networking.k8s.io/v1","kind":"NetworkPolicy","metadata":{"name":"n"}})");
  EXPECT_EQ(EncodeObject(Namespace{}).dump(), R"({"apiVersion":"v1","kind":"Namespace"})");
}

}  // namespace
}  // namespace brelmoth::kube
