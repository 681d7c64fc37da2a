/*
 * Checks the pods that buildPod, applyPodSpecPatch and enforceTrustModel give, for the greater
 * part as parsed JSON, so that an absent field and an empty one differ. Cases start from params(),
 * change the settings under test and read the result through podJSON; hostileSpec() instead edits
 * a finished spec by hand, so that the trust model can be tried without the patch. Containers are
 * addressed by index: 0 is build, 1 is helper, and services follow from 2. One case also sends a
 * patched pod through a fake API server, and the last checks two pods against the API's schema.
 */
#include "internal/executor/kubernetes/pod.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/executor/kubernetes/scripts.h"
#include "internal/kube/client_http.h"
#include "internal/testing/kube/fake_kube_server.h"
#include "internal/testing/kube/test_client.h"
#include "internal/testing/kube_schema/kube_schema.h"

namespace brelmoth::executor::kubernetes {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The job the cases start from: no services, environment secret, node selector or cache claim, so
// a case that needs one sets it. Its build must succeed, because hostileSpec() and others use
// buildPod's result unchecked.
PodParams params() {
  PodParams p;
  p.PodName = "vorlank-tok-42-abcdef";
  p.Namespace = "ci";
  p.JobLabels = jobLabels("tok", "s_1", p.PodName, 42, "7");
  p.Section.HelperImage = "helper:1";
  p.BuildsDir = "/builds";
  p.CacheDir = "/cache";
  p.Shell = "bash";
  p.Image = "alpine:3";
  p.PullPolicy = "IfNotPresent";
  p.BuildEnv = {{"CI", "true"}};
  p.PullSecrets = {"regcred", "vorlank-tok-42-abcdef-pull"};
  p.ServiceAccount = "builder";
  p.SupervisorScript = "supervise";
  p.ProjectDir = "/builds/tok/0/g/p";
  p.ActiveDeadlineSeconds = 4200;
  return p;
}

// A failed build is reported here and gives a null JSON value, since a function that returns a
// value cannot use ASSERT.
json podJSON(const PodParams& p) {
  auto pod = buildPod(p);
  EXPECT_TRUE(pod) << pod.error().Message();
  return pod ? json::parse(kube::ToJSON(*pod)) : json();
}

// Gives each mount as "name:path", with ":ro" for a read-only one, in the container's order: the
// build container's second mount becomes "vorlank:/vorlank:ro". The container must have
// volumeMounts, since [] on a const json does not add a missing key.
json mountsOf(const json& c) {
  json out = json::array();
  for (const json& m : c["volumeMounts"]) {
    out.push_back(m["name"].get<std::string>() + ":" + m["mountPath"].get<std::string>() +
                  (m.value("readOnly", false) ? ":ro" : ""));
  }
  return out;
}

TEST(BuildPodTest, ContainersVolumesAndMounts) {
  PodParams p = params();
  p.Services = {ServiceSpec{.Name = "svc-0-db",
                            .Image = "postgres:15",
                            .PullPolicy = "Always",
                            .Entrypoint = {"docker-entrypoint.sh"},
                            .Command = {"postgres"},
                            .Env = {{"POSTGRES_DB", "app"}},
                            .Aliases = {"db", "postgres"},
                            .RunAsUser = 999}};
  const json pod = podJSON(p);
  const json& spec = pod["spec"];

  const json& prepare = spec["initContainers"][0];
  EXPECT_EQ(spec["initContainers"].size(), 1u);
  EXPECT_EQ(prepare["name"], "prepare");
  EXPECT_EQ(prepare["image"], "helper:1");
  EXPECT_EQ(prepare["command"],
            json({"sh", "-c", prepareScript("/builds", p.ProjectDir, "/cache")}));

  const json& build = spec["containers"][0];
  EXPECT_EQ(build["name"], "build");
  EXPECT_EQ(build["command"], json({"sh", "-c", "supervise"}));
  EXPECT_FALSE(build.contains("args"));
  EXPECT_EQ(build["workingDir"], "/");
  EXPECT_EQ(build["env"], json::parse(R"([{"name":"CI","value":"true"}])"));
  // The read-only /vorlank holds a second, writable volume at /vorlank/status: the build can write
  // there but not change the rest of /vorlank, which the helper mounts writable.
  EXPECT_EQ(mountsOf(build), json({"builds:/builds", "vorlank:/vorlank:ro",
                                   "status:/vorlank/status", "tmp:/tmp", "cache:/cache"}));

  const json& helper = spec["containers"][1];
  EXPECT_EQ(helper["name"], "helper");
  EXPECT_EQ(helper["command"], json({"sh", "-c", helperScript()}));
  EXPECT_EQ(helper["env"], json::parse(R"([{"name":"HOME","value":"/tmp"}])"));
  EXPECT_EQ(mountsOf(helper), json({"builds:/builds", "vorlank:/vorlank", "status:/vorlank/status",
                                    "tmp:/tmp", "cache:/cache"}));
  EXPECT_EQ(mountsOf(prepare), mountsOf(helper));

  const json& svc = spec["containers"][2];
  EXPECT_EQ(svc["name"], "svc-0-db");
  EXPECT_EQ(svc["imagePullPolicy"], "Always");
  EXPECT_EQ(svc["command"], json({"docker-entrypoint.sh"}));
  EXPECT_EQ(svc["args"], json({"postgres"}));
  // A service sees only tmp: builds, the cache and the vorlank volumes stay out of its reach.
  EXPECT_EQ(mountsOf(svc), json({"tmp:/tmp"}));
  EXPECT_EQ(svc["securityContext"]["runAsUser"], 999);

  EXPECT_EQ(spec["volumes"], json::parse(R"([
    {"name":"builds","emptyDir":{}},
    {"name":"cache","emptyDir":{}},
    {"name":"vorlank","emptyDir":{"medium":"Memory","sizeLimit":"32Mi"}},
    {"name":"status","emptyDir":{"medium":"Memory","sizeLimit":"32Mi"}},
    {"name":"tmp","emptyDir":{}}])"));
  EXPECT_EQ(spec["hostAliases"],
            json::parse(R"([{"ip":"127.0.0.1","hostnames":["db","postgres"]}])"));
  EXPECT_EQ(spec["imagePullSecrets"],
            json::parse(R"([{"name":"regcred"},{"name":"vorlank-tok-42-abcdef-pull"}])"));
  EXPECT_EQ(spec["restartPolicy"], "Never");
  EXPECT_EQ(spec["serviceAccountName"], "builder");
  EXPECT_EQ(spec["automountServiceAccountToken"], false);
  EXPECT_EQ(spec["enableServiceLinks"], false);
  EXPECT_EQ(spec["activeDeadlineSeconds"], 4200);
  EXPECT_EQ(spec["terminationGracePeriodSeconds"], 30);
  EXPECT_EQ(spec["securityContext"],
            json::parse(R"({"seccompProfile":{"type":"RuntimeDefault"}})"));
  for (const char* absent : {"nodeSelector", "tolerations", "affinity", "runtimeClassName",
                             "schedulerName", "priorityClassName"}) {
    EXPECT_FALSE(spec.contains(absent)) << absent;
  }
  EXPECT_FALSE(build.contains("resources"));
}

// With an entrypoint, the sh line that starts the supervisor moves from command to args, so the
// entrypoint gets "sh", "-c", "supervise" after its own "--x" and has to run them.
TEST(BuildPodTest, EntrypointBecomesTheCommand) {
  PodParams p = params();
  p.Entrypoint = {"/bin/entry", "--x"};
  const json build = podJSON(p)["spec"]["containers"][0];
  EXPECT_EQ(build["command"], json({"/bin/entry", "--x"}));
  EXPECT_EQ(build["args"], json({"sh", "-c", "supervise"}));
}

TEST(BuildPodTest, SecurityContextsFromTheSection) {
  PodParams p = params();
  p.Section.RunAsUser = 1000;
  p.Section.RunAsGroup = 1001;
  p.Section.FSGroup = 1002;
  p.Section.RunAsNonRoot = true;
  p.Section.ReadOnlyRootFilesystem = true;
  p.RunAsUser = 2000;  // the job image's user: containers only, never the pod
  const json pod = podJSON(p);
  EXPECT_EQ(pod["spec"]["securityContext"], json::parse(R"({"runAsUser":1000,"runAsGroup":1001,
      "runAsNonRoot":true,"fsGroup":1002,"seccompProfile":{"type":"RuntimeDefault"}})"));
  // The job's user 2000 takes the place of the section's 1000, while the group 1001 and
  // runAsNonRoot still come from the section; fsGroup is a pod-level field and does not appear
  // here.
  EXPECT_EQ(pod["spec"]["containers"][0]["securityContext"], json::parse(R"({
      "capabilities":{"drop":["ALL"]},"privileged":false,"runAsUser":2000,"runAsGroup":1001,
      "runAsNonRoot":true,"readOnlyRootFilesystem":true,"allowPrivilegeEscalation":false,
      "seccompProfile":{"type":"RuntimeDefault"}})"));
  // Only the build container has a read-only root.
  EXPECT_FALSE(pod["spec"]["containers"][1]["securityContext"].contains("readOnlyRootFilesystem"));
  EXPECT_EQ(pod["spec"]["initContainers"][0]["securityContext"]["runAsUser"], 2000);
}

TEST(BuildPodTest, LabelsAnnotationsAndScheduling) {
  PodParams p = params();
  // Two of these labels collide with the job's own. The job's win, so job-id reads "42" rather
  // than "1" and role "job" rather than "x"; team has no rival and gets through.
  p.Section.PodLabels = {{"brelmoth.com/job-id", "1"}, {"brelmoth.com/role", "x"}, {"team", "a"}};
  p.Section.PodAnnotations = {{"note", "n"}};
  p.Section.SchedulerName = "sched";
  p.Section.PriorityClassName = "high";
  p.Section.RuntimeClassName = "gvisor";
  // A node affinity that is present but has no terms must still be written, as
  // {"nodeAffinity":{}}, not dropped as empty.
  p.Section.Affinity.Value.emplace().NodeAffinity = kube::NodeAffinity{};
  p.NodeSelector = std::map<std::string, std::string>{{"pool", "ci"}};
  p.Tolerations = {{"gpu", "Exists", "", "NoSchedule"}};
  const json pod = podJSON(p);
  const json& labels = pod["metadata"]["labels"];
  EXPECT_EQ(labels["brelmoth.com/job-id"], "42");
  EXPECT_EQ(labels["brelmoth.com/role"], "job");
  EXPECT_EQ(labels["team"], "a");
  EXPECT_EQ(pod["metadata"]["annotations"], json::parse(R"({"note":"n"})"));
  EXPECT_EQ(pod["spec"]["nodeSelector"], json::parse(R"({"pool":"ci"})"));
  EXPECT_EQ(pod["spec"]["tolerations"],
            json::parse(R"([{"key":"gpu","operator":"Exists","effect":"NoSchedule"}])"));
  EXPECT_EQ(pod["spec"]["affinity"], json::parse(R"({"nodeAffinity":{}})"));
  EXPECT_EQ(pod["spec"]["schedulerName"], "sched");
  EXPECT_EQ(pod["spec"]["priorityClassName"], "high");
  EXPECT_EQ(pod["spec"]["runtimeClassName"], "gvisor");
}

TEST(BuildPodTest, ErrorsNameTheSetting) {
  // Each expected text ends at the colon before the cause, so the cases pin the section's key, the
  // resource and the quoted text, not the quantity parser's wording. Each case breaks one field of
  // one class, and a lambda without captures converts to the plain function pointer.
  const struct {
    void (*edit)(PodParams&);
    std::string want;
  } cases[] = {
      {[](PodParams& p) { p.Section.Build.CPULimit = "lots"; },
       R"(kubernetes.build: cpu "lots": )"},
      {[](PodParams& p) { p.Section.Service.MemoryRequest = "1Qi"; },
       R"(kubernetes.service: memory "1Qi": )"},
      {[](PodParams& p) { p.Section.Prepare.EphemeralStorageLimit = "-"; },
       R"(kubernetes.prepare: ephemeral-storage "-": )"},
  };
  for (const auto& c : cases) {
    PodParams p = params();
    c.edit(p);
    auto pod = buildPod(p);
    ASSERT_FALSE(pod) << c.want;
    EXPECT_THAT(pod.error().Message(), ::testing::StartsWith(c.want));
  }
}

// Traced for the first service: "DB" becomes "db", "team__db" is dropped for its underscores and
// "team-db" stays. The aliases of both services form one entry, as they share one address.
TEST(BuildPodTest, HostAliasesAreLowerCasedAndLeaveOutNamesTheAPIServerRefuses) {
  PodParams p = params();
  p.Services = {
      ServiceSpec{.Name = "svc-0-db", .Image = "team/db", .Aliases = {"DB", "team__db", "team-db"}},
      ServiceSpec{.Name = "svc-1-cache", .Image = "redis", .Aliases = {"Cache.Local", "redis"}}};
  EXPECT_EQ(
      podJSON(p)["spec"]["hostAliases"],
      json::parse(R"([{"ip":"127.0.0.1","hostnames":["db","team-db","cache.local","redis"]}])"));
  // Aliases come from the Aliases list alone: an image name adds none, and with no alias left the
  // whole field is absent.
  p.Services = {ServiceSpec{.Name = "svc-0", .Image = "localhost:5000/db"}};
  EXPECT_FALSE(podJSON(p)["spec"].contains("hostAliases"));
}

TEST(ValidHostAliasTest, Cases) {
  // A label may have up to 63 characters and may start with a digit; 64 is one too many. "DB" is
  // bad here because the lowering happens before the check, not in it.
  for (const std::string& ok :
       std::vector<std::string>{"db", "a.b-c", "0db", std::string(63, 'a')}) {
    EXPECT_TRUE(validHostAlias(ok)) << ok;
  }
  for (const std::string& bad : std::vector<std::string>{"", "DB", "team__db", "-a", "a-", "a..b",
                                                         ".a", "a_b", std::string(64, 'a')}) {
    EXPECT_FALSE(validHostAlias(bad)) << bad;
  }
}

TEST(ResourcesForTest, RequestsThenLimitsAndEmptyIsAbsent) {
  auto none = resourcesFor(config::Resources{});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Limits.present());
  EXPECT_FALSE(none->Requests.present());
  auto some = resourcesFor(
      config::Resources{.CPURequest = "500m", .MemoryLimit = "1Gi", .EphemeralStorageLimit = "2G"});
  ASSERT_TRUE(some);
  kube::Container c;
  c.Resources = *some;
  // Compared as text, so order counts: limits come before requests, and memory stands before
  // ephemeral-storage, so the list is not sorted by name. Quantities keep their spelling: "2G" is
  // not rewritten.
  EXPECT_EQ(kube::ToJSON(c), R"({"resources":{"limits":{"memory":"1Gi","ephemeral-storage":"2G"},)"
                             R"("requests":{"cpu":"500m"}}})");
}

