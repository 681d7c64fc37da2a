/*
 * Runs JobObjects against an in-memory cluster and checks which calls it sends, what it records
 * for removal and what is left after Teardown. An ObjectsBed holds one job's settings, client, log
 * and warnings; a test adjusts it, and objects() builds the JobObjects over it on first use. Many
 * checks compare newCalls(), which returns the calls since it was last read, so the order of reads
 * matters. FailNext makes a chosen call fail, while HoldNext lets a create take effect after its
 * caller was given an error.
 */
#include "internal/executor/kubernetes/job_objects.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/executor/errors.h"
#include "internal/executor/kubernetes/memory_client_for_test.h"
#include "internal/executor/kubernetes/variables.h"
#include "internal/rt/crypto.h"
#include "internal/rt/io.h"
#include "internal/testing/kube_schema/kube_schema.h"

// A namespace of its own: the test program is a unity build, and other tests here give their
// helpers the same names.
namespace brelmoth::executor::kubernetes::job_objects_test {
namespace {

using nlohmann::json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Expected names such as kPod + "-pull" rely on dnsName returning this text and its suffix
// unchanged.
const std::string kPod = "vorlank-abcd1234-42-0a1b2c";
// Has neither the outer "auths" object nor an "auth" field, so the test of the pull secret can see
// both being added.
const std::string kAuthConfig = R"({"r.local":{"username":"u","password":"pw"}})";

// The error carries an API status and so counts as the server's answer. A plain rt::Error stands
// for a request that got none; MayHaveBeenCreated tells the two apart.
rt::Error apiError(int code, std::string reason, std::string message) {
  return kube::MakeStatusError(
      {.Code = code, .Reason = std::move(reason), .Message = std::move(message)});
}

// Without `labels` the field stays unset, which is how the cache claim test makes a claim that has
// no labels at all.
kube::ObjectMeta namedMeta(std::string name, std::optional<Labels> labels = std::nullopt) {
  kube::ObjectMeta m;
  m.Name = std::move(name);
  if (labels) m.Labels = kube::StringMap(labels->begin(), labels->end());
  return m;
}

// One job's JobObjects over a memory client: a per_job namespace unless share() makes it the
// shared namespace "ci".
struct ObjectsBed {
  // A default policy block, with which CreateNetworkPolicy does create the policy.
  ObjectsBed() { section.NetworkPolicy.emplace(); }

  // The shared namespace `name`, which the cluster has when `exists`.
  void share(bool exists = true, std::string name = "ci") {
    // JobObjects refers to the section, `ns` and `account`, so changes to them also reach one that
    // is already built.
    section.NamespaceStrategy = "shared";
    section.Namespace = name;
    ns = name;
    account.clear();
    if (exists) {
      kube::Namespace n;
      n.Metadata = namedMeta(name);
      // Put stores the object without adding to the client's calls, so newCalls() shows just what
      // JobObjects sent.
      client.Put("", n);
    }
  }
  // Size and AccessMode are not set, so the claim gets the defaults 10Gi and ReadWriteOnce; the
  // storage class shows that a configured value is passed on.
  void useCacheVolume() {
    section.Cache.emplace();
    section.Cache->Mode = "volume";
    section.Cache->StorageClass = "fast";
  }
  // Built on first use. The limits are copied into the context at that moment, so a test that
  // changes them must do so before its first call of objects().
  JobObjects& objects() {
    if (!made) {
      made = std::make_unique<JobObjects>(JobObjects::Context{
          .client = client,
          .section = section,
          .ns = ns,
          .pod_name = pod,
          .service_account = account,
          .labels = labels,
          .logger = logger,
          .warn = [this](std::string_view text) { warnings.emplace_back(text); },
          .limits = limits});
    }
    return *made;
  }
  // The client's calls since the last look.
  std::vector<std::string> newCalls() {
    // Calls() returns the whole history, and `seen` marks how much of it was handed out. Tests
    // also call this as a bare statement to drop the calls of their setup.
    std::vector<std::string> all = client.Calls();
    std::vector<std::string> fresh(all.begin() + static_cast<ptrdiff_t>(seen), all.end());
    seen = all.size();
    return fresh;
  }
  // The created objects of `kind` ("Secret", ...), in creation order.
  std::vector<json> created(std::string_view kind) {
    std::vector<json> out;
    for (const std::string& text : client.Created()) {
      json doc = json::parse(text);
      if (doc["kind"] == kind) out.push_back(std::move(doc));
    }
    return out;
  }

