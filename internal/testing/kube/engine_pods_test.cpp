/*
 * Runs pods on a real Engine behind a fake API server and checks what a client would see of them.
 * Each test posts pod manifests over HTTPS, waits on the server's object store until the status
 * reaches the expected state, and then looks at the pod through kubectl, plain requests or the
 * recorded events. The fixture starts a fresh server for each test, and the server takes over the
 * object that runs the pods. Since pods change state in the background, checks that depend on
 * progress must come after a wait.
 */
#include "internal/testing/kube/engine_pods.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "internal/testing/engine_testbed.h"
#include "internal/testing/kube/test_client.h"

namespace brelmoth::testing::kube {
namespace {

using namespace std::chrono_literals;

// Pods on the real Engine, checked through kubectl and plain HTTPS.
class EnginePodsTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it is checked
    // again here before the Engine is used. `server_` then stays null, which TearDown copes with.
    if (IsSkipped() || HasFatalFailure()) return;
    auto pods = EnginePods::Connect();
    ASSERT_TRUE(pods) << pods.error().Message();
    FakeKubeServer::Options options;
    options.pods = std::move(*pods);
    server_ = std::make_unique<FakeKubeServer>(std::move(options));
    kubeconfig_ = server_->WriteKubeconfig();
  }
  void TearDown() override {
    // The server goes first, while what the base fixture set up for the Engine still stands.
    server_.reset();
    EngineTest::TearDown();
  }

  void create(const std::string& pod) {
    Answer a = Call(*server_, "POST", "/api/v1/namespaces/default/pods", pod);
    // A failed ASSERT leaves only this helper; the calling test goes on and fails again at its
    // next wait.
    ASSERT_EQ(a.status, 201) << a.body;
  }
  Json pod(const std::string& name) {
    return Call(*server_, "GET", "/api/v1/namespaces/default/pods/" + name).json;
  }
  // Waits until `pred` holds for the pod's stored state.
  bool waitPod(const std::string& name, const std::function<bool(const Json&)>& pred,
               std::chrono::milliseconds timeout = 60s) {
    return server_->WaitFor(
        [&](ObjectStore& s) {
          // A pod that is not in the store counts as not ready yet, so the wait goes on until it
          // appears or the time runs out.
          auto p = s.Get(*FindResource("", "pods"), "default", name);
          return p && pred(*p);
        },
        timeout);
  }
  static std::string phase(const Json& p) { return p["status"].value("phase", ""); }
  // Gives JSON null when the container has no status yet. Calling `contains` on null gives false,
  // so wait predicates can use the result without a check of their own.
  static Json state(const Json& p, const std::string& container, bool init = false) {
    for (const Json& s :
         p["status"].value(init ? "initContainerStatuses" : "containerStatuses", Json::array())) {
      if (s["name"] == container) return s["state"];
    }
    return nullptr;
  }
  static std::string waitingReason(const Json& p, const std::string& container) {
    Json st = state(p, container);
    return st.is_object() && st.contains("waiting") ? st["waiting"].value("reason", "") : "";
  }
  KubectlRun kubectl(const std::vector<std::string>& args, const std::string& input = "") {
    // The variable keeps kubectl from using WebSockets for exec, as ServeExec accepts only an
    // upgrade to SPDY/3.1.
    return Kubectl(kubeconfig_, args, input, {"KUBECTL_REMOTE_COMMAND_WEBSOCKETS=false"});
  }
  // Always passes `-i`, so standard input is attached even when `input` is empty, and never asks
  // for a terminal, so the two outputs stay apart.
  KubectlRun exec(const std::string& pod, const std::string& container, const std::string& script,
                  const std::string& input = "") {
    return kubectl({"exec", "-i", pod, "-c", container, "--", "sh", "-c", script}, input);
  }

  std::unique_ptr<FakeKubeServer> server_;
  std::string kubeconfig_;
};