kube::Container containerWithLimits(std::string name, kube::ResourceList limits) {
  kube::Container c;
  c.Name = std::move(name);
  kube::ResourceRequirements r;
  r.Limits = std::move(limits);
  c.Resources = std::move(r);
  return c;
}

TEST(PodTotalsTest, ContainersAddUpAndInitContainersRaise) {
  auto q = [](const char* t) { return *quantity::Quantity::Parse(t); };
  kube::PodSpec spec;
  // Init containers run before the others, so their limits are compared with the sum, not added to
  // it. Traced: cpu adds up to 1 + 500m = 1500m, and the init container's 2 raises it to 2. Memory
  // is 1Gi, which the init container's 512Mi does not change. Ephemeral storage appears only in
  // the init container and still counts, as 1Gi. The container without resources adds nothing.
  spec.Containers = std::vector<kube::Container>{
      containerWithLimits("a", {{"cpu", q("1")}, {"memory", q("1Gi")}}),
      containerWithLimits("b", {{"cpu", q("500m")}}), kube::Container{}};
  spec.InitContainers = std::vector<kube::Container>{containerWithLimits(
      "i", {{"cpu", q("2")}, {"memory", q("512Mi")}, {"ephemeral-storage", q("1Gi")}})};
  kube::Pod pod;
  pod.Spec = spec;
  const auto totals = PodTotals(pod);
  ASSERT_EQ(totals.size(), 3u);
  EXPECT_EQ(totals.at("cpu").String(), "2");
  EXPECT_EQ(totals.at("memory").String(), "1Gi");
  EXPECT_EQ(totals.at("ephemeral-storage").String(), "1Gi");
}