  testing::MemoryClient client;
  // With no strategy set, the section works as per_job, which the tests of the job's own namespace
  // rely on.
  config::Kubernetes section;
  std::string ns = "vorlank-job-42-0a1b2c";
  std::string pod = kPod;
  std::string account = kPod + "-job";
  // The same map is the context's labels and the expected value in the label checks.
  Labels labels = jobLabels("abcd1234", "s_sys", kPod, 42, "7");
  std::shared_ptr<rt::StringWriter> records = std::make_shared<rt::StringWriter>();
  // Debug level, because AdoptSecrets reports its failures only there.
  log::Logger logger{records, log::Options{.level = log::Level::kDebug}};
  std::vector<std::string> warnings;
  // Short, so that a teardown after a create without answer waits briefly.
  CreateLimits limits{.server = std::chrono::milliseconds(50),
                      .client = std::chrono::milliseconds(300)};
  // A scope that a test can cancel to end the job. Teardown is often given another one, as cleanup
  // has to work after the job's scope has ended.
  rt::Scope scope = rt::Scope().Child();  // the job's
  size_t seen = 0;
  // Declared last, so it is destroyed first, before the client, section and strings that it refers
  // to.
  std::unique_ptr<JobObjects> made;
};

// Two service containers whose environment holds one masked value beside a plain one.
std::vector<ServiceSpec> servicesWithSecrets() {
  // The masked variable goes to the secret and gets a SecretKey; the public one stays a plain
  // value. Both services receive both variables, so the secret ends up with two entries.
  const vars::List variables = {{.Key = "DB_USER", .Value = "app", .Public = true},
                                {.Key = "DB_PASSWORD", .Value = "m4sked", .Masked = true}};
  std::vector<ServiceSpec> services;
  for (const char* name : {"svc-0-db", "svc-1-cache"}) {
    services.push_back({.Name = name, .Image = "img", .Env = serviceEnvVars(variables, {}, name)});
  }
  return services;
}

// A pod whose init container asks for more CPU than its containers together.
kube::Pod podWithLimits() {
  kube::Pod pod;
  // The totals differ by resource. CPU: the init container's 2 beats 1 + 0.5 = 1.5, so 2 counts.
  // Memory: the init container states none, so the sum 1Gi + 1Gi = 2Gi counts.
  rt::Error err = kube::FromJSON(R"({"metadata":{"name":"p"},"spec":{
      "initContainers":[{"name":"prepare","image":"h","resources":{"limits":{"cpu":"2"}}}],
      "containers":[
        {"name":"build","image":"a","resources":{"limits":{"cpu":"1","memory":"1Gi"}}},
        {"name":"helper","image":"h","resources":{"limits":{"cpu":"500m","memory":"1Gi"}}}]}})",
                                 pod, "pod");
  EXPECT_FALSE(err) << err.Message();
  return pod;
}

// Walks through the creates of a job with its own namespace in order, then checks that one
// namespace delete is the whole teardown.
TEST(JobObjectsTest, PerJobMakesItsNamespaceAndRemovesItWhole) {
  ObjectsBed bed;
  // There is a memory limit but no memory request, so the limit range below has both defaults
  // while its defaultRequest holds CPU alone.
  bed.section.Build = {.CPURequest = "250m", .CPULimit = "1", .MemoryLimit = "1Gi"};
  JobObjects& objects = bed.objects();
  ASSERT_FALSE(objects.EnsureNamespace(bed.scope));
  EXPECT_TRUE(objects.own_namespace());
  ASSERT_FALSE(objects.CreateNetworkPolicy(bed.scope));
  ASSERT_FALSE(objects.CreatePullSecret(bed.scope, kAuthConfig));
  ASSERT_FALSE(objects.CreateEnvSecret(bed.scope, servicesWithSecrets()));
  ASSERT_FALSE(objects.Bound(bed.scope, podWithLimits()));
  const std::string& ns = bed.ns;
  // The namespace has to come first, as the other objects are created inside it.
  EXPECT_THAT(bed.newCalls(), ElementsAre("create Namespace /" + ns,
                                          "create NetworkPolicy " + ns + "/" + kPod + "-deny",
                                          "create Secret " + ns + "/" + kPod + "-pull",
                                          "create Secret " + ns + "/" + kPod + "-env",
                                          "create ResourceQuota " + ns + "/vorlank-job",
                                          "create LimitRange " + ns + "/vorlank-job",
                                          "create ServiceAccount " + ns + "/" + kPod + "-job"));

  const json labels(bed.labels);
  EXPECT_EQ(bed.created("Namespace").at(0)["metadata"], json({{"name", ns}, {"labels", labels}}));
  // Every pod of its own namespace is the job's, so the policy selects them all.
  EXPECT_EQ(bed.created("NetworkPolicy").at(0)["spec"]["podSelector"], json::object());
  // These are the totals worked out for podWithLimits, under "limits." keys, beside the fixed
  // count of two pods.
  EXPECT_EQ(bed.created("ResourceQuota").at(0)["spec"]["hard"],
            json::parse(R"({"pods":"2","limits.cpu":"2","limits.memory":"2Gi"})"));
  EXPECT_EQ(bed.created("LimitRange").at(0)["spec"]["limits"],
            json::parse(R"([{"type":"Container","default":{"cpu":"1","memory":"1Gi"},
                             "defaultRequest":{"cpu":"250m"}}])"));
  const json account = bed.created("ServiceAccount").at(0);
  EXPECT_EQ(account["automountServiceAccountToken"], false);
  // Covers the objects made through different code paths, so a create that forgets the job's
  // labels fails here.
  for (const std::string& object : bed.client.Created()) {
    EXPECT_EQ(json::parse(object)["metadata"]["labels"], labels) << object;
  }
  EXPECT_EQ(::brelmoth::testing::KubeSchemaErrors(bed.client.Created()), "");

  // The namespace takes everything in it along: nothing is deleted by name.
  ASSERT_FALSE(objects.Teardown(bed.scope));
  // The single read shows that the wait ends as soon as the namespace is gone; the grace of 30
  // comes from a section that sets none.
  EXPECT_THAT(bed.newCalls(),
              ElementsAre("delete Namespace /" + ns + " grace=30", "get Namespace /" + ns));
  EXPECT_FALSE(bed.client.Has(kube::Kind::kNamespace, "", ns));
  EXPECT_FALSE(bed.client.Has(kube::Kind::kSecret, ns, kPod + "-pull"));
}

