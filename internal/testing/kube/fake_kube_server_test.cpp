/*
 * Puts a fake Kubernetes API server through its paces and checks status codes, JSON answers and
 * the objects left in its store. Each test builds its own FakeKubeServer, so no object, token,
 * rule or planned failure carries over to the next. Requests go through Call, which yields the
 * status, the raw body and the parsed JSON; where the API is not enough, Store and WaitFor reach
 * the server's objects directly. ASSERT stops a test where a failed set-up step would make later
 * checks meaningless. The last two tests bring in outside judges, a schema checker and kubectl.
 */
#include "internal/testing/kube/fake_kube_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "internal/testing/kube/test_client.h"

namespace brelmoth::testing::kube {
namespace {

using namespace std::chrono_literals;

// Gives no namespace and no status, so what answers show there comes from the server. Tests rely
// on the name p1 and on both labels; the selector test inherits tier=front from here.
const std::string kPod =
    R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"p1","labels":{"app":"web","tier":"front"}},
  "spec":{"containers":[{"name":"c","image":"busybox"}]}})";

// The wrong token is refused, yet the request is still logged: after both calls the log holds the
// 401 first and the 200 last. Calls that leave the token out act as "admin".
TEST(FakeKubeServer, AnswersWithTokenOnly) {
  FakeKubeServer server;
  EXPECT_EQ(Call(server, "GET", "/version", "", "application/json", "wrong").status, 401);
  Answer v = Call(server, "GET", "/version");
  EXPECT_EQ(v.status, 200);
  EXPECT_EQ(v.json["gitVersion"], "v1.32.0");
  EXPECT_EQ(server.Requests().back().user, "admin");
  EXPECT_EQ(server.Requests().front().status, 401);
}

