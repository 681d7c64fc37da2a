/*
 * Drives the sweep and its periodic cleaner against an in-process fake API server. Each test puts
 * labelled objects straight into the server's store, runs one or more passes through a real
 * client, and compares the DELETE requests that the server recorded with an exact list of paths.
 * Deletions made through the store do not show up in that record, so it holds the sweep's work
 * alone. Jobs count as active through the process-wide set that ActiveJob fills and empties. The
 * cleaner's tests wait for effects in the store or the log and do not assume how many passes have
 * run.
 */
#include "internal/executor/kubernetes/sweep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "internal/api/identifiers.h"
#include "internal/daemon/log_sink_test_util.h"
#include "internal/executor/kubernetes/names.h"
#include "internal/rt/tempfile.h"
#include "internal/testing/kube/fake_kube_server.h"

// A namespace of its own: the test program is a unity build, and other tests here give their
// helpers the same names.
namespace brelmoth::executor::kubernetes::sweep_test {
namespace {

namespace fake = ::brelmoth::testing::kube;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

// Thirteen characters and 35 of filler make a token of 48. The sweep derives its selector from
// this same token, so objects must be labelled with kShort to be found.
const std::string kToken = "bcrt_sweeptok" + std::string(35, 'x');
const std::string kShort = api::ShortToken(kToken);  // "sweeptok"
const std::string kSystemID = "s_5eed5eed5eed";

// gtest makes a new fixture for each test, so no stored object, injected failure or recorded
// request carries over from one test to the next.
class SweepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = rt::MkdirTemp("/tmp", "sweep-").value();
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before a client reads it.
    std::ofstream(dir_ + "/token") << server_.AdminToken() << "\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Builds a new section on each call, so a test can change the interval or the host of its runner
  // without affecting another one.
  config::Runner runner(std::string strategy = "per_job", std::string ns = "") {
    auto k = std::make_shared<config::Kubernetes>();
    k->Host = server_.URL();
    k->CAFile = server_.CAFile();
    k->BearerTokenFile = dir_ + "/token";
    k->NamespaceStrategy = std::move(strategy);
    k->Namespace = std::move(ns);
    config::Runner r;
    r.Name = "kube";
    r.Executor = "kubernetes";
    r.ResolvedToken = kToken;
    r.Kubernetes = k;
    return r;
  }

  // The labels of a job's objects; a job ID of "" leaves that label out.
  static fake::Json labels(const std::string& short_token, const std::string& system_id,
                           const std::string& job_id) {
    // The selector joins exactly these three labels. An object with a different value in one of
    // them must stay out of a pass's listings.
    fake::Json l = {{"brelmoth.com/managed-by", "vorlank-runner"},
                    {"brelmoth.com/runner", short_token},
                    {"brelmoth.com/system-id", system_id}};
    if (!job_id.empty()) l["brelmoth.com/job-id"] = job_id;
    return l;
  }
  static fake::Json mine(const std::string& job_id) { return labels(kShort, kSystemID, job_id); }

  // The assertion in here returns from this helper only; the calling test is marked as failed but
  // goes on.
  void put(const std::string& resource, const std::string& ns, const std::string& name,
           const fake::Json& object_labels, fake::Json extra = fake::Json::object()) {
    // Of the resources stored in these tests, only network policies live outside the core API
    // group.
    const std::string group = resource == "networkpolicies" ? "networking.k8s.io" : "";
    fake::Json object = {{"metadata", {{"name", name}, {"labels", object_labels}}}};
    // A merge patch goes into nested objects: an `extra` of metadata.finalizers is added beside
    // the name and the labels instead of replacing them.
    object.merge_patch(extra);
    if (resource == "pods") object["spec"] = {{"containers", {{{"name", "c"}, {"image", "i"}}}}};
    if (resource == "networkpolicies") object["spec"] = {{"podSelector", fake::Json::object()}};
    if (resource == "persistentvolumeclaims") {
      object["spec"] = {{"accessModes", {"ReadWriteOnce"}},
                        {"resources", {{"requests", {{"storage", "1Gi"}}}}}};
    }
    auto made = server_.Store().Create(*fake::FindResource(group, resource), ns, object, false);
    ASSERT_TRUE(made.has_value()) << made.error().message;
  }

  // The paths of the DELETE requests so far.
  std::vector<std::string> deletes() const {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) {
      if (r.method == "DELETE") out.push_back(r.path);
    }
    return out;
  }

  std::string dir_;
  fake::FakeKubeServer server_;
  rt::Scope scope_;
};