TEST(JobObjectsTest, PerJobNamespaceStillTerminatingIsOnlyLogged) {
  ObjectsBed bed;
  ASSERT_FALSE(bed.objects().EnsureNamespace(bed.scope));
  // Keeps the namespace visible to far more reads than the wait can make, so the wait has to end
  // by time.
  bed.client.terminating_reads = 1000;
  // The 100 ms of this scope cut the wait short, which otherwise could last Teardown's own 30
  // seconds. The result must still be no error.
  EXPECT_FALSE(bed.objects().Teardown(rt::Scope().WithTimeout(std::chrono::milliseconds(100))));
  EXPECT_THAT(bed.records->data(), HasSubstr("the job namespace is still terminating"));
  EXPECT_THAT(bed.records->data(), HasSubstr(bed.ns));
}

// Each case changes one thing before Bound and lists the kinds whose creation was attempted, in
// order, so the list also shows where Bound stopped.
TEST(JobObjectsTest, BoundFillsOnlyTheJobsOwnNamespace) {
  const struct {
    std::string name;
    std::function<void(ObjectsBed&)> edit;
    std::string want_err;  // the start of the error; empty for none
    std::vector<std::string> want_kinds;
  } cases[] = {
      {"own namespace", [](ObjectsBed&) {}, "", {"ResourceQuota", "LimitRange", "ServiceAccount"}},
      {"no service account",
       [](ObjectsBed& b) { b.account.clear(); },
       "",
       {"ResourceQuota", "LimitRange"}},
      {"a quota already there is reused",
       [](ObjectsBed& b) {
         // The quota's create is still sent and answered with AlreadyExists; Bound must go on to
         // the limit range and the account.
         kube::ResourceQuota quota;
         quota.Metadata = namedMeta("vorlank-job");
         b.client.Put(b.ns, quota);
       },
       "",
       {"ResourceQuota", "LimitRange", "ServiceAccount"}},
      {"a refused limit range ends it",
       [](ObjectsBed& b) {
         // The refused call is itself listed, but no ServiceAccount follows it.
         b.client.FailNext("create LimitRange",
                           apiError(403, "Forbidden", "limitranges is forbidden"));
       },
       "create the namespace limit range: limitranges is forbidden",
       {"ResourceQuota", "LimitRange"}},
      {"a build limit that is no quantity",
       [](ObjectsBed& b) { b.section.Build.CPULimit = "lots"; },
       "cpu \"lots\"",
       {"ResourceQuota"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectsBed bed;
    // Done before the edit, so that a planted failure or object concerns Bound alone. Clearing the
    // account afterwards still works, since the context refers to the bed's string.
    ASSERT_FALSE(bed.objects().EnsureNamespace(bed.scope));
    bed.newCalls();
    c.edit(bed);
    rt::Error err = bed.objects().Bound(bed.scope, podWithLimits());
    if (c.want_err.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_THAT(err.Message(), StartsWith(c.want_err));
    }
    std::vector<std::string> kinds;
    for (const std::string& call : bed.newCalls()) {
      // "create " is 7 characters long. In "create LimitRange ns/vorlank-job" the next space is at
      // 17, so 17 - 7 = 10 characters give "LimitRange".
      kinds.push_back(call.substr(7, call.find(' ', 7) - 7));  // after "create "
    }
    EXPECT_EQ(kinds, c.want_kinds);
  }

  // Under the shared strategy Bound succeeds without sending anything: the one call is the check
  // that the namespace exists.
  ObjectsBed shared;
  shared.share();
  ASSERT_FALSE(shared.objects().EnsureNamespace(shared.scope));
  EXPECT_FALSE(shared.objects().own_namespace());
  EXPECT_FALSE(shared.objects().Bound(shared.scope, podWithLimits()));
  EXPECT_THAT(shared.newCalls(), ElementsAre("get Namespace /ci"));
}

// In a shared namespace the removal goes by recorded names. Checks what is deleted, what must
// stay, that a second run is harmless and how failures are reported.
TEST(JobObjectsTest, SharedTeardownDeletesExactlyWhatTheJobMade) {
  ObjectsBed bed;
  bed.share();
  bed.useCacheVolume();
  // Not a whole number of seconds, to show the rounding down: 2700 ms is sent as grace=2.
  bed.section.CleanupGracePeriod.Value = std::chrono::milliseconds(2700);
  JobObjects& objects = bed.objects();
  ASSERT_FALSE(objects.EnsureNamespace(bed.scope));
  ASSERT_FALSE(objects.CreateNetworkPolicy(bed.scope));
  ASSERT_FALSE(objects.CreatePullSecret(bed.scope, kAuthConfig));
  ASSERT_FALSE(objects.CreateEnvSecret(bed.scope, servicesWithSecrets()));
  objects.EnsureCacheClaim(bed.scope, "abcd1234", "s_sys");
  ASSERT_EQ(objects.cache_claim(), "vorlank-cache-abcd1234");
  // In a namespace shared with other jobs the policy holds back only this job's pod.
  EXPECT_EQ(bed.created("NetworkPolicy").at(0)["spec"]["podSelector"],
            json({{"matchLabels", {{"brelmoth.com/pod", kPod}}}}));
  // JobObjects does not create the pod in this test, so one is planted under the name that
  // Teardown will delete.
  kube::Pod pod;
  pod.Metadata = namedMeta(kPod);
  bed.client.Put("ci", pod);
  bed.newCalls();

  ASSERT_FALSE(objects.Teardown(bed.scope));
  // The grace period goes with the pod alone; the policy and the secrets are deleted without one.
  // The cache claim is absent from the list although this job created it.
  EXPECT_THAT(
      bed.newCalls(),
      ElementsAre("delete Pod ci/" + kPod + " grace=2", "delete NetworkPolicy ci/" + kPod + "-deny",
                  "delete Secret ci/" + kPod + "-pull", "delete Secret ci/" + kPod + "-env"));
  EXPECT_TRUE(bed.client.Has(kube::Kind::kNamespace, "", "ci"));
  // The claim is the runner's, so the next job must still find it.
  EXPECT_TRUE(bed.client.Has(kube::Kind::kPersistentVolumeClaim, "ci", "vorlank-cache-abcd1234"));
  EXPECT_FALSE(bed.client.Has(kube::Kind::kSecret, "ci", kPod + "-env"));

  // Everything is gone now: "not found" counts as done.
  EXPECT_FALSE(objects.Teardown(bed.scope));
  // Teardown does not clear the recorded names, so the same four deletes are sent again and each
  // finds nothing.
  EXPECT_EQ(bed.newCalls().size(), 4u);

  // One failure keeps no other deletion from being tried; the failures are reported together.
  bed.client.FailNext("delete Pod", apiError(403, "Forbidden", "pods is forbidden"));
  bed.client.FailNext("delete NetworkPolicy", rt::Error("connection reset by peer"));
  EXPECT_EQ(objects.Teardown(bed.scope).Message(),
            "delete pod: pods is forbidden; delete network policy: connection reset by peer");
  EXPECT_EQ(bed.newCalls().size(), 4u);

  // A shared namespace that does not exist is reported, not created.
  ObjectsBed missing;
  missing.share(/*exists=*/false);
  EXPECT_EQ(missing.objects().EnsureNamespace(missing.scope).Message(),
            "namespace ci: namespaces \"ci\" not found");
  EXPECT_THAT(missing.newCalls(), ElementsAre("get Namespace /ci"));
}

// Whether a create's object is the job's to remove depends on whether the API server answered.
TEST(JobObjectsTest, CreatesRecordWhatMayExistAndNothingRefused) {
  // Has no API status, like a broken connection, so the object may exist.
  const rt::Error no_answer("connection reset by peer");
  const rt::Error refused = apiError(403, "Forbidden", "forbidden");
  const rt::Error invalid = apiError(422, "Invalid", "invalid");
  // An answer, yet treated by kind: the policy is taken over as the job's, while a namespace or
  // secret of that name is left alone.
  const rt::Error exists = apiError(409, "AlreadyExists", "exists");
  // Even without a reason this is an answer from the server, and no timeout, so nothing is
  // recorded.
  const rt::Error unreasoned = apiError(500, "", "boom");
  // Also an answer, but one that leaves open whether the write happened, so it is recorded like a
  // lost connection.
  const rt::Error server_limit = apiError(504, "Timeout", "the server's time limit passed");
  using Create = std::function<rt::Error(ObjectsBed&)>;
  const Create ns = [](ObjectsBed& b) { return b.objects().EnsureNamespace(b.scope); };
  const Create policy = [](ObjectsBed& b) { return b.objects().CreateNetworkPolicy(b.scope); };
  const Create pull = [](ObjectsBed& b) {
    return b.objects().CreatePullSecret(b.scope, kAuthConfig);
  };
  const Create env = [](ObjectsBed& b) {
    return b.objects().CreateEnvSecret(b.scope, servicesWithSecrets());
  };
  // Taken from a throwaway bed, because the expected messages are built before the loop makes the
  // real ones.
  const std::string per_job_ns = ObjectsBed().ns;
  const struct {
    std::string name;
    bool shared;
    Create create;
    std::string fail;  // the call that fails with `err`
    rt::Error err;
    std::string want_err;  // the start of the error; empty for none
    std::string removal;   // the teardown's call that removes the object
    // Whether the teardown has to send `removal`. It can be true although the create returned an
    // error, which is the point of most rows.
    bool recorded;
  } cases[] = {
      {"namespace without answer", false, ns, "create Namespace", no_answer,
       "create namespace " + per_job_ns + ": connection reset by peer",
       "delete Namespace /" + per_job_ns + " grace=30", true},
      {"namespace timed out", false, ns, "create Namespace", rt::ErrDeadlineExceeded,
       "create namespace " + per_job_ns + ": context deadline exceeded",
       "delete Namespace /" + per_job_ns + " grace=30", true},
      {"namespace refused", false, ns, "create Namespace", refused,
       "create namespace " + per_job_ns + ": forbidden",
       "delete Namespace /" + per_job_ns + " grace=30", false},
      {"namespace taken", false, ns, "create Namespace", exists,
       "create namespace " + per_job_ns + ": exists",
       "delete Namespace /" + per_job_ns + " grace=30", false},
      {"policy without answer", true, policy, "create NetworkPolicy", no_answer,
       "create the job network policy: connection reset by peer",
       "delete NetworkPolicy ci/" + kPod + "-deny", true},
      {"policy refused", true, policy, "create NetworkPolicy", refused,
       "create the job network policy: forbidden", "delete NetworkPolicy ci/" + kPod + "-deny",
       false},
      {"policy already there is the job's", true, policy, "create NetworkPolicy", exists, "",
       "delete NetworkPolicy ci/" + kPod + "-deny", true},
      {"pull secret timed out", true, pull, "create Secret", rt::ErrDeadlineExceeded,
       "create the image pull secret: context deadline exceeded",
       "delete Secret ci/" + kPod + "-pull", true},
      {"pull secret taken", true, pull, "create Secret", exists,
       "create the image pull secret: exists", "delete Secret ci/" + kPod + "-pull", false},
      {"pull secret failed with an answer", true, pull, "create Secret", unreasoned,
       "create the image pull secret: boom", "delete Secret ci/" + kPod + "-pull", false},
      {"env secret without answer", true, env, "create Secret", no_answer,
       "create the service environment secret: connection reset by peer",
       "delete Secret ci/" + kPod + "-env", true},
      {"env secret past the server's time limit", true, env, "create Secret", server_limit,
       "create the service environment secret: the server's time limit passed",
       "delete Secret ci/" + kPod + "-env", true},
      {"env secret invalid", true, env, "create Secret", invalid,
       "create the service environment secret: invalid", "delete Secret ci/" + kPod + "-env",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectsBed bed;
    if (c.shared) bed.share();
    // The planted failure creates nothing in the client, so a recorded object is not really there
    // and its delete gets "not found".
    bed.client.FailNext(c.fail, c.err);
    rt::Error err = c.create(bed);
    if (c.want_err.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.want_err);
    }
    // An unanswered create is never tried again.
    const std::vector<std::string> calls = bed.newCalls();
    // Exactly one: a second attempt after a lost answer could meet the object of the first and
    // fail with AlreadyExists.
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& s) { return s.starts_with("create "); }),
              1);
    // Succeeds in both kinds of case, as deleting what does not exist is no failure. After an
    // unanswered create it first waits, up to the bed's 300 ms.
    EXPECT_FALSE(bed.objects().Teardown(bed.scope));
    if (c.recorded) {
      EXPECT_THAT(bed.newCalls(), Contains(c.removal));
    } else {
      // Deleting an object whose create was refused could hit one that belongs to somebody else.
      EXPECT_THAT(bed.newCalls(), Not(Contains(c.removal)));
    }
  }
}