TEST(FakeKubeServer, KeepsObjectsAndAnswersStatusErrors) {
  FakeKubeServer server;
  Answer created = Call(server, "POST", "/api/v1/namespaces/default/pods", kPod);
  ASSERT_EQ(created.status, 201) << created.body;
  const auto& meta = created.json["metadata"];
  // A UUID in text form has 32 hex digits and 4 dashes, which makes 36.
  EXPECT_EQ(meta["uid"].get<std::string>().size(), 36u);
  EXPECT_FALSE(meta["resourceVersion"].get<std::string>().empty());
  EXPECT_TRUE(meta.contains("creationTimestamp"));
  EXPECT_EQ(meta["namespace"], "default");
  EXPECT_EQ(created.json["status"]["phase"], "Pending");

  // A refused request and the Status object it must bring. An empty message means the text is not
  // compared, only code and reason.
  struct Case {
    std::string method, path, body;
    int status;
    std::string reason, message;
  } cases[] = {
      {"POST", "/api/v1/namespaces/default/pods", kPod, 409, "AlreadyExists",
       "pods \"p1\" already exists"},
      {"GET", "/api/v1/namespaces/default/pods/none", "", 404, "NotFound",
       "pods \"none\" not found"},
      {"POST", "/api/v1/namespaces/missing/secrets", R"({"metadata":{"name":"s"}})", 404,
       "NotFound", "namespaces \"missing\" not found"},
      {"POST", "/api/v1/namespaces/default/pods",
       R"({"metadata":{"name":"p2"},"spec":{"containers":[]}})", 422, "Invalid",
       "Pod \"p2\" is invalid: spec.containers: Required value"},
      {"POST", "/api/v1/namespaces/default/secrets", R"({"metadata":{"name":"Bad_Name"}})", 422,
       "Invalid", ""},
      {"POST", "/api/v1/namespaces/default/secrets",
       R"({"metadata":{"name":"s","labels":{"a":"b c"}}})", 422, "Invalid", ""},
      {"GET", "/api/v1/namespaces/default/pods?labelSelector=a%20in%20(", "", 400, "BadRequest",
       ""},
      {"GET", "/api/v1/namespaces/default/pods?fieldSelector=spec.image%3Dx", "", 400, "BadRequest",
       "field label not supported: spec.image"},
      // Command options are judged before the pod's containers, which do not run here.
      {"POST",
       "/api/v1/namespaces/default/pods/p1/exec?container=c&command=true&stdin=false&stdout=false&"
       "stderr=false&tty=false",
       "", 400, "BadRequest", "you must specify at least 1 of stdin, stdout, stderr"},
  };
  // The cases share one server, and the first needs the p1 created above to collide with. Each
  // error is checked both as the HTTP status and as the code inside the body.
  for (const Case& c : cases) {
    Answer a = Call(server, c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.path << " " << a.body;
    EXPECT_EQ(a.json["kind"], "Status") << a.body;
    EXPECT_EQ(a.json["code"], c.status) << a.body;
    EXPECT_EQ(a.json["reason"], c.reason) << a.body;
    if (!c.message.empty()) {
      EXPECT_EQ(a.json["message"], c.message);
    }
  }
}

// dryRun=All must give the answer a real request would give while the store stays as it was; plain
// GETs afterwards show whether anything was kept.
TEST(FakeKubeServer, DryRunsStoreNothing) {
  FakeKubeServer server;
  Answer dry = Call(server, "POST", "/api/v1/namespaces/default/pods?dryRun=All", kPod);
  EXPECT_EQ(dry.status, 201);
  EXPECT_EQ(dry.json["metadata"]["name"], "p1");
  EXPECT_EQ(Call(server, "GET", "/api/v1/namespaces/default/pods/p1").status, 404);
  // A dry run still checks the object.
  EXPECT_EQ(Call(server, "POST", "/api/v1/namespaces/default/pods?dryRun=All",
                 R"({"metadata":{"name":"p"},"spec":{}})")
                .status,
            422);
  ASSERT_EQ(Call(server, "POST", "/api/v1/namespaces/default/pods", kPod).status, 201);
  EXPECT_EQ(Call(server, "DELETE", "/api/v1/namespaces/default/pods/p1?dryRun=All").status, 200);
  EXPECT_EQ(Call(server, "PATCH", "/api/v1/namespaces/default/pods/p1?dryRun=All",
                 R"({"metadata":{"labels":{"x":"y"}}})", "application/merge-patch+json")
                .json["metadata"]["labels"]["x"],
            "y");
  // Status 200 shows that the dry delete left p1 in place, and the missing label x that the dry
  // patch, whose answer did show x=y, was not written back.
  Answer kept = Call(server, "GET", "/api/v1/namespaces/default/pods/p1");
  EXPECT_EQ(kept.status, 200);
  EXPECT_FALSE(kept.json["metadata"]["labels"].contains("x"));
}

// Pod a is web and Running, b web and Pending, c db and Running. All three keep tier=front from
// kPod, so !tier matches none of them.
TEST(FakeKubeServer, ListsByLabelAndFieldSelectors) {
  FakeKubeServer server;
  for (auto [name, app, phase] :
       {std::tuple{"a", "web", "Running"}, {"b", "web", "Pending"}, {"c", "db", "Running"}}) {
    nlohmann::json pod = nlohmann::json::parse(kPod);
    pod["metadata"]["name"] = name;
    pod["metadata"]["labels"]["app"] = app;
    ASSERT_EQ(Call(server, "POST", "/api/v1/namespaces/default/pods", pod.dump()).status, 201);
    // The phase is written straight into the store, since a pod created over the API starts as
    // Pending and a and c have to be Running.
    server.Store().Update("pods", "default", name, [&](nlohmann::json& p) {
      p["status"]["phase"] = phase;
      return true;
    });
  }
  // Joins the listed names into one string, clear enough because each is a single letter;
  // comparing it also fixes the list's order. Queries come percent-encoded: %3D is "=" and %20 a
  // space.
  auto names = [&](const std::string& query) {
    Answer a = Call(server, "GET", "/api/v1/namespaces/default/pods?" + query);
    std::string out;
    for (const auto& item : a.json["items"]) out += item["metadata"]["name"].get<std::string>();
    return out;
  };
  EXPECT_EQ(names(""), "abc");
  EXPECT_EQ(names("labelSelector=app%3Dweb"), "ab");
  EXPECT_EQ(names("labelSelector=app!%3Dweb"), "c");
  EXPECT_EQ(names("labelSelector=app%20in%20(db,cache)"), "c");
  EXPECT_EQ(names("labelSelector=app%20notin%20(db),tier"), "ab");
  EXPECT_EQ(names("labelSelector=!tier"), "");
  EXPECT_EQ(names("fieldSelector=status.phase%3DRunning"), "ac");
  EXPECT_EQ(names("fieldSelector=status.phase%3DRunning,metadata.name!%3Da"), "c");
  // Both selectors must hold: app=web leaves a and b, and phase Pending then leaves b. Here "=="
  // means the same as "=".
  EXPECT_EQ(names("labelSelector=app%3Dweb&fieldSelector=status.phase%3D%3DPending"), "b");
}

// The finalizer holds the namespace back once it is deleted. Without it the namespace could be
// gone before the checks on Terminating run.
TEST(FakeKubeServer, DeletesANamespaceThroughTerminating) {
  FakeKubeServer server;
  ASSERT_EQ(Call(server, "POST", "/api/v1/namespaces",
                 R"({"metadata":{"name":"job-1","finalizers":["test/hold"]}})")
                .status,
            201);
  ASSERT_EQ(Call(server, "POST", "/api/v1/namespaces/job-1/pods", kPod).status, 201);
  Answer del = Call(server, "DELETE", "/api/v1/namespaces/job-1");
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.json["status"]["phase"], "Terminating");
  EXPECT_TRUE(del.json["metadata"].contains("deletionTimestamp"));
  Answer refused =
      Call(server, "POST", "/api/v1/namespaces/job-1/secrets", R"({"metadata":{"name":"s"}})");
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(refused.json["message"],
            "secrets \"s\" is forbidden: unable to create new content in namespace job-1 "
            "because it is being terminated");
  // The pods may go only after the delete has been answered, so this waits up to 10 seconds
  // instead of looking once.
  EXPECT_TRUE(
      server.WaitFor([](ObjectStore& s) { return s.Snapshot("pods", "job-1").empty(); }, 10s));
  EXPECT_EQ(Call(server, "GET", "/api/v1/namespaces/job-1").json["status"]["phase"], "Terminating");
  // A null in a merge patch removes the key, which lifts the finalizer and lets the deletion
  // finish.
  ASSERT_EQ(Call(server, "PATCH", "/api/v1/namespaces/job-1", R"({"metadata":{"finalizers":null}})",
                 "application/merge-patch+json")
                .status,
            200);
  // The two left are default and kube-system, which a new server starts with.
  EXPECT_TRUE(
      server.WaitFor([](ObjectStore& s) { return s.Snapshot("namespaces").size() == 2; }, 10s));
  EXPECT_EQ(Call(server, "GET", "/api/v1/namespaces/job-1").status, 404);
}