// Each part serves a check below: `prepare` leaves a file for the later containers, `web` serves
// the shared volume over HTTP, and `build` runs under a strict security context with a memory
// volume of 1Mi. The one-second grace period keeps the deletion at the end short.
const char* kWorkingPod = R"({"metadata":{"name":"work"},"spec":{
  "initContainers":[{"name":"prepare","image":"brelmoth-test/job:latest",
    "command":["sh","-c","echo from-init > /data/init"],
    "volumeMounts":[{"name":"data","mountPath":"/data"}]}],
  "containers":[
    {"name":"web","image":"brelmoth-test/job:latest",
     "command":["sh","-c","echo started; echo served > /data/x; exec httpd -f -p 8080 -h /data"],
     "volumeMounts":[{"name":"data","mountPath":"/data"}]},
    {"name":"build","image":"brelmoth-test/job:latest","command":["sh","-c","exec sleep 3600"],
     "securityContext":{"runAsUser":1000,"runAsGroup":1000,"readOnlyRootFilesystem":true,
       "allowPrivilegeEscalation":false,"capabilities":{"drop":["ALL"]}},
     "volumeMounts":[{"name":"data","mountPath":"/data"},{"name":"mem","mountPath":"/mem"}]}],
  "volumes":[{"name":"data","emptyDir":{}},
             {"name":"mem","emptyDir":{"medium":"Memory","sizeLimit":"1Mi"}}],
  "terminationGracePeriodSeconds":1}})";

TEST_F(EnginePodsTest, RunsAPodLikeAKubelet) {
  create(kWorkingPod);
  // Waits for both containers and not just for the phase, because the commands below run in
  // `build` and talk to the server in `web`.
  ASSERT_TRUE(waitPod("work", [](const Json& p) {
    return phase(p) == "Running" && state(p, "web").contains("running") &&
           state(p, "build").contains("running");
  })) << pod("work").dump();
  Json p = pod("work");
  EXPECT_EQ(SchemaErrors(p), "");
  EXPECT_EQ(SchemaErrors(server_->Events("default").front()), "");
  // Init containers report under a status list of their own, hence the `true`. By now `prepare`
  // must have ended well, as the main containers run only after it.
  EXPECT_EQ(state(p, "prepare", true)["terminated"]["reason"], "Completed");
  EXPECT_EQ(p["spec"]["nodeName"], "fake-node");
  EXPECT_FALSE(p["status"].value("podIP", "").empty());

  // One network namespace and shared volumes; the init container's file is there.
  KubectlRun fetched = exec("work", "build", "wget -qO- http://127.0.0.1:8080/x; cat /data/init");
  EXPECT_EQ(fetched.out, "served\nfrom-init\n") << fetched.err;
  // The security context reached the container.
  KubectlRun who = exec("work", "build",
                        "id -u; id -g; touch /root-file 2>/dev/null || echo read-only; "
                        "grep -E '^(CapEff|NoNewPrivs)' /proc/self/status");
  // The IDs come from `runAsUser` and `runAsGroup`, the empty capability set goes with dropping
  // ALL, and NoNewPrivs is 1 because `allowPrivilegeEscalation` is false.
  EXPECT_EQ(who.out, "1000\n1000\nread-only\nCapEff:\t0000000000000000\nNoNewPrivs:\t1\n")
      << who.err;
  // The memory-backed volume keeps to its size.
  KubectlRun mem = exec("work", "build",
                        "grep ' /mem ' /proc/mounts | cut -d' ' -f3; "
                        "dd if=/dev/zero of=/mem/f bs=1024 count=2048 2>/dev/null || echo full");
  // dd tries to write 2048 blocks of 1024 bytes, 2 MiB, into a volume limited to 1 MiB, so it must
  // fail and let the shell print `full`.
  EXPECT_EQ(mem.out, "tmpfs\nfull\n") << mem.err;
  // Standard input piped through, half-closed, and the exit code carried back.
  KubectlRun piped = exec("work", "build", "cat; echo done >&2; exit 4", "abc\n");
  // `cat` ends only when its input does, so the later commands run only if the client's end of
  // input reaches the container while the output stays open.
  EXPECT_EQ(piped.out, "abc\n");
  EXPECT_NE(piped.err.find("done"), std::string::npos);
  EXPECT_EQ(piped.exit_code, 4);

  KubectlRun logs = kubectl({"logs", "work", "-c", "web"});
  // Only the first echo of `web` went to its output; the second was redirected into the volume.
  EXPECT_EQ(logs.out, "started\n") << logs.err;
  KubectlRun stamped = kubectl({"logs", "work", "-c", "web", "--timestamps"});
  EXPECT_TRUE(stamped.out.ends_with("Z started\n")) << stamped.out;
  // Checks the shape of the timestamp without knowing the time: in a form like
  // 2200-01-01T00:00:00Z, index 4 is a dash and index 10 is the T.
  EXPECT_EQ(stamped.out.substr(4, 1) + stamped.out.substr(10, 1), "-T") << stamped.out;
  KubectlRun init_logs = kubectl({"logs", "work", "-c", "prepare"});
  // `prepare` wrote only to a file, so its log is empty. The request still has to find the
  // container by its init name after it has ended.
  EXPECT_EQ(init_logs.out, "") << init_logs.err;
  // Sent without kubectl, so that the request surely names no container. With two to choose from,
  // the server must refuse and list them.
  Answer ambiguous = Call(*server_, "GET", "/api/v1/namespaces/default/pods/work/log");
  EXPECT_EQ(ambiguous.status, 400);
  EXPECT_EQ(ambiguous.json["message"],
            "a container name must be specified for pod work, choose one of: [web build] or one "
            "of the init containers: [prepare]");

  KubectlRun del = kubectl({"delete", "pod", "work"});
  EXPECT_EQ(del.exit_code, 0) << del.err;
  // Waits on the store itself, as the pod's entry goes only when its removal is complete.
  EXPECT_TRUE(server_->WaitFor([](ObjectStore& s) { return s.Snapshot("pods").empty(); }, 60s));
  bool killing = false;
  for (const Json& e : server_->Events("default")) killing = killing || e["reason"] == "Killing";
  EXPECT_TRUE(killing);
}