// Marks jobs of this runner active for one test.
struct ActiveJob {
  ActiveJob(std::string token, int64_t id) : token(std::move(token)), id(id) {
    // The parameter has the member's name and was moved from above, so the plain name would
    // register whatever the move left in it.
    markActive(this->token, id);
  }
  // Runs when a failed assertion leaves the test early, too. Otherwise the job would stay active
  // for the tests that follow in this process.
  ~ActiveJob() { markDone(token, id); }
  std::string token;
  int64_t id;
};

TEST(SelectorTest, NamesManagerRunnerAndMachine) {
  // The slash of "ab_c/" must not reach the selector, since a Kubernetes label value cannot hold
  // one.
  EXPECT_EQ(selectorFor("ab_c/", "s_1"),
            "brelmoth.com/managed-by=vorlank-runner,brelmoth.com/runner=ab_c,"
            "brelmoth.com/system-id=s_1");
}

// An ID counts only when all of it is a number in range: "08x" has a rest after its digits, and
// the twenty-digit one is over the int64_t limit of 9223372036854775807. Both must read as "no
// active job" and not as some other job's number.
TEST(KeepForActiveJobTest, OnlyAReadableIDOfAnActiveJobOfThisRunnerKeeps) {
  ActiveJob active(kShort, 8);
  const struct {
    std::optional<std::string> id;
    bool keep;
  } cases[] = {{"8", true},
               {"7", false},
               {"08x", false},
               {"", false},
               {"99999999999999999999", false},
               {std::nullopt, false}};
  for (const auto& c : cases) {
    kube::StringMap l{{"brelmoth.com/runner", kShort}};
    if (c.id) l.emplace_back("brelmoth.com/job-id", *c.id);
    EXPECT_EQ(keepForActiveJob(kShort, l), c.keep) << c.id.value_or("(none)");
  }
  // The set is keyed by the runner: another runner's job 8 keeps nothing of this one.
  EXPECT_FALSE(keepForActiveJob("othertok", {{"brelmoth.com/job-id", "8"}}));
}

TEST_F(SweepTest, PerJobRemovesTheRunnersLeftNamespacesAndNothingElse) {
  ActiveJob active(kShort, 8);
  // Job 9 is active for the other runner only, so the namespace of this runner's own job 9 still
  // counts as left behind.
  ActiveJob other_runners(std::string("othertok"), 9);
  const std::string left = NamespaceName("vorlank-job-", 7);
  const std::string no_id = NamespaceName("vorlank-job-", 10);
  const std::string foreign_runners_active = NamespaceName("vorlank-job-", 9);
  put("namespaces", "", left, mine("7"));
  put("namespaces", "", no_id, mine(""));
  put("namespaces", "", foreign_runners_active, mine("9"));
  put("namespaces", "", NamespaceName("vorlank-job-", 8), mine("8"));  // active job
  put("namespaces", "", NamespaceName("vorlank-job-", 11), labels("othertok", kSystemID, "11"));
  put("namespaces", "", NamespaceName("vorlank-job-", 12), labels(kShort, "s_0ther0ther0", "12"));
  put("namespaces", "", "team-prod", mine("13"));  // the labels copied onto a foreign namespace
  // Already terminating: held by a finalizer, not deleted again.
  const std::string terminating = NamespaceName("vorlank-job-", 14);
  // The finalizer keeps the namespace in the store after the deletion below, so the pass does get
  // it in its listing and has to pass over it.
  put("namespaces", "", terminating, mine("14"), {{"metadata", {{"finalizers", {"hold"}}}}});
  ASSERT_TRUE(
      server_.Store()
          .Delete(*fake::FindResource("", "namespaces"), "", terminating, std::nullopt, false)
          .has_value());
  // What the job left inside goes with its namespace.
  put("pods", left, "p", mine("7"));
  put("secrets", left, "s", mine("7"));
  put("networkpolicies", left, "np", mine("7"));

  rt::Error err = Sweep(scope_, runner(), kSystemID);
  ASSERT_FALSE(err) << err.Message();
  // The list is exact: one DELETE for each of the three namespaces, and none for the pod, secret
  // and policy inside the first.
  EXPECT_THAT(deletes(), UnorderedElementsAreArray(
                             {"/api/v1/namespaces/" + left, "/api/v1/namespaces/" + no_id,
                              "/api/v1/namespaces/" + foreign_runners_active}));
  // The contents of a namespace may go only after its DELETE was answered, hence the wait instead
  // of a direct check.
  EXPECT_TRUE(server_.WaitFor(
      [&](fake::ObjectStore& s) {
        return s.Snapshot("pods", left).empty() && s.Snapshot("secrets", left).empty() &&
               s.Snapshot("networkpolicies", left).empty() &&
               !s.Get(*fake::FindResource("", "namespaces"), "", left).has_value();
      },
      30s));
}