// A rule gives verb, API group, resource, subresource and namespace, in that order. The empty
// group is the core API, and an empty namespace matches any, which is why the log rule also holds
// in namespace x.
TEST(FakeKubeServer, AnswersAccessReviewsAndEnforcesGrantedRights) {
  FakeKubeServer server;
  server.AddToken("t-runner", "runner");
  server.Grant("runner", Rule{"create", "", "pods", "", "ci"});
  server.Grant("runner", Rule{"get", "", "pods", "log", ""});
  // Asks as runner, since this kind of review is about its caller. A denial is no HTTP error: the
  // answer is 201 either way and the verdict stands in status.allowed.
  auto review = [&](const std::string& attrs) {
    Answer a = Call(server, "POST", "/apis/authorization.k8s.io/v1/selfsubjectaccessreviews",
                    R"({"apiVersion":"authorization.k8s.io/v1","kind":"SelfSubjectAccessReview",
                        "spec":{"resourceAttributes":)" +
                        attrs + "}}",
                    "application/json", "t-runner");
    EXPECT_EQ(a.status, 201) << a.body;
    return a.json["status"]["allowed"].get<bool>();
  };
  EXPECT_TRUE(review(R"({"verb":"create","resource":"pods","namespace":"ci"})"));
  EXPECT_FALSE(review(R"({"verb":"create","resource":"pods","namespace":"default"})"));
  EXPECT_FALSE(
      review(R"({"verb":"create","resource":"pods","subresource":"exec","namespace":"ci"})"));
  EXPECT_TRUE(review(R"({"verb":"get","resource":"pods","subresource":"log","namespace":"x"})"));
  EXPECT_FALSE(review(R"({"verb":"create","resource":"namespaces"})"));

  // Runner may get pods/log but not the pod itself. Rights are judged before the lookup, so a pod
  // that was never created gives 403, not 404.
  Answer denied =
      Call(server, "GET", "/api/v1/namespaces/ci/pods/p", "", "application/json", "t-runner");
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.json["message"],
            "pods \"p\" is forbidden: User \"runner\" cannot get resource \"pods\" in API group "
            "\"\" in the namespace \"ci\"");
  // For a create the message names no object, although the body carries a name, and a resource
  // outside the core group is written with its group appended.
  Answer cluster =
      Call(server, "POST", "/apis/networking.k8s.io/v1/namespaces/default/networkpolicies",
           R"({"metadata":{"name":"x"}})", "application/json", "t-runner");
  EXPECT_EQ(cluster.json["message"],
            "networkpolicies.networking.k8s.io is forbidden: User \"runner\" cannot create "
            "resource \"networkpolicies\" in API group \"networking.k8s.io\" in the namespace "
            "\"default\"");
}