TEST_F(EnginePodsTest, ReportsFailuresAsTheKubeletWould) {
  // The four pods are created together so that they run into their ends side by side instead of
  // one wait after another. `nopull` names a registry on port 1 of the local host, where no
  // registry is expected to answer; `slow` would sleep for an hour but has a deadline of one
  // second.
  create(R"({"metadata":{"name":"nopull"},"spec":{"containers":[
    {"name":"build","image":"127.0.0.1:1/brelmoth-test/missing:nope"}]}})");
  create(R"({"metadata":{"name":"fails"},"spec":{"restartPolicy":"Never","containers":[
    {"name":"build","image":"brelmoth-test/job:latest","command":["sh","-c","echo bye; exit 3"]}]}})");
  create(R"({"metadata":{"name":"slow"},"spec":{"activeDeadlineSeconds":1,"containers":[
    {"name":"build","image":"brelmoth-test/job:latest","command":["sleep","3600"]}]}})");
  create(R"({"metadata":{"name":"evicted"},"spec":{"containers":[
    {"name":"build","image":"brelmoth-test/job:latest","command":["sleep","3600"]}]}})");

  EXPECT_TRUE(waitPod("nopull", [](const Json& p) {
    return waitingReason(p, "build") == "ErrImagePull";
  })) << pod("nopull").dump();
  // A pod whose image can't be pulled has started no container, so it stays Pending and does not
  // become Failed.
  EXPECT_EQ(phase(pod("nopull")), "Pending");
  EXPECT_TRUE(waitPod("fails", [](const Json& p) { return phase(p) == "Failed"; }));
  // The exit code 3 of the script must come through unchanged, with the reason Error that goes
  // with a non-zero exit.
  Json ended = state(pod("fails"), "build")["terminated"];
  EXPECT_EQ(ended["exitCode"], 3);
  EXPECT_EQ(ended["reason"], "Error");
  EXPECT_TRUE(waitPod(
      "slow", [](const Json& p) { return p["status"].value("reason", "") == "DeadlineExceeded"; }));
  EXPECT_EQ(phase(pod("slow")), "Failed");

  ASSERT_TRUE(waitPod("evicted", [](const Json& p) { return phase(p) == "Running"; }));
  server_->LoseNode("default", "evicted");
  // Read at once, without a wait, so LoseNode must have changed the stored phase by the time it
  // returns.
  EXPECT_EQ(phase(pod("evicted")), "Unknown");
  server_->RestoreNode("default", "evicted");
  server_->EvictPod("default", "evicted", "The node was low on resource: memory.");
  // Waits for the container to end and only then reads the phase and reason, which must still be
  // those of the eviction and not of an ordinary exit.
  EXPECT_TRUE(
      waitPod("evicted", [](const Json& p) { return state(p, "build").contains("terminated"); }));
  Json evicted = pod("evicted");
  EXPECT_EQ(phase(evicted), "Failed");
  EXPECT_EQ(evicted["status"]["reason"], "Evicted");

  std::string reasons;
  // The namespace holds the events of all four pods, so they are filtered by the object they are
  // about.
  for (const Json& e : server_->Events("default")) {
    if (e["involvedObject"]["name"] == "nopull") reasons += e.value("reason", "") + " ";
  }
  EXPECT_NE(reasons.find("Failed"), std::string::npos) << reasons;
  // No container is named, which is fine for a pod with one. The log request is refused, and the
  // message ends with the waiting reason from the pod's status.
  KubectlRun waiting = kubectl({"logs", "nopull"});
  EXPECT_NE(waiting.err.find("is waiting to start: ErrImagePull"), std::string::npos)
      << waiting.err;
}