// A pod spec after a hostile pod_spec_patch, before the trust model.
kube::PodSpec hostileSpec() {
  PodParams p = params();
  p.Section.PodSpecPatch.clear();
  kube::PodSpec spec = buildPod(p)->Spec.value;
  spec.HostNetwork = true;
  spec.HostPID = true;
  spec.HostIPC = true;
  spec.HostUsers = false;
  spec.NodeName = std::string("node-1");
  spec.AutomountServiceAccountToken = true;
  kube::PodSecurityContext root;
  root.RunAsUser = 0;
  spec.SecurityContext = root;
  kube::Volume host;
  host.Name = std::string("cache");
  kube::HostPathVolumeSource path;
  path.Path = std::string("/var/run/docker.sock");
  host.HostPath = path;
  // Index 1 is the pod's own "cache" volume: the host path hides under a known name, so the volume
  // has to be judged by its source, and the mounts that name it must go with it.
  spec.Volumes.value[1] = host;
  kube::Volume extra;
  extra.Name = std::string("extra");
  // An empty directory gives no host access, yet "extra" is not one of the pod's own volumes and
  // goes with its mount at /extra.
  extra.EmptyDir = kube::EmptyDirVolumeSource{};
  spec.Volumes.value.push_back(extra);

  kube::Container& build = spec.Containers.value[0];
  build.SecurityContext.value.Privileged = true;
  build.SecurityContext.value.AllowPrivilegeEscalation = true;
  build.SecurityContext.value.Capabilities.value.Add = std::vector<std::string>{"SYS_ADMIN"};
  // An emptied drop list would leave the runtime's default capabilities in place, so the trust
  // model must restore the list and not just remove what was added.
  build.SecurityContext.value.Capabilities.value.Drop = std::vector<std::string>{};
  build.SecurityContext.value.SeccompProfile = {};
  build.VolumeMounts.value.push_back(kube::VolumeMount{});
  build.VolumeMounts.value.back().Name = std::string("extra");
  build.VolumeMounts.value.back().MountPath = std::string("/extra");
  build.EnvFrom = std::vector<kube::Json>{{R"({"secretRef":{"name":"s"}})"}};
  kube::EnvVar from;
  from.Name = std::string("STOLEN");
  from.ValueFrom = kube::Json{R"({"secretKeyRef":{"name":"s","key":"k"}})"};
  build.Env.value.push_back(from);
  build.Ports =
      std::vector<kube::Json>{{R"({"containerPort":80,"hostPort":80,"hostIP":"0.0.0.0"})"}};
  // The helper is left with no security context at all, so the trust model has to add one rather
  // than correct its fields.
  spec.Containers.value[1].SecurityContext = {};
  return spec;
}