// Matching requests use up the planned failure: with a count of 2 the first two GETs answer 503,
// and the third reaches the store, where x is missing, hence 404.
TEST(FakeKubeServer, InjectsFailuresAndDelays) {
  FakeKubeServer server;
  server.FailNext("GET", "/api/v1/namespaces/*/pods/**", 503, 2);
  EXPECT_EQ(Call(server, "GET", "/api/v1/namespaces/default/pods/x").status, 503);
  EXPECT_EQ(Call(server, "GET", "/api/v1/namespaces/default/pods/x").json["reason"],
            "ServiceUnavailable");
  EXPECT_EQ(Call(server, "GET", "/api/v1/namespaces/default/pods/x").status, 404);
  // The empty method covers GET too. Only a lower bound is checked afterwards, so a slow machine
  // cannot fail the test.
  server.Delay("", "/version", 300ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Call(server, "GET", "/version").status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST(FakeKubeServer, CollectsObjectsWhoseOwnerIsGone) {
  FakeKubeServer server;
  Answer pod = Call(server, "POST", "/api/v1/namespaces/default/pods", kPod);
  // The server turns plain stringData into base64 under data. The byte of "b" is 0x62, bits
  // 01100010: the groups 011000 and 10, padded to 100000, are 24 and 32, letters Y and g, and two
  // "=" fill the four places.
  ASSERT_EQ(Call(server, "POST", "/api/v1/namespaces/default/secrets",
                 R"({"metadata":{"name":"pull"},"stringData":{"a":"b"}})")
                .json["data"]["a"],
            "Yg==");
  // The uid is spliced in from the create answer because an owner reference identifies its owner
  // by uid, not by name alone.
  std::string patch =
      R"({"metadata":{"ownerReferences":[{"apiVersion":"v1","kind":"Pod","name":"p1","uid":")" +
      pod.json["metadata"]["uid"].get<std::string>() +
      R"(","controller":true,"blockOwnerDeletion":false}]}})";
  ASSERT_EQ(Call(server, "PATCH", "/api/v1/namespaces/default/secrets/pull", patch,
                 "application/merge-patch+json")
                .status,
            200);
  ASSERT_EQ(Call(server, "DELETE", "/api/v1/namespaces/default/pods/p1").status, 200);
  EXPECT_TRUE(server.WaitFor([](ObjectStore& s) { return s.Snapshot("secrets").empty(); }, 10s));
}

// The objects the fake answers keep to the API's schema, checked by a second implementation.
TEST(FakeKubeServer, AnswersObjectsThatKeepToTheSchema) {
  FakeKubeServer server;
  Answer pod = Call(server, "POST", "/api/v1/namespaces/default/pods", kPod);
  EXPECT_EQ(SchemaErrors(pod.json), "");
  Answer ns = Call(server, "GET", "/api/v1/namespaces/default");
  EXPECT_EQ(SchemaErrors(ns.json), "");
  Answer list = Call(server, "GET", "/api/v1/namespaces/default/pods");
  EXPECT_EQ(SchemaErrors(list.json), "");
  Answer review = Call(server, "POST", "/apis/authorization.k8s.io/v1/selfsubjectaccessreviews",
                       R"({"spec":{"resourceAttributes":{"verb":"get","resource":"pods"}}})");
  EXPECT_EQ(SchemaErrors(review.json), "");
  // A control for the checker itself: with a number as image it has to complain, or the empty
  // results above would prove nothing.
  nlohmann::json bad = pod.json;
  bad["spec"]["containers"][0]["image"] = 5;
  EXPECT_NE(SchemaErrors(bad).find("image must be string"), std::string::npos);
}

// kubectl, built apart from this project, reads the fake's discovery, objects and errors.
TEST(FakeKubeServer, ServesKubectl) {
  FakeKubeServer server;
  std::string kubeconfig = server.WriteKubeconfig();
  KubectlRun created = Kubectl(kubeconfig, {"create", "-f", "-", "-o", "name"}, kPod);
  ASSERT_EQ(created.exit_code, 0) << created.err;
  EXPECT_EQ(created.out, "pod/p1\n");
  KubectlRun got = Kubectl(
      kubeconfig, {"get", "pods", "-l", "app=web", "-o", "jsonpath={.items[*].metadata.name}"});
  EXPECT_EQ(got.exit_code, 0) << got.err;
  EXPECT_EQ(got.out, "p1");
  KubectlRun missing = Kubectl(kubeconfig, {"get", "pod", "nope"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("pods \"nope\" not found"), std::string::npos) << missing.err;
  KubectlRun again = Kubectl(kubeconfig, {"create", "-f", "-"}, kPod);
  EXPECT_NE(again.err.find("AlreadyExists"), std::string::npos) << again.err;
  KubectlRun ns = Kubectl(kubeconfig, {"get", "ns", "-o", "name"});
  EXPECT_EQ(ns.out, "namespace/default\nnamespace/kube-system\n") << ns.err;
  // Without --wait=false kubectl would stay until the pod is gone. The GET after it expects 404 at
  // once, so a pod's deletion has to take effect before it is answered.
  KubectlRun del = Kubectl(kubeconfig, {"delete", "pod", "p1", "--wait=false"});
  EXPECT_EQ(del.exit_code, 0) << del.err;
  EXPECT_EQ(Call(server, "GET", "/api/v1/namespaces/default/pods/p1").status, 404);
}

}  // namespace
}  // namespace brelmoth::testing::kube