TEST_F(SweepTest, SharedRemovesLeftPodsSecretsAndPoliciesButNoClaim) {
  ActiveJob active(kShort, 8);
  put("namespaces", "", "ci", fake::Json::object());
  put("pods", "ci", "left", mine("7"));
  put("pods", "ci", "active", mine("8"));
  put("pods", "ci", "other", labels("othertok", kSystemID, "7"));
  put("pods", "ci", "going", mine("7"));
  // Sets the time stamp by hand, so the pod stays in the store in the state of one that the
  // cluster is still deleting.
  ASSERT_TRUE(server_.Store().Update("pods", "ci", "going", [](fake::Json& pod) {
    pod["metadata"]["deletionTimestamp"] = "2026-01-01T00:00:00Z";
    return true;
  }));
  put("secrets", "ci", "left", mine("7"));
  put("secrets", "ci", "active", mine("8"));
  // A job ID of "x" is no number, so it cannot name an active job and the secret is removed.
  put("secrets", "ci", "unlabelled-id", mine("x"));
  put("networkpolicies", "ci", "left", mine(""));
  put("networkpolicies", "ci", "active", mine("8"));
  // The claim has the runner's labels and would match the selector. It stays because a pass does
  // not list claims.
  put("persistentvolumeclaims", "ci", "cache", mine(""));
  // The labels match here as well; the pod stays because it is outside the configured namespace.
  put("pods", "default", "elsewhere", mine("7"));

  rt::Error err = Sweep(scope_, runner("shared", "ci"), kSystemID);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_THAT(deletes(),
              UnorderedElementsAreArray(
                  {"/api/v1/namespaces/ci/pods/left", "/api/v1/namespaces/ci/secrets/left",
                   "/api/v1/namespaces/ci/secrets/unlabelled-id",
                   "/apis/networking.k8s.io/v1/namespaces/ci/networkpolicies/left"}));
}

// One set of objects serves four passes: two for per_job and two for shared. FailNext breaks a
// single request, so each pass has exactly one failure of its own.
TEST_F(SweepTest, FailuresOfAPass) {
  put("namespaces", "", "ci", fake::Json::object());
  const std::string a = NamespaceName("vorlank-job-", 1);
  const std::string b = NamespaceName("vorlank-job-", 2);
  put("namespaces", "", a, mine("1"));
  put("namespaces", "", b, mine("2"));
  put("secrets", "ci", "s", mine("1"));
  put("networkpolicies", "ci", "np", mine("1"));
  put("pods", "ci", "p", mine("1"));

  // A failed deletion is reported with the object's kind and name; the pass goes on.
  server_.FailNext("DELETE", "/api/v1/namespaces/" + a, 500);
  rt::Error err = Sweep(scope_, runner(), kSystemID);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::StartsWith("delete namespace " + a + ": "));
  // Failures are joined with line feeds, so a message without one reports a single failure.
  EXPECT_EQ(err.Message().find('\n'), std::string::npos);
  // A last DELETE for the second namespace shows that the pass went on after the first one's had
  // failed.
  EXPECT_EQ(deletes().back(), "/api/v1/namespaces/" + b);

  // A failed listing of namespaces ends the pass.
  server_.ClearRequests();
  server_.FailNext("GET", "/api/v1/namespaces", 500);
  EXPECT_TRUE(Sweep(scope_, runner(), kSystemID));
  EXPECT_TRUE(deletes().empty());

  // Shared: a failed pod listing ends the pass, failed secret listings are passed over.
  server_.FailNext("GET", "/api/v1/namespaces/ci/pods", 500);
  EXPECT_TRUE(Sweep(scope_, runner("shared", "ci"), kSystemID));
  EXPECT_TRUE(deletes().empty());
  server_.FailNext("GET", "/api/v1/namespaces/ci/secrets", 500);
  err = Sweep(scope_, runner("shared", "ci"), kSystemID);
  EXPECT_FALSE(err) << err.Message();
  // The pass before this one deleted nothing, so these paths are this pass's alone. Secret "s" is
  // missing because its listing failed, while the policies after it were still handled.
  EXPECT_THAT(deletes(), UnorderedElementsAreArray(
                             {"/api/v1/namespaces/ci/pods/p",
                              "/apis/networking.k8s.io/v1/namespaces/ci/networkpolicies/np"}));
}

TEST_F(SweepTest, WithoutASectionNothingIsDone) {
  config::Runner r = runner();
  r.Kubernetes = nullptr;
  EXPECT_FALSE(Sweep(scope_, r, kSystemID));
  // The returned function is called at once: it must be callable even though nothing started,
  // where an empty std::function would throw.
  StartReaper(scope_, r, kSystemID, nullptr, nullptr)();
  EXPECT_TRUE(server_.Requests().empty());
}