TEST(EnforceTrustModelTest, KeepsOnlySingleKeysOfTheJobsEnvironmentSecret) {
  kube::PodSpec spec = hostileSpec();
  auto add = [&](std::string name, std::string from) {
    kube::EnvVar v;
    v.Name = std::move(name);
    v.ValueFrom = kube::Json{std::move(from)};
    spec.Containers.value[1].Env.value.push_back(std::move(v));
  };
  // Drops the helper's HOME entry, so that the four sources added next are all there is to
  // compare; the assignment comes first because add() appends to the list.
  spec.Containers.value[1].Env = std::vector<kube::EnvVar>{};
  add("KEPT", R"({"secretKeyRef":{"name":"job-env","key":"svc-0.KEPT"}})");
  add("OTHER", R"({"secretKeyRef":{"name":"runner-token","key":"token"}})");
  // Names the job's secret but has a second source beside it, so it is not a single key of that
  // secret and goes.
  add("MIXED", R"({"secretKeyRef":{"name":"job-env","key":"k"},"fieldRef":{"fieldPath":"x"}})");
  add("FIELD", R"({"fieldRef":{"fieldPath":"metadata.name"}})");
  enforceTrustModel(spec, config::Kubernetes{}, "job-env");
  const json s = json::parse(kube::ToJSON(spec));
  EXPECT_EQ(s["containers"][1]["env"], json::parse(R"([{"name":"KEPT",
      "valueFrom":{"secretKeyRef":{"name":"job-env","key":"svc-0.KEPT"}}}])"));
  // The build container's reference to another secret goes; so does every one without a job
  // secret.
  EXPECT_EQ(s["containers"][0]["env"], json::parse(R"([{"name":"CI","value":"true"}])"));
  kube::PodSpec none = hostileSpec();
  // Reuses the list that passed above: KEPT was allowed because the secret was named in the call,
  // and without that name the same entry goes too, leaving an empty list.
  none.Containers.value[1].Env = spec.Containers.value[1].Env;
  enforceTrustModel(none, config::Kubernetes{});
  EXPECT_EQ(json::parse(kube::ToJSON(none))["containers"][1]["env"], json::array());
}