// The API server carries out a create after its answer was lost, or after it answered that its
// own time limit had passed; the object must not survive the teardown.
TEST(JobObjectsTest, ACreateCarriedOutAfterItsAnswerDoesNotSurvive) {
  const rt::Error lost("connection reset by peer");
  const rt::Error server_limit = apiError(504, "Timeout", "the server's time limit passed");
  const struct {
    std::string name;
    bool shared;
    std::string hold;
    rt::Error reply;
    std::function<rt::Error(ObjectsBed&)> create;
    kube::Kind kind;
    std::string object;
  } cases[] = {
      {"env secret, answer lost", true, "create Secret", lost,
       [](ObjectsBed& b) { return b.objects().CreateEnvSecret(b.scope, servicesWithSecrets()); },
       kube::Kind::kSecret, kPod + "-env"},
      {"pull secret, the server's time limit", true, "create Secret", server_limit,
       [](ObjectsBed& b) { return b.objects().CreatePullSecret(b.scope, kAuthConfig); },
       kube::Kind::kSecret, kPod + "-pull"},
      {"pod, answer lost", true, "create Pod", lost,
       [](ObjectsBed& b) {
         // The executor makes its pod through the public Create, so that path has to move
         // Teardown's waiting time as well.
         kube::Pod pod;
         pod.Metadata = namedMeta(kPod);
         auto created = b.objects().Create(b.scope, "ci", pod);
         return created ? rt::Error() : created.error();
       },
       kube::Kind::kPod, kPod},
      {"own namespace, answer lost", false, "create Namespace", lost,
       [](ObjectsBed& b) { return b.objects().EnsureNamespace(b.scope); }, kube::Kind::kNamespace,
       ObjectsBed().ns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectsBed bed;
    // The server's limit is far below the client's: a held create is over long before Teardown
    // stops waiting, 1 s after it was sent. Set before objects() is first called, as the context
    // copies it.
    bed.limits = {.server = 50ms, .client = 1s};
    if (c.shared) bed.share();
    bed.client.HoldNext(c.hold, c.reply);
    EXPECT_TRUE(c.create(bed));
    // A scope without a deadline, so that nothing but the wait for the held create determines when
    // the deletes start.
    EXPECT_FALSE(bed.objects().Teardown(rt::Scope()));
    // Whatever the server does, it has done by the end of its time limit.
    std::this_thread::sleep_for(4 * bed.limits.server);
    EXPECT_FALSE(bed.client.Has(c.kind, bed.ns, c.object))
        << ::testing::PrintToString(bed.client.Calls());
  }
  // The end of the teardown's scope ends its wait.
  ObjectsBed bed;
  bed.share();
  // Without the scope's limit the wait would now last an hour.
  bed.limits.client = 1h;
  bed.client.HoldNext("create Secret", lost);
  EXPECT_TRUE(bed.objects().CreatePullSecret(bed.scope, kAuthConfig));
  // The scope allows 10 ms; the bound of a minute below leaves room for a slow machine and is
  // still far from the hour.
  const rt::TimePoint start = rt::Clock::now();
  (void)bed.objects().Teardown(rt::Scope().WithTimeout(10ms));
  EXPECT_LT(rt::Clock::now() - start, 1min);
}

// First the inputs that must lead to no request at all, then the content of both secrets when
// there is something to hold.
TEST(JobObjectsTest, SecretsOnlyForWhatTheJobHasToHold) {
  ObjectsBed bed;
  bed.share();
  JobObjects& objects = bed.objects();
  // Whitespace alone counts as blank, the same as an empty string.
  for (const char* blank : {"", " \n\t"}) {
    EXPECT_FALSE(objects.CreatePullSecret(bed.scope, blank));
  }
  // A JSON array instead of an object of registries. It fails in the conversion, before a request,
  // and carries the reason for a configuration error.
  rt::Error bad = objects.CreatePullSecret(bed.scope, "[1]");
  EXPECT_EQ(bad.Message(), "DOCKER_AUTH_CONFIG is not valid JSON");
  EXPECT_EQ(ReasonOf(bad), "runner_configuration_error");
  const vars::List plain = {{.Key = "DB_USER", .Value = "app", .Public = true}};
  // No services, and then a service with public variables only: in both cases no entry has a
  // SecretKey, so no secret is made.
  EXPECT_FALSE(objects.CreateEnvSecret(bed.scope, {}));
  EXPECT_FALSE(objects.CreateEnvSecret(
      bed.scope, {{.Name = "svc-0-db", .Env = serviceEnvVars(plain, {}, "svc-0-db")}}));
  EXPECT_THAT(bed.newCalls(), IsEmpty());
  EXPECT_EQ(objects.pull_secret(), "");
  EXPECT_EQ(objects.env_secret(), "");

  // Created before the pull secret, which fixes the order of the two in created("Secret").
  ASSERT_FALSE(objects.CreateEnvSecret(bed.scope, servicesWithSecrets()));
  ASSERT_FALSE(objects.CreatePullSecret(bed.scope, kAuthConfig));
  EXPECT_EQ(objects.env_secret(), kPod + "-env");
  EXPECT_EQ(objects.pull_secret(), kPod + "-pull");
  const std::vector<json> secrets = bed.created("Secret");
  ASSERT_EQ(secrets.size(), 2u);
  const json& env = secrets[0];
  EXPECT_EQ(env["type"], "Opaque");
  EXPECT_EQ(env["metadata"]["labels"], json(bed.labels));
  ASSERT_EQ(env["data"].size(), 2u);
  // The container's name is part of the key, which keeps the same variable of two services apart.
  // Secret data is base64 in JSON, so it is decoded before the comparison.
  for (const char* key : {"svc-0-db.DB_PASSWORD", "svc-1-cache.DB_PASSWORD"}) {
    EXPECT_EQ(*rt::Base64Decode(env["data"].value(key, "")), "m4sked") << key;
  }
  const json& pull = secrets[1];
  EXPECT_EQ(pull["type"], "kubernetes.io/dockerconfigjson");
  // The conversion wraps the registries in "auths" and adds "auth", the base64 of user:password:
  // "u:pw" gives "dTpwdw==".
  EXPECT_EQ(
      json::parse(*rt::Base64Decode(pull["data"][".dockerconfigjson"].get<std::string>())),
      json::parse(R"({"auths":{"r.local":{"username":"u","password":"pw","auth":"dTpwdw=="}}})"));
  EXPECT_EQ(::brelmoth::testing::KubeSchemaErrors(bed.client.Created()), "");
}

// Fails the test when a create reaches it after the job's scope ended or in that scope.
class ScopeCheckingClient : public testing::MemoryClient {
 public:
  explicit ScopeCheckingClient(rt::Scope job) : job_(std::move(job)) {}
  rt::Result<kube::Object> CreateObject(const rt::Scope& scope, std::string_view ns,
                                        const kube::Object& object,
                                        const kube::WriteOptions& options) override {
    EXPECT_FALSE(job_.Done()) << "a create was sent after the job's scope ended";
    // job_ shares its state with the scope the test holds, so this ends the job for the test too.
    // If the create ran in the job's scope, the next check would see it done.
    job_.Cancel();  // the job ends while its create is on its way
    EXPECT_FALSE(scope.Done());
    EXPECT_TRUE(scope.Deadline().has_value());
    // The clock is read later than when the deadline was set, so a deadline of at most
    // kCreateLimit after the send passes however slow the machine is.
    EXPECT_LE(*scope.Deadline(), rt::Clock::now() + kCreateLimit);
    // Handing on to the memory client makes the create succeed and puts it in Calls().
    return MemoryClient::CreateObject(scope, ns, object, options);
  }

 private:
  rt::Scope job_;
};

// Two sides of one rule: a create already sent is finished even if the job ends meanwhile, and a
// job that has ended sends none.
TEST(JobObjectsTest, CreatesOutliveTheJobButNoneStartsAfterIt) {
  const rt::Scope job = rt::Scope().Child();
  ScopeCheckingClient client(job);
  kube::Secret secret;
  secret.Metadata = namedMeta("s");
  auto made = CreateDetached(job, client, "default", secret);
  ASSERT_TRUE(made) << made.error().Message();
  // The client cancelled the job during the first create, so the second one below starts with an
  // ended scope.
  ASSERT_TRUE(job.Done());
  auto late = CreateDetached(job, client, "default", secret);
  ASSERT_FALSE(late);
  EXPECT_TRUE(rt::Is(late.error(), rt::ErrCanceled));
  // One call only: the late create was turned away before it reached the client.
  EXPECT_THAT(client.Calls(), ElementsAre("create Secret default/s"));

  ObjectsBed bed;
  bed.share();
  bed.useCacheVolume();
  // Makes a wrongly noted create visible: Teardown would then wait for an hour, or as long as its
  // scope lets it.
  bed.limits.client = 1h;
  bed.scope.Cancel();
  JobObjects& objects = bed.objects();
  // The error is the scope's own and has no API status, the form MayHaveBeenCreated reads as
  // possibly created. Create therefore checks the scope before sending, so that nothing is noted
  // to wait for.
  EXPECT_TRUE(rt::Is(objects.CreateNetworkPolicy(bed.scope), rt::ErrCanceled));
  EXPECT_TRUE(rt::Is(objects.CreatePullSecret(bed.scope, kAuthConfig), rt::ErrCanceled));
  EXPECT_TRUE(rt::Is(objects.CreateEnvSecret(bed.scope, servicesWithSecrets()), rt::ErrCanceled));
  objects.EnsureCacheClaim(bed.scope, "abcd1234", "s_sys");
  // EnsureCacheClaim returns no error, so the empty name is what shows that it gave up.
  EXPECT_EQ(objects.cache_claim(), "");
  EXPECT_THAT(bed.newCalls(), IsEmpty());
  // Nothing was sent, so the teardown has no create to wait for.
  const rt::TimePoint start = rt::Clock::now();
  EXPECT_FALSE(objects.Teardown(rt::Scope().WithTimeout(30s)));
  // With a create to wait for, the sleep would use up the full 30 s of the scope.
  EXPECT_LT(rt::Clock::now() - start, 30s);
}

// Covers a claim that is new, already there with and without the runner's labels, refused or
// unreadable, and checks both the use of it and the text of the warning.
TEST(JobObjectsTest, CacheClaimOnlyOfTheRunner) {
  const std::string name = "vorlank-cache-abcd1234";
  const Labels runner = {{"brelmoth.com/managed-by", "vorlank-runner"},
                         {"brelmoth.com/runner", "abcd1234"},
                         {"brelmoth.com/system-id", "s_sys"}};
  // Returns an edit for the table. The name and labels are captured by value, as the edit runs
  // later, in the loop.
  auto plant = [name](std::optional<Labels> labels) {
    return [name, labels](ObjectsBed& b) {
      kube::PersistentVolumeClaim claim;
      claim.Metadata = namedMeta(name, labels);
      b.client.Put("ci", claim);
    };
  };
  // An extra label must not make the runner reject its own claim.
  Labels more = runner;
  more["team"] = "a";
  // One differing value is enough to reject a claim, even though its name and other labels match.
  Labels other = runner;
  other["brelmoth.com/runner"] = "efgh5678";
  const struct {
    std::string name;
    std::function<void(ObjectsBed&)> edit;
    bool used;
    std::string warned;  // the cause in the warning; empty for none
  } cases[] = {
      {"created", [](ObjectsBed&) {}, true, ""},
      {"made earlier by the runner", plant(more), true, ""},
      {"without labels", plant(std::nullopt), false,
       "a claim of that name exists without this runner's labels"},
      {"another runner's", plant(other), false,
       "a claim of that name exists without this runner's labels"},
      {"refused",
       [](ObjectsBed& b) {
         b.client.FailNext("create PersistentVolumeClaim",
                           apiError(403, "Forbidden", "persistentvolumeclaims is forbidden"));
       },
       false, "persistentvolumeclaims is forbidden"},
      {"there but unreadable",
       [plant](ObjectsBed& b) {
         // The claim has to be there so that the create ends in AlreadyExists and leads to the
         // read, which then fails. The warning names the read's error.
         plant(std::nullopt)(b);
         b.client.FailNext("get PersistentVolumeClaim", rt::Error("connection reset by peer"));
       },
       false, "connection reset by peer"},
      {"not the volume mode", [](ObjectsBed& b) { b.section.Cache->Mode = "object_store"; }, false,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectsBed bed;
    bed.share();
    bed.useCacheVolume();
    c.edit(bed);
    bed.objects().EnsureCacheClaim(bed.scope, "abcd1234", "s_sys");
    EXPECT_EQ(bed.objects().cache_claim(), c.used ? name : "");
    if (c.warned.empty()) {
      EXPECT_THAT(bed.warnings, IsEmpty());
    } else {
      // Exactly one warning, with the cause in parentheses and the fallback that the job will use.
      EXPECT_THAT(bed.warnings,
                  ElementsAre("The cache volume " + name + " is not available (" + c.warned +
                              "); this job uses a temporary cache directory instead."));
    }
    if (c.name == "created") {
      // The claim carries the runner's labels and none of the job's, so that later jobs recognise
      // it.
      const json claim = bed.created("PersistentVolumeClaim").at(0);
      EXPECT_EQ(claim["metadata"]["labels"], json(runner));
      EXPECT_EQ(claim["spec"], json::parse(R"({"accessModes":["ReadWriteOnce"],
          "resources":{"requests":{"storage":"10Gi"}},"storageClassName":"fast"})"));
      EXPECT_EQ(::brelmoth::testing::KubeSchemaErrors({claim.dump()}), "");
    }
  }
}

// Ownership lets the cluster remove the secrets along with the pod. Checks the patch itself, a pod
// without a UID and a patch that fails.
TEST(JobObjectsTest, AdoptSecretsMakesThePodTheirOwner) {
  ObjectsBed bed;
  bed.share();
  JobObjects& objects = bed.objects();
  ASSERT_FALSE(objects.CreatePullSecret(bed.scope, kAuthConfig));
  ASSERT_FALSE(objects.CreateEnvSecret(bed.scope, servicesWithSecrets()));
  bed.newCalls();
  // Gives JSON null when the secret has no owner, so "not adopted" can be compared directly.
  auto owners = [&](const std::string& secret) {
    return json::parse(kube::ToJSON(bed.client.Object<kube::Secret>("ci", secret)))["metadata"]
        .value("ownerReferences", json());
  };

  // A pod the server gave no UID cannot be named as owner.
  kube::Pod pod;
  pod.Metadata = namedMeta(kPod);
  objects.AdoptSecrets(bed.scope, pod);
  EXPECT_THAT(bed.newCalls(), IsEmpty());

  pod.Metadata.value.UID = std::string("uid-7");
  const json owner =
      json::parse(R"([{"apiVersion":"v1","kind":"Pod","name":")" + kPod +
                  R"(","uid":"uid-7","controller":true,"blockOwnerDeletion":false}])");
  // A refused patch is only a debug record; the other secret is still adopted.
  bed.client.FailNext("patch Secret", apiError(403, "Forbidden", "secrets is forbidden"));
  objects.AdoptSecrets(bed.scope, pod);
  EXPECT_THAT(bed.newCalls(),
              ElementsAre("patch Secret ci/" + kPod + "-pull", "patch Secret ci/" + kPod + "-env"));
  EXPECT_THAT(bed.records->data(), HasSubstr("could not set the owner of the pull secret"));
  EXPECT_THAT(bed.records->data(), HasSubstr("secrets is forbidden"));
  EXPECT_EQ(owners(kPod + "-pull"), json());
  EXPECT_EQ(owners(kPod + "-env"), owner);

  // Calling it again repairs the secret whose first patch was refused.
  objects.AdoptSecrets(bed.scope, pod);
  EXPECT_EQ(owners(kPod + "-pull"), owner);
  json adopted = json::parse(kube::ToJSON(bed.client.Object<kube::Secret>("ci", kPod + "-pull")));
  // The stored object is converted without these two fields in mind, so they are set by hand
  // before the schema check.
  adopted["apiVersion"] = "v1";
  adopted["kind"] = "Secret";
  EXPECT_EQ(::brelmoth::testing::KubeSchemaErrors({adopted.dump()}), "");
}

}  // namespace
}  // namespace brelmoth::executor::kubernetes::job_objects_test