// The cleaner passes again after each interval, with the token of the moment, logs each removal
// and its failures, and no pass runs once it was stopped.
TEST_F(SweepTest, CleanerRepeatsWithTheCurrentTokenUntilStopped) {
  auto out = std::make_shared<daemon::testutil::LogSink>();
  log::Logger logger(out, {.format = log::Format::kText});
  config::Runner r = runner();
  r.Kubernetes->CleanupInterval.Value = 50ms;
  std::mutex mu;
  std::string token = kToken;  // guarded by mu
  std::atomic<bool> stopped{false};
  std::atomic<int> passes_after_stop{0};
  // Each pass asks for the token, so a call to this after `stopped` is set gives away a pass that
  // ran too late. The cleaner's task calls it while the test changes the token, hence the lock.
  auto current = [&] {
    if (stopped) ++passes_after_stop;
    std::lock_guard lock(mu);
    return token;
  };
  auto namespaceGone = [&](const std::string& name) {
    return server_.WaitFor(
        [&](fake::ObjectStore& s) {
          return !s.Get(*fake::FindResource("", "namespaces"), "", name).has_value();
        },
        30s);
  };

  StopFunc stop = StartReaper(scope_, r, kSystemID, &logger, current);
  const std::string first = NamespaceName("vorlank-job-", 1);
  put("namespaces", "", first, mine("1"));
  ASSERT_TRUE(namespaceGone(first));
  // Stored only once the first namespace is gone, so its removal takes another pass.
  const std::string second = NamespaceName("vorlank-job-", 2);
  put("namespaces", "", second, mine("2"));
  ASSERT_TRUE(namespaceGone(second));

  // After a renewal, the objects of the new short token are the runner's.
  const std::string renewed = "bcrt_newtoken" + std::string(35, 'y');
  {
    std::lock_guard lock(mu);
    token = renewed;
  }
  const std::string third = NamespaceName("vorlank-job-", 3);
  put("namespaces", "", third, labels(api::ShortToken(renewed), kSystemID, "3"));
  ASSERT_TRUE(namespaceGone(third));

  // The cleaner passes again without being asked, and its next namespace listing runs into this
  // failure.
  server_.FailNext("GET", "/api/v1/namespaces", 500);
  ASSERT_TRUE(out->WaitFor("removing Kubernetes leftovers failed"));

  stop();
  // Set only after stop() returned: a pass that was still running while stop() waited for it is
  // allowed.
  stopped = true;
  stop();  // again: returns at once
  EXPECT_EQ(passes_after_stop, 0);
  // Read after the stop, when the task has ended. A namespace can be gone from the store before
  // its removal was logged, so an earlier read could miss the last line.
  const std::string log = out->Data();
  for (const std::string& name : {first, second, third}) {
    EXPECT_THAT(
        log, HasSubstr("msg=\"removed a leftover of a previous job\" kind=namespace name=" + name));
  }
  EXPECT_THAT(log, HasSubstr("level=warn msg=\"removing Kubernetes leftovers failed\" runner=kube "
                             "error="));
}

TEST_F(SweepTest, CleanerWithoutAClientDoesNotStart) {
  auto out = std::make_shared<daemon::testutil::LogSink>();
  log::Logger logger(out, {.format = log::Format::kText});
  config::Runner r = runner();
  // With no host and a kubeconfig path that leads to no file, no client can be made.
  r.Kubernetes->Host.clear();
  r.Kubernetes->KubeConfig = dir_ + "/missing-kubeconfig";
  StopFunc stop = StartReaper(scope_, r, kSystemID, &logger, nullptr);
  stop();
  EXPECT_THAT(out->Data(), HasSubstr("level=warn msg=\"the Kubernetes cleaner could not start\" "
                                     "runner=kube error="));
}

// A long interval: stopping ends the wait at once, and so does the end of the scope it runs in.
TEST_F(SweepTest, CleanerStopsDuringItsWait) {
  // With an hour between passes, a stop that waited out the interval would hang the test.
  config::Runner r = runner();
  r.Kubernetes->CleanupInterval.Value = 1h;
  StartReaper(scope_, r, kSystemID, nullptr, nullptr)();
  rt::Scope parent = scope_.Child();
  StopFunc stop = StartReaper(parent, r, kSystemID, nullptr, nullptr);
  // The task ends through its scope here, and stop() must still return for a cleaner that ended by
  // itself.
  parent.Cancel();
  stop();
  // No request at all: the first pass comes one interval after the start, and making the client
  // sends nothing.
  EXPECT_TRUE(server_.Requests().empty());
}

}  // namespace
}  // namespace brelmoth::executor::kubernetes::sweep_test