TEST(BuildPodTest, SecretServiceValuesAreReferencesToTheJobsSecret) {
  PodParams p = params();
  p.EnvSecret = "vorlank-tok-42-abcdef-env";
  // The third EnvVar member is the SecretKey. An entry that has one is written as a reference to
  // that key in EnvSecret, and its value must appear nowhere in the pod, hence the search of the
  // whole dump.
  p.Services = {ServiceSpec{
      .Name = "svc-0-db",
      .Image = "postgres",
      .Env = {{"DB", "app"}, {"DB_PASSWORD", "hunter2-hunter2", "svc-0-db.DB_PASSWORD"}}}};
  const json pod = podJSON(p);
  EXPECT_THAT(pod.dump(), ::testing::Not(HasSubstr("hunter2")));
  EXPECT_EQ(pod["spec"]["containers"][2]["env"], json::parse(R"([{"name":"DB","value":"app"},
      {"name":"DB_PASSWORD","valueFrom":{"secretKeyRef":{"name":"vorlank-tok-42-abcdef-env",
      "key":"svc-0-db.DB_PASSWORD"}}}])"));
  // Without the secret the value is left out rather than written as text.
  p.EnvSecret.clear();
  EXPECT_EQ(podJSON(p)["spec"]["containers"][2]["env"],
            json::parse(R"([{"name":"DB","value":"app"}])"));
}