TEST_F(EnginePodsTest, PullsWithThePodsPullSecret) {
  auto registry = TestRegistry::Start("tester", "s3cret");
  ASSERT_TRUE(registry) << registry.error().Message();
  auto ref = (*registry)->Push(kJobImage, "pulled/job:1");
  ASSERT_TRUE(ref) << ref.error().Message();
  // Registered right after the push, so that the image is removed even if a later ASSERT ends the
  // test.
  RemoveImageAtEnd(*ref);
  // The pod without the secret goes first and is seen to fail before the other is created. Once a
  // pull has succeeded the image is on the Engine, and a pod could start from it without asking
  // the registry.
  create(R"({"metadata":{"name":"refused"},"spec":{"containers":[{"name":"build","image":")" +
         *ref + R"(","command":["sleep","3600"]}]}})");
  ASSERT_TRUE(waitPod("refused", [](const Json& p) {
    return waitingReason(p, "build") == "ErrImagePull";
  })) << pod("refused").dump();

  // The credentials are keyed by registry host, which must match the host part of the image
  // reference for them to be used.
  std::string config =
      R"({"auths":{")" + (*registry)->Host() + R"(":{"username":"tester","password":"s3cret"}}})";
  // `stringData` takes the text as it is, where `data` would need it in base64.
  Json secret = {{"metadata", {{"name", "pull"}}},
                 {"type", "kubernetes.io/dockerconfigjson"},
                 {"stringData", {{".dockerconfigjson", config}}}};
  ASSERT_EQ(Call(*server_, "POST", "/api/v1/namespaces/default/secrets", secret.dump()).status,
            201);
  create(R"({"metadata":{"name":"pulled"},"spec":{"imagePullSecrets":[{"name":"pull"}],
    "containers":[{"name":"build","image":")" +
         *ref + R"(","command":["sleep","3600"]}]}})");
  EXPECT_TRUE(waitPod("pulled", [](const Json& p) { return phase(p) == "Running"; }))
      << pod("pulled").dump();
}

TEST_F(EnginePodsTest, FollowsLogsUntilTheStreamIsCut) {
  create(R"({"metadata":{"name":"talker"},"spec":{"containers":[{"name":"build",
    "image":"brelmoth-test/job:latest",
    "command":["sh","-c","i=0; while true; do i=$((i+1)); echo line $i; sleep 0.1; done"]}]}})");
  ASSERT_TRUE(waitPod("talker", [](const Json& p) { return phase(p) == "Running"; }));
  // Without `follow` the request returns with what is there. The container prints without end, so
  // exactly one newline shows that `tailLines` was applied.
  Answer tail = Call(*server_, "GET", "/api/v1/namespaces/default/pods/talker/log?tailLines=1");
  EXPECT_EQ(std::count(tail.body.begin(), tail.body.end(), '\n'), 1) << tail.body;
  // A start time far in the future matches no line, and this must give an empty 200 and not an
  // error.
  Answer later = Call(*server_, "GET",
                      "/api/v1/namespaces/default/pods/talker/log?sinceTime=2200-01-01T00:00:00Z");
  EXPECT_EQ(later.status, 200);
  EXPECT_EQ(later.body, "");
  Answer followed;
  // Set on the reader's thread and polled on this one, hence atomic. `followed` has no such guard
  // and may be read only after the join.
  std::atomic<bool> flowing{false};
  std::thread reader([&] {
    followed = Stream(*server_, "/api/v1/namespaces/default/pods/talker/log?follow=true",
                      [&](const std::string& so_far) {
                        if (so_far.find("\n") != std::string::npos) flowing = true;
                      });
  });
  // Cut once the stream has delivered a line; the client then sees a broken body.
  while (!flowing) std::this_thread::sleep_for(10ms);
  server_->CutLogStreams();
  reader.join();
  EXPECT_EQ(followed.status, 0);  // the transfer failed
  // The stream was opened without a tail or start time, so it begins with the first line. What
  // came before the cut must have been kept although the transfer failed.
  EXPECT_NE(followed.body.find("line 1\n"), std::string::npos) << followed.body;
}

}  // namespace
}  // namespace brelmoth::testing::kube