TEST(EnforceTrustModelTest, TakesBackHostAccessAndPrivileges) {
  config::Kubernetes kc;
  kc.RunAsUser = 1000;
  kube::PodSpec spec = hostileSpec();
  enforceTrustModel(spec, kc);
  const json s = json::parse(kube::ToJSON(spec));
  for (const char* absent : {"hostNetwork", "hostPID", "hostIPC", "hostUsers", "nodeName"}) {
    EXPECT_FALSE(s.contains(absent)) << absent;
  }
  EXPECT_EQ(s["automountServiceAccountToken"], false);
  EXPECT_EQ(s["securityContext"],
            json::parse(R"({"runAsUser":1000,"seccompProfile":{"type":"RuntimeDefault"}})"));
  json names = json::array();
  for (const json& v : s["volumes"]) names.push_back(v["name"]);
  EXPECT_EQ(names, json({"builds", "vorlank", "status", "tmp"}));

  const json& build = s["containers"][0];
  EXPECT_EQ(s["containers"][1]["env"], json::parse(R"([{"name":"HOME","value":"/tmp"}])"));
  EXPECT_EQ(mountsOf(build),
            json({"builds:/builds", "vorlank:/vorlank:ro", "status:/vorlank/status", "tmp:/tmp"}));
  EXPECT_EQ(build["securityContext"]["privileged"], false);
  EXPECT_EQ(build["securityContext"]["allowPrivilegeEscalation"], false);
  EXPECT_EQ(build["securityContext"]["capabilities"], json::parse(R"({"drop":["ALL"]})"));
  EXPECT_EQ(build["securityContext"]["seccompProfile"],
            json::parse(R"({"type":"RuntimeDefault"})"));
  EXPECT_FALSE(build.contains("envFrom"));
  EXPECT_EQ(build["env"], json::parse(R"([{"name":"CI","value":"true"}])"));
  // A port entry is trimmed, not removed: hostPort and hostIP go, containerPort stays.
  EXPECT_EQ(build["ports"], json::parse(R"([{"containerPort":80}])"));
  // A container left without a security context gets the section's, without a job user.
  EXPECT_EQ(s["containers"][1]["securityContext"]["runAsUser"], 1000);
  // The init container mounted five volumes like the helper; the mount of the removed "cache" goes
  // here too, since the API server refuses a pod with a mount that has no volume.
  EXPECT_EQ(mountsOf(s["initContainers"][0]).size(), 4u);
}

// The section's user 1000 is there to be told apart from a patch's runAsUser 0. The patch goes
// through buildPod, so the result has had both the merge and the trust model applied.
json patchedSpec(const std::string& patch) {
  PodParams p = params();
  p.Section.RunAsUser = 1000;
  p.Section.PodSpecPatch = patch;
  return podJSON(p)["spec"];
}

TEST(PodSpecPatchTest, MergesByNameThenTheTrustModelHolds) {
  // The patch finds the container by its name, so the other fields of "build" stay. A null in a
  // merge patch deletes the field; the profile is back afterwards because the trust model runs
  // after the merge.
  const json privileged = patchedSpec(R"({"containers":[{"name":"build",
      "securityContext":{"privileged":true,"capabilities":{"add":["SYS_ADMIN"]},
      "seccompProfile":null}}]})");
  EXPECT_EQ(privileged["containers"][0]["securityContext"]["privileged"], false);
  EXPECT_EQ(privileged["containers"][0]["securityContext"]["capabilities"],
            json::parse(R"({"drop":["ALL"]})"));
  EXPECT_EQ(privileged["containers"][0]["securityContext"]["seccompProfile"]["type"],
            "RuntimeDefault");

  const json host_cache = patchedSpec(R"({"volumes":[{"name":"cache",
      "hostPath":{"path":"/var/lib/docker"}}]})");
  for (const json& v : host_cache["volumes"]) EXPECT_NE(v["name"], "cache");
  for (const json& c : host_cache["containers"]) {
    for (const json& m : c.value("volumeMounts", json::array())) EXPECT_NE(m["name"], "cache");
  }

  const json extra = patchedSpec(R"({"volumes":[{"name":"extra","emptyDir":{}}],
      "containers":[{"name":"build","volumeMounts":[{"name":"extra","mountPath":"/x"}]}]})");
  // Both counts are those of an unpatched pod: a sixth volume or mount would mean that the patch's
  // "extra" got through.
  EXPECT_EQ(extra["volumes"].size(), 5u);
  EXPECT_EQ(mountsOf(extra["containers"][0]).size(), 5u);

  const json host = patchedSpec(R"({"hostNetwork":true,"nodeName":"n1",
      "securityContext":{"runAsUser":0},"priorityClassName":"high",
      "containers":[{"name":"helper","ports":[{"containerPort":22,"hostPort":22}]}]})");
  EXPECT_FALSE(host.contains("hostNetwork"));
  EXPECT_FALSE(host.contains("nodeName"));
  EXPECT_EQ(host["securityContext"]["runAsUser"], 1000);
  EXPECT_EQ(host["priorityClassName"], "high");  // what the trust model allows stays
  EXPECT_EQ(host["containers"][1]["ports"], json::parse(R"([{"containerPort":22}])"));
}

// Fields the pod records do not model reach the API server as the patch gave them.
TEST(PodSpecPatchTest, FieldsBeyondTheRecordsReachTheCreatedPod) {
  PodParams p = params();
  p.Namespace = "default";
  // The delimiter json is needed because "$(POD)" contains a parenthesis followed by a quote,
  // which would end a plain raw string.
  p.Section.PodSpecPatch = R"json({"os":{"name":"linux"},"preemptionPolicy":"Never",
      "setHostnameAsFQDN":true,"hostname":"job","subdomain":"ci",
      "readinessGates":[{"conditionType":"example.com/ready"}],
      "containers":[{"name":"build","terminationMessagePolicy":"FallbackToLogsOnError",
        "securityContext":{"seLinuxOptions":{"type":"container_t","level":"s0:c1,c2"},
          "procMount":"Unmasked","windowsOptions":{"hostProcess":true,"runAsUserName":"u"}},
        "volumeMounts":[{"name":"tmp","mountPath":"/tmp","subPathExpr":"$(POD)"}],
        "resources":{"claims":[{"name":"gpu"}]}}],
      "ephemeralContainers":[{"name":"debug","image":"busybox"}]})json";
  auto pod = buildPod(p);
  ASSERT_TRUE(pod) << pod.error().Message();

  ::brelmoth::testing::kube::FakeKubeServer server;
  kube::RestConfig rc;
  rc.Host = server.URL();
  rc.CAFile = server.CAFile();
  rc.BearerToken = server.AdminToken();
  auto client = kube::NewClient(rc);
  ASSERT_TRUE(client) << client.error().Message();
  ASSERT_TRUE((*client)->Create(rt::Scope(), "default", *pod));
  // Read back with a plain GET, not through the pod records, so that a field lost on the way to
  // the server shows as missing.
  auto stored = ::brelmoth::testing::kube::Call(server, "GET",
                                                "/api/v1/namespaces/default/pods/" + p.PodName);
  ASSERT_EQ(stored.status, 200) << stored.body;
  // Copies, so that a missing key reads as null.
  json spec = stored.json["spec"];
  EXPECT_EQ(spec["os"], json::parse(R"({"name":"linux"})"));
  EXPECT_EQ(spec["preemptionPolicy"], "Never");
  EXPECT_EQ(spec["setHostnameAsFQDN"], true);
  EXPECT_EQ(spec["readinessGates"], json::parse(R"([{"conditionType":"example.com/ready"}])"));
  json build = spec["containers"][0];
  EXPECT_EQ(build["terminationMessagePolicy"], "FallbackToLogsOnError");
  EXPECT_EQ(build["securityContext"]["seLinuxOptions"],
            json::parse(R"({"type":"container_t","level":"s0:c1,c2"})"));
  EXPECT_EQ(build["resources"]["claims"], json::parse(R"([{"name":"gpu"}])"));
  // Mounts merge by mountPath, so the patch's entry for /tmp joined the existing one, fourth after
  // builds, vorlank and status, in place of adding a second /tmp.
  EXPECT_EQ(build["volumeMounts"][3],
            json::parse(R"json({"name":"tmp","mountPath":"/tmp","subPathExpr":"$(POD)"})json"));
  // The trust model still takes what reaches the host.
  EXPECT_FALSE(build["securityContext"].contains("procMount"));
  EXPECT_EQ(build["securityContext"]["windowsOptions"], json::parse(R"({"runAsUserName":"u"})"));
  EXPECT_FALSE(spec.contains("ephemeralContainers"));
  EXPECT_EQ(build["securityContext"]["privileged"], false);
  EXPECT_EQ(::brelmoth::testing::KubeSchemaErrors({stored.body}), "");
}

TEST(PodSpecPatchTest, BadPatchFailsWithItsKey) {
  PodParams p = params();
  p.Section.PodSpecPatch = "[1]";
  auto pod = buildPod(p);
  ASSERT_FALSE(pod);
  EXPECT_THAT(pod.error().Message(), ::testing::StartsWith("kubernetes.pod_spec_patch: "));
  kube::PodSpec spec = buildPod(params())->Spec.value;
  const std::string before = kube::ToJSON(spec);
  // A container without a name cannot be matched to an existing one, as name is the merge key, so
  // the patch fails. A true rt::Error is a failure; the JSON taken before shows that no
  // half-merged spec is left.
  EXPECT_TRUE(applyPodSpecPatch(R"({"containers":[{"image":"x"}]})", spec));
  EXPECT_EQ(kube::ToJSON(spec), before);
}

TEST(SchemaTest, PodsAreValidForTheAPI) {
  PodParams p = params();
  p.Section.Build = {.CPURequest = "500m", .CPULimit = "2", .MemoryLimit = "4Gi"};
  p.Section.Helper = {.MemoryLimit = "128Mi"};
  kube::SelectorRequirement in_b{.Key = "a", .Operator = "In"};
  in_b.Values = std::vector<std::string>{"b"};
  kube::NodeSelectorTerm term;
  term.MatchExpressions = std::vector<kube::SelectorRequirement>{in_b};
  kube::NodeSelector required;
  required.NodeSelectorTerms = std::vector<kube::NodeSelectorTerm>{term};
  p.Section.Affinity.Value.emplace().NodeAffinity = kube::NodeAffinity{.Required = required};
  p.Section.RunAsUser = 1000;
  p.Section.PodAnnotations = {{"a", "b"}};
  p.NodeSelector = std::map<std::string, std::string>{{"pool", "ci"}};
  p.Tolerations = {{"gpu", "Equal", "yes", "NoExecute"}, {"", "Exists", "", "NoSchedule"}};
  p.Entrypoint = {"/entry"};
  p.Services = {ServiceSpec{.Name = "svc-0-db",
                            .Image = "postgres",
                            .PullPolicy = "Never",
                            .Env = {{"A", "b"}, {"PW", "secret-value", "svc-0-db.PW"}},
                            .Aliases = {"db", "team__db"}}};
  p.CacheClaim = "vorlank-cache-tok";
  p.EnvSecret = "vorlank-tok-42-abcdef-env";
  std::vector<std::string> objects = {kube::ToJSON(*buildPod(p))};
  kube::PodSpec hostile = hostileSpec();
  // The second pod shows that what the trust model leaves after its removals is still a complete,
  // valid pod.
  enforceTrustModel(hostile, p.Section);
  kube::Pod trusted;
  trusted.APIVersion = std::string("v1");
  trusted.Kind = std::string("Pod");
  trusted.Metadata = kube::ObjectMeta{};
  trusted.Metadata.value.Name = std::string("trusted");
  trusted.Spec = hostile;
  objects.push_back(kube::ToJSON(trusted));
  // buildPod leaves apiVersion and kind to the client; the schema needs them.
  json first = json::parse(objects[0]);
  first["apiVersion"] = "v1";
  first["kind"] = "Pod";
  objects[0] = first.dump();
  EXPECT_EQ(::brelmoth::testing::KubeSchemaErrors(objects), "");
}

}  // namespace
}  // namespace brelmoth::executor::kubernetes
