// The executor on the cluster test bed: a fake API server whose pods run on the local Docker
// Engine, reached through the real HTTPS client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "internal/archive/test_zip_writer.h"
#include "internal/daemon/log_sink_test_util.h"
#include "internal/executor/errors.h"
#include "internal/executor/kubernetes/kubernetes.h"
#include "internal/executor/kubernetes/kubernetes_executor.h"
#include "internal/kube/client_http.h"
#include "internal/rt/io.h"
#include "internal/testing/engine_testbed.h"
#include "internal/testing/kube/engine_pods.h"
#include "internal/testing/kube/fake_kube_server.h"
#include "internal/testing/kube_schema/kube_schema.h"

namespace brelmoth::executor::kubernetes {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace bed = ::brelmoth::testing::kube;

// Used for the build container and for the services alike.
constexpr std::string_view kJobImage = "brelmoth-test/job:latest";
constexpr std::string_view kHelperImage = "alpine:3.24";

// Gives each test its own API server on top of the Docker Engine, plus a runner and a job to
// adjust before make() builds the executor. The executor works through one client while the test
// looks at the cluster through another, so what a test sees does not depend on the executor's own
// view.
class TestBedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pods = bed::EnginePods::Connect();
    if (!pods) {
      // Without a Docker Engine the tests are skipped on a developer's machine but fail in CI,
      // where a skip would hide that none of them ran. Either way SetUp returns here with server_
      // still null, and gtest does not run the test body.
      const char* ci = std::getenv("CI");
      if (ci && std::string_view(ci) == "true") {
        FAIL() << "no Docker Engine answers: " << pods.error().Message();
      }
      GTEST_SKIP() << "no Docker Engine answers: " << pods.error().Message();
    }
    bed::FakeKubeServer::Options options;
    options.pods = std::move(*pods);
    server_ = std::make_unique<bed::FakeKubeServer>(std::move(options));

    runner_.Executor = "kubernetes";
    runner_.ResolvedToken = "bcrt_testbed" + std::string(36, 'q');
    runner_.Kubernetes = std::make_shared<config::Kubernetes>();
    config::Kubernetes& kc = *runner_.Kubernetes;
    kc.HelperImage = kHelperImage;
    // Both optional parts are present, with their default values.
    kc.NetworkPolicy.emplace();
    kc.Cache.emplace();
    // Short graces and a quick poll keep the tests fast. A test that depends on one of these times
    // sets its own before make().
    kc.TerminateGracePeriod.Value = std::chrono::seconds(1);
    kc.CleanupGracePeriod.Value = std::chrono::seconds(1);
    kc.PollInterval.Value = std::chrono::milliseconds(100);
    job_.ID = 77;
    job_.Shell = "sh";
    job_.BuildsDir = "/builds";
    job_.CacheDir = "/cache";
    job_.ProjectDir = "/builds/testbed/0/g/p";
    job_.Timeout = std::chrono::minutes(10);
    job_.Image = api::Image{.Name = std::string(kJobImage)};
    // The job holds a bare pointer. log_ belongs to the fixture and the executors are locals of
    // the tests, so the log outlives them.
    job_.Log = &log_;
  }

  // A new client with the admin token on each call. One goes into the executor and others serve
  // the test. When none can be made, the test is marked as failed and the caller gets null.
  std::unique_ptr<kube::Client> client() {
    kube::RestConfig rc;
    rc.Host = server_->URL();
    rc.CAFile = server_->CAFile();
    rc.BearerToken = server_->AdminToken();
    auto c = kube::NewClient(rc);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }

  // The policy check is replaced by a fixed yes, so these tests send no trial create. NewTest
  // covers the real check.
  std::unique_ptr<Executor> make() {
    return std::make_unique<Executor>(
        runner_, job_,
        ClusterAccess{.Client = client(),
                      .CheckPolicies = [](const rt::Scope&, kube::Client&, std::string_view) {
                        return PolicySupport{.Supported = true};
                      }});
  }

  // Polls `ok` on the job's pod until it holds; false after a minute.
  bool waitPod(kube::Client& c, const Executor& e,
               const std::function<bool(const kube::Pod&)>& ok) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < until) {
      // A failed read counts as "not yet", so a pod that does not exist yet or a passing error
      // only costs another round.
      auto pod = c.Get<kube::Pod>(rt::Scope(), e.namespace_name(), e.pod_name());
      if (pod && ok(*pod)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }

  // Polls the job log until it holds `text`; false after a minute.
  bool waitLog(std::string_view text) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < until) {
      if (log_.Data().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::unique_ptr<bed::FakeKubeServer> server_;
  config::Runner runner_;
  Job job_;
  daemon::testutil::LogSink log_;
};

// A pod without container statuses, or with none of that name, counts as not running. This lets
// waitPod poll with it from the moment the pod is created.
bool running(const kube::Pod& pod, std::string_view container) {
  for (const kube::ContainerStatus& s :
       pod.Status.value.ContainerStatuses.or_else(std::vector<kube::ContainerStatus>{})) {
    if (s.Name.value == container) return s.State.value.Running.present();
  }
  return false;
}

// Gives the command's standard output, or a text that begins with "error: " when the exec fails.
// One comparison then covers both and shows the reason. Standard error is not collected.
std::string execOut(kube::Client& c, const Executor& e, std::string command) {
  rt::StringWriter out;
  rt::Error err = c.Exec(rt::Scope(), kube::ExecOptions{.Namespace = e.namespace_name(),
                                                        .Pod = e.pod_name(),
                                                        .Container = "helper",
                                                        .Command = {"sh", "-c", std::move(command)},
                                                        .Stdout = &out});
  return err ? "error: " + err.Message() : out.data();
}

TEST_F(TestBedTest, PerJobPodRunsAndEverythingGoesWithTheNamespace) {
  // The service's password is built from the masked job variable: "pw-$TOKEN" with a TOKEN of
  // "t0k" must become "pw-t0k" in the container, and neither value may show in the pod object.
  job_.Services = {api::Image{.Name = std::string(kJobImage),
                              .Alias = "db",
                              .Command = {"sh", "-c", "sleep 300"},
                              .Variables = {{"DB_PASSWORD", "pw-$TOKEN"}}}};
  job_.Variables = {{.Key = "CI", .Value = "true"},
                    {.Key = "TOKEN", .Value = "t0k", .Masked = true}};
  auto e = make();
  rt::Error err = e->Prepare(rt::Scope());
  ASSERT_FALSE(err) << err.Message() << "\n" << log_.Data();
  EXPECT_THAT(log_.Data(), HasSubstr("Waiting for services to be up and running"));
  EXPECT_THAT(log_.Data(), ::testing::Not(HasSubstr("WARNING")));

  auto c = client();
  // Prepare returns once build and helper run.
  auto started = c->Get<kube::Pod>(rt::Scope(), e->namespace_name(), e->pod_name());
  ASSERT_TRUE(started);
  EXPECT_TRUE(running(*started, "build") && running(*started, "helper")) << kube::ToJSON(*started);
  // The service container may come up after Prepare returned, so it is polled for.
  ASSERT_TRUE(waitPod(*c, *e, [](const kube::Pod& p) { return running(p, "svc-0-db"); }))
      << kube::ToJSON(*c->Get<kube::Pod>(rt::Scope(), e->namespace_name(), e->pod_name()));
  // The init container made the directories; the service answers to its alias. A whole word:
  // the hosts file also names the pod by a hexadecimal ID, which may hold "db".
  EXPECT_EQ(execOut(*c, *e,
                    "cd /builds/testbed/0/g/p && cd /cache && cd /vorlank/control && "
                    "cd /vorlank/secrets && cd /vorlank/status && grep -cw db /etc/hosts"),
            "1\n");
  auto pod = c->Get<kube::Pod>(rt::Scope(), e->namespace_name(), e->pod_name());
  ASSERT_TRUE(pod);
  // This covers the expanded password too, since "pw-t0k" contains the token.
  EXPECT_THAT(kube::ToJSON(*pod), ::testing::Not(HasSubstr("t0k")));
  // The service has the value all the same, from the job's secret.
  rt::StringWriter password;
  rt::Error read =
      c->Exec(rt::Scope(), kube::ExecOptions{.Namespace = e->namespace_name(),
                                             .Pod = e->pod_name(),
                                             .Container = "svc-0-db",
                                             .Command = {"sh", "-c", "echo $DB_PASSWORD"},
                                             .Stdout = &password});
  EXPECT_FALSE(read) << read.Message();
  // The shell inside the container expands the variable, so this is the value its environment
  // really has; the line feed is echo's.
  EXPECT_EQ(password.data(), "pw-t0k\n");

  const std::string ns = e->namespace_name();
  ASSERT_FALSE(e->Cleanup(rt::Scope()));
  EXPECT_FALSE(isActive("testbed", 77));
  // There is no polling here: with per_job the namespace must be gone by the time Cleanup returns.
  auto gone = c->Get<kube::Namespace>(rt::Scope(), "", ns);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(kube::IsNotFound(gone.error())) << gone.error().Message();
}

TEST_F(TestBedTest, SharedNamespaceTeardownRemovesWhatTheJobMade) {
  config::Kubernetes& kc = *runner_.Kubernetes;
  kc.NamespaceStrategy = "shared";
  kc.Namespace = "default";
  // Registry credentials are what makes the executor create a pull secret. This test needs one,
  // because the shared namespace itself stays and each object has to be removed singly.
  job_.DockerAuthConfig = R"({"auths":{"127.0.0.1:5000":{"username":"u","password":"p"}}})";
  auto e = make();
  ASSERT_FALSE(e->Prepare(rt::Scope()));
  auto c = client();
  const std::string secret = e->pod_name() + "-pull";
  auto pulled = c->Get<kube::Secret>(rt::Scope(), "default", secret);
  ASSERT_TRUE(pulled) << pulled.error().Message();
  // With the pod as its owner, the secret is collected by the cluster once the pod is gone, even
  // if the runner never gets to its cleanup.
  const auto& owners = pulled->Metadata.value.OwnerReferences;
  ASSERT_TRUE(owners.present());
  EXPECT_EQ(owners.value.at(0).Name.value, e->pod_name());
  EXPECT_TRUE(c->Get<kube::NetworkPolicy>(rt::Scope(), "default", e->pod_name() + "-deny"));

  ASSERT_FALSE(e->Cleanup(rt::Scope()));
  // The secret and the policy must be gone as soon as Cleanup returns; only the pod is given more
  // time below.
  auto secret_left = c->Get<kube::Secret>(rt::Scope(), "default", secret);
  ASSERT_FALSE(secret_left);
  EXPECT_TRUE(kube::IsNotFound(secret_left.error())) << secret_left.error().Message();
  auto policy_left = c->Get<kube::NetworkPolicy>(rt::Scope(), "default", e->pod_name() + "-deny");
  ASSERT_FALSE(policy_left);
  EXPECT_TRUE(kube::IsNotFound(policy_left.error())) << policy_left.error().Message();
  // The pod goes once its containers have stopped.
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  rt::Result<kube::Pod> pod = c->Get<kube::Pod>(rt::Scope(), "default", e->pod_name());
  // Any failed read ends the loop, so the check after it makes sure that the failure was "not
  // found" and not some other error.
  while (pod && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pod = c->Get<kube::Pod>(rt::Scope(), "default", e->pod_name());
  }
  ASSERT_FALSE(pod);
  EXPECT_TRUE(kube::IsNotFound(pod.error()));
}

// The cleanup's stop file ends the supervisor and the helper, so the pod goes once it is
// deleted, well within its grace period.
TEST_F(TestBedTest, TheStopFileLetsThePodGoWithoutWaitingOutItsGrace) {
  config::Kubernetes& kc = *runner_.Kubernetes;
  kc.NamespaceStrategy = "shared";
  kc.Namespace = "default";
  // With the fixture's grace of one second, a pod that was killed at the end of its grace would
  // look the same as one that ended by itself. Sixty seconds set the two apart.
  constexpr auto kGrace = std::chrono::seconds(60);
  kc.CleanupGracePeriod.Value = kGrace;
  auto e = make();
  ASSERT_FALSE(e->Prepare(rt::Scope())) << log_.Data();
  // Leaves only the requests of Cleanup to be counted.
  server_->ClearRequests();
  // Taken before Cleanup, so the time Cleanup itself needs counts towards the limit.
  const auto deleted = std::chrono::steady_clock::now();
  ASSERT_FALSE(e->Cleanup(rt::Scope()));
  std::vector<int> stops;
  for (const bed::RequestRecord& r : server_->Requests()) {
    // An exec request has its command in the query string, which is where the stop file's name
    // shows up.
    if (r.path.ends_with("/exec") && r.query.find("stop") != std::string::npos) {
      stops.push_back(r.status);
    }
  }
  // Exactly one such exec, answered with 101 (switching protocols): the server accepted the
  // upgrade to a stream.
  EXPECT_THAT(stops, ::testing::ElementsAre(101));
  auto c = client();
  rt::Result<kube::Pod> pod = c->Get<kube::Pod>(rt::Scope(), "default", e->pod_name());
  // A third of the grace is 20 s, far enough below 60 s that a pod waiting out its grace fails the
  // test.
  while (pod && std::chrono::steady_clock::now() < deleted + kGrace / 3) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pod = c->Get<kube::Pod>(rt::Scope(), "default", e->pod_name());
  }
  ASSERT_FALSE(pod) << "the pod waits out its grace period";
  EXPECT_TRUE(kube::IsNotFound(pod.error())) << pod.error().Message();
}

// The supervisor in the build container runs each step handed over: in order, with the masked
// variables and the step's own, from "/", and a canceled step is ended and leaves its code.
TEST_F(TestBedTest, StepsRunThroughTheSupervisor) {
  // The space and the quotes in the masked value break the step if the value is not quoted
  // correctly on its way into the shell.
  job_.Variables = {{.Key = "PLAIN", .Value = "p"},
                    {.Key = "TOKEN", .Value = "t0k 'q'", .Masked = true}};
  auto e = make();
  rt::Error err = e->Prepare(rt::Scope());
  ASSERT_FALSE(err) << err.Message() << "\n" << log_.Data();
  auto c = client();
  ASSERT_TRUE(waitPod(*c, *e, [](const kube::Pod& p) { return running(p, "build"); }));
  // Without `env` the step has the job's variables only.
  const auto step = [](std::string script, vars::List env = {}) {
    return Command{.Name = "step_script", .Script = std::move(script), .Env = std::move(env)};
  };

  // The step's own TOKEN wins over the job's for this step. Its exit code 3 comes back as a value,
  // not as an error: Run fails only when the step could not be carried through.
  auto first =
      e->Run(rt::Scope(), step("pwd > /tmp/out\necho \"$PLAIN|$TOKEN|$STEP\" >> /tmp/out\nexit 3\n",
                               {{.Key = "STEP", .Value = "s"}, {.Key = "TOKEN", .Value = "over"}}));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, 3);
  // /tmp is a volume the helper shares.
  EXPECT_EQ(execOut(*c, *e, "cat /tmp/out"), "/\np|over|s\n");
  // The job's value is back, so the first step's override did not leak into the next one.
  auto second = e->Run(rt::Scope(), step("echo \"$TOKEN\" > /tmp/out\n"));
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(*second, 0);
  EXPECT_EQ(execOut(*c, *e, "cat /tmp/out"), "t0k 'q'\n");

  rt::Scope scope = rt::Scope::Background().Child();
  // Cancels only once the step's own output is there, so the cancel hits a running script and not
  // one that is still being handed over. waitPod serves as the polling loop here; its predicate
  // ignores the pod. Cancel also follows a timeout, otherwise Run would sit through the 600 s
  // sleep.
  std::thread canceler([&] {
    EXPECT_TRUE(waitPod(
        *c, *e, [&](const kube::Pod&) { return execOut(*c, *e, "cat /tmp/out") == "started\n"; }));
    scope.Cancel();
  });
  auto canceled =
      e->Run(scope, step("echo started > /tmp/out\nsleep 600\necho finished > /tmp/out\n"));
  // Joined before the assertions, because a failed one returns from the test and destroying a
  // thread that can still be joined ends the program.
  canceler.join();
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(rt::Is(canceled.error(), rt::ErrCanceled)) << canceled.error().Message();
  // Steps are numbered from 1 and this was the third. 143 is 128 + 15, a shell's code for a
  // process ended by SIGTERM. The file still says "started", as the rest of the script never ran.
  EXPECT_EQ(execOut(*c, *e, "cat /vorlank/status/3.code"), "143");

  // A canceled step must not take the supervisor with it: the fourth step runs as usual.
  auto after = e->Run(rt::Scope(), step("exit 0\n"));
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ(*after, 0);
  ASSERT_FALSE(e->Cleanup(rt::Scope()));
}

// A masked variable whose name no shell can export stays out of the file the steps' shell
// sources: the build container's log, which the cluster keeps, never shows its value.
TEST_F(TestBedTest, AKeyNoShellCanExportNeverReachesTheContainersLog) {
  // A shell name cannot begin with a digit, so exporting "1SECRET" would fail with a message that
  // may quote the line, value included. TOKEN is the counterpart that must still arrive.
  job_.Variables = {{.Key = "1SECRET", .Value = "l3ak-v4lue", .Masked = true},
                    {.Key = "TOKEN", .Value = "t0k", .Masked = true}};
  auto e = make();
  rt::Error err = e->Prepare(rt::Scope());
  ASSERT_FALSE(err) << err.Message() << "\n" << log_.Data();
  auto ran = e->Run(rt::Scope(), Command{.Name = "step_script", .Script = "echo \"is $TOKEN\"\n"});
  ASSERT_TRUE(ran) << ran.error().Message();
  EXPECT_EQ(*ran, 0);

  auto c = client();
  // Reads the container's log from the cluster, not the job log, which has its own way of handling
  // masked values.
  auto reader = c->StreamLogs(rt::Scope(), e->namespace_name(), e->pod_name(),
                              kube::LogOptions{.Container = "build"});
  ASSERT_TRUE(reader) << reader.error().Message();
  std::string container_log;
  char buf[4096];
  // Ends at a read of 0 bytes, the end of the stream, or at an error.
  for (auto n = (*reader)->Read(buf, sizeof buf); n && *n > 0;
       n = (*reader)->Read(buf, sizeof buf)) {
    container_log.append(buf, *n);
  }
  // The unmasked "t0k" shows that the step's output was read and that nothing is masked at this
  // level. The other value's absence below is therefore not the work of masking.
  EXPECT_THAT(container_log, HasSubstr("is t0k\n"));
  EXPECT_THAT(container_log, Not(HasSubstr("l3ak-v4lue")));
  EXPECT_THAT(log_.Data(), Not(HasSubstr("l3ak-v4lue")));
  EXPECT_THAT(log_.Data(), HasSubstr("The variable \"1SECRET\" is left out"));
  ASSERT_FALSE(e->Cleanup(rt::Scope()));
}

// A step's output reaches the job log through the build container's log; cut streams resume
// from the last time stamp with no line lost or repeated, and the sentinel stays out.
TEST_F(TestBedTest, TheBuildLogIsFollowedAcrossCuts) {
  auto e = make();
  ASSERT_FALSE(e->Prepare(rt::Scope())) << log_.Data();
  auto c = client();
  // The script goes in through the helper instead of Run, so the test decides what is printed and
  // when.
  ASSERT_TRUE(waitPod(*c, *e, [](const kube::Pod& p) { return running(p, "helper"); }));
  // The step protocol by hand: the script, then its ready file.
  ASSERT_EQ(
      execOut(*c, *e,
              "printf '%s\\n' 'i=1; while [ $i -le 60 ]; do echo \"line $i\"; i=$((i+1)); "
              "sleep 0.05; done' > /vorlank/control/1.script && : > /vorlank/control/1.ready"),
      "");
  ASSERT_TRUE(waitLog("line 10\n")) << log_.Data();
  server_->CutLogStreams();
  ASSERT_TRUE(waitLog("line 30\n")) << log_.Data();
  server_->CutLogStreams();
  ASSERT_TRUE(waitLog("line 60\n")) << log_.Data();
  // Cleaning up first means that the copy below is taken once the job is over.
  ASSERT_FALSE(e->Cleanup(rt::Scope()));

  const std::string log = log_.Data();
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    // The job log also has the runner's own messages, such as those about the cut streams; only
    // the step's lines are compared.
    if (line.starts_with("line ")) lines.push_back(line);
  }
  std::vector<std::string> want;
  for (int i = 1; i <= 60; ++i) want.push_back("line " + std::to_string(i));
  // Comparing the whole sequence finds a lost, a repeated and a misplaced line alike.
  EXPECT_EQ(lines, want) << log;
  // Shows that at least one cut was noticed. Without this the test would pass even if no stream
  // had been cut.
  EXPECT_THAT(log, HasSubstr("the job log stream ended ("));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("__VORLANK_STEP__")));
}

// With CI_DEBUG_SERVICES each line of a service reaches the job log behind its name, the last
// one without line feed when its stream ends.
TEST_F(TestBedTest, ServiceLogsWithTheirPrefix) {
  job_.Variables = {{.Key = "CI_DEBUG_SERVICES", .Value = "true", .Public = true}};
  // printf leaves "three" without a line feed, so that line can be completed only when the stream
  // ends.
  job_.Services = {api::Image{.Name = std::string(kJobImage),
                              .Alias = "db",
                              .Command = {"sh", "-c", "echo one; echo two; printf three"}}};
  auto e = make();
  ASSERT_FALSE(e->Prepare(rt::Scope())) << log_.Data();
  // The last line comes last, so once it is there the other two must be as well.
  ASSERT_TRUE(waitLog("[service:db] three\n")) << log_.Data();
  const std::string log = log_.Data();
  const size_t one = log.find("[service:db] one\n");
  const size_t two = log.find("[service:db] two\n");
  EXPECT_NE(one, std::string::npos) << log;
  // A line that was not found has the position npos, the largest size_t. A missing "two" passes
  // this comparison but fails the next one, and a missing "one" was caught above.
  EXPECT_LT(one, two) << log;
  EXPECT_LT(two, log.find("[service:db] three\n")) << log;
  ASSERT_FALSE(e->Cleanup(rt::Scope()));
}

// The production wiring: New makes the client from the section and asks the API server
// whether network policies can be created.
TEST(NewTest, FromTheRunnersSection) {
  config::Runner runner;
  runner.Executor = "kubernetes";
  runner.ResolvedToken = "bcrt_newtest" + std::string(36, 'n');
  Job job;
  job.ID = 5;
  job.Image = api::Image{.Name = "alpine:3"};
  // Without a section New fails before there is any server to talk to, with a reason that blames
  // the configuration and not the job.
  auto none = New(runner, job);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "the kubernetes executor needs a [runners.kubernetes] section");
  EXPECT_EQ(ReasonOf(none.error()), "runner_configuration_error");

  bed::FakeKubeServer server;
  const std::string token_file =
      ::testing::TempDir() + "/kube-new-token-" + std::to_string(::getpid());
  // The unnamed stream closes the file at the end of the statement, so the token is complete when
  // New reads it.
  std::ofstream(token_file) << server.AdminToken();
  runner.Kubernetes = std::make_shared<config::Kubernetes>();
  // A kubeconfig that is not there must give the same reason as a missing section.
  runner.Kubernetes->KubeConfig = ::testing::TempDir() + "/no-such-kubeconfig";
  runner.Kubernetes->NetworkPolicy.emplace();
  runner.Kubernetes->Cache.emplace();
  auto bad = New(runner, job);
  ASSERT_FALSE(bad);
  EXPECT_EQ(ReasonOf(bad.error()), "runner_configuration_error");

  // Emptied so that the client is made from the host, CA file and token file set below.
  runner.Kubernetes->KubeConfig.clear();
  runner.Kubernetes->Host = server.URL();
  runner.Kubernetes->CAFile = server.CAFile();
  runner.Kubernetes->BearerTokenFile = token_file;
  runner.Kubernetes->HelperImage = kHelperImage;
  auto e = New(runner, job);
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ((*e)->Name(), "kubernetes");
  // Pods of this server do not run: a kubelet of the test's own reports the job pod running.
  std::thread kubelet([&server] {
    bed::Json pod;
    if (!server.WaitFor(
            [&](bed::ObjectStore& store) {
              auto pods = store.Snapshot("pods");
              if (!pods.empty()) pod = pods.front();
              return !pods.empty();
            },
            std::chrono::minutes(1))) {
      // No pod turned up in time. The thread just ends, and the test fails through what Prepare
      // returns.
      return;
    }
    const bed::Json running = {{"running", bed::Json::object()}};
    server.Store().Update("pods", pod["metadata"]["namespace"], pod["metadata"]["name"],
                          [&](bed::Json& p) {
                            // Both containers are reported, since Prepare waits for build and
                            // helper alike.
                            p["status"] = {{"phase", "Running"},
                                           {"containerStatuses",
                                            {{{"name", "build"}, {"state", running}},
                                             {{"name", "helper"}, {"state", running}}}}};
                            return true;
                          });
  });
  rt::Error err = (*e)->Prepare(rt::Scope());
  // Joined before the assertion, which may return from the test while the thread could still be
  // using `server`.
  kubelet.join();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE((*e)->Cleanup(rt::Scope()));
  bool dry_run = false;
  for (const bed::RequestRecord& r : server.Requests()) {
    // A create with dryRun=All is checked by the API server but not stored. It shows that New's
    // executor used the real policy check, not the fixed answer of the other tests.
    if (r.path.ends_with("/networkpolicies") && r.query.find("dryRun=All") != std::string::npos) {
      dry_run = true;
    }
  }
  EXPECT_TRUE(dry_run);
}

// The API server carries out a create whose caller has left. When the job's end comes while a
// create is held, what the server then makes must still be torn down.
TEST(CutShortTest, ObjectsOfCreatesTheJobsEndOverlapsAreTornDown) {
  bed::FakeKubeServer server;
  config::Runner runner;
  runner.Executor = "kubernetes";
  runner.ResolvedToken = "bcrt_cutshort" + std::string(35, 'c');
  runner.Kubernetes = std::make_shared<config::Kubernetes>();
  runner.Kubernetes->HelperImage = kHelperImage;
  runner.Kubernetes->NetworkPolicy.emplace();
  runner.Kubernetes->Cache.emplace();
  runner.Kubernetes->CleanupGracePeriod.Value = std::chrono::seconds(1);
  kube::RestConfig rc;
  rc.Host = server.URL();
  rc.CAFile = server.CAFile();
  rc.BearerToken = server.AdminToken();
  constexpr auto kHeld = std::chrono::seconds(2);

  // The two strategies create different objects first, so a different create is held for each: the
  // namespace for per_job and the pull secret for shared.
  for (const std::string strategy : {"per_job", "shared"}) {
    SCOPED_TRACE(strategy);
    runner.Kubernetes->NamespaceStrategy = strategy;
    runner.Kubernetes->Namespace = strategy == "shared" ? "default" : "";
    rt::StringWriter log;
    Job job;
    job.ID = 11;
    job.Image = api::Image{.Name = "alpine:3"};
    job.Log = &log;
    // Makes the executor create the pull secret whose create is held in the shared case.
    job.DockerAuthConfig = R"({"auths":{"r.local":{"username":"u","password":"p"}}})";
    auto client = kube::NewClient(rc);
    ASSERT_TRUE(client) << client.error().Message();
    Executor e(
        runner, job,
        ClusterAccess{.Client = std::move(*client),
                      .CheckPolicies = [](const rt::Scope&, kube::Client&, std::string_view) {
                        return PolicySupport{true};
                      }});
    const bool shared = strategy == "shared";
    const std::string held = shared ? "/api/v1/namespaces/default/secrets" : "/api/v1/namespaces";
    // Two seconds leave room for the other thread, which looks every 10 ms, to end the job while
    // the server still holds the request.
    server.Delay("POST", held, kHeld);
    // The job ends once the held create has reached the server.
    const rt::Scope job_scope = rt::Scope().Child();
    // Watches the server's record, where a request shows up before it is answered, and cancels in
    // that gap. A fixed sleep could cancel before the create was sent or after it was done.
    std::thread job_end([&] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      while (std::chrono::steady_clock::now() < until) {
        for (const bed::RequestRecord& r : server.Requests()) {
          if (r.method == "POST" && r.path == held) {
            job_scope.Cancel();
            return;
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    rt::Error err = e.Prepare(job_scope);
    job_end.join();
    // A job that ended during a create must not count as prepared.
    EXPECT_TRUE(err);
    // Takes a fresh scope, because the job's own is canceled and would end the teardown's requests
    // as well.
    EXPECT_FALSE(e.Cleanup(rt::Scope()));
    // Until the server has carried out the held create, whether Prepare waited for it or not.
    auto served = [&] {
      for (const bed::RequestRecord& r : server.Requests()) {
        // A status of 0 marks a request that has not been answered yet.
        if (r.method == "POST" && r.path == held && r.status != 0) return true;
      }
      return false;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // Without this wait, a missing object could mean that the server has not made it yet, and the
    // checks below would pass for the wrong reason.
    while (!served() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(served());

    // The first client was moved into the executor, so the test needs another one.
    auto check = kube::NewClient(rc);
    ASSERT_TRUE(check);
    rt::Error left;
    if (shared) {
      auto secret = (*check)->Get<kube::Secret>(rt::Scope(), "default", e.pod_name() + "-pull");
      if (secret) left = rt::Error("the pull secret is still there");
    } else {
      auto ns = (*check)->Get<kube::Namespace>(rt::Scope(), "", e.namespace_name());
      if (ns) left = rt::Error("the job namespace is still there");
    }
    EXPECT_FALSE(left) << left.Message();
  }
}

// Every file operation through the helper container's tar, on one pod.
TEST_F(TestBedTest, FilesTravelThroughTheHelpersTar) {
  // The process ID keeps test runs on one machine apart; what an earlier process with the same ID
  // left is removed first.
  const std::string host = ::testing::TempDir() + "kube-sources-" + std::to_string(::getpid());
  std::filesystem::remove_all(host);
  job_.HostSourcesDir = host + "/src";
  job_.TmpDir = job_.ProjectDir + ".tmp";
  auto e = make();
  ASSERT_FALSE(e->Prepare(rt::Scope())) << log_.Data();
  auto c = client();
  ASSERT_TRUE(waitPod(*c, *e, [](const kube::Pod& p) { return running(p, "helper"); }));

  // Sources: a host folder that is not there yet sends only the project's directories.
  ASSERT_FALSE(e->ImportSources(rt::Scope()));
  // The directory exists and is empty: a missing one would put an "error" or cd's message in place
  // of the 0.
  EXPECT_EQ(execOut(*c, *e, "ls -A /builds/testbed/0/g/p | wc -l"), "0\n");
  std::filesystem::create_directories(job_.HostSourcesDir + "/dir");
  {
    std::ofstream(job_.HostSourcesDir + "/dir/private") << "secret";
    std::ofstream big(job_.HostSourcesDir + "/big");
    // 24 << 20 is 25165824 bytes, the size stat must report below, so a stream that was cut short
    // would be noticed.
    big << std::string(24 << 20, 'x');
  }
  // The host file gets mode 600 so that the changed mode in the pod can be told from the one it
  // started with.
  std::filesystem::permissions(
      job_.HostSourcesDir + "/dir/private",
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::create_symlink("dir/private", job_.HostSourcesDir + "/link");
  // Opening a FIFO for reading blocks until a writer comes, so an import that tried to read this
  // one would hang.
  ASSERT_EQ(::mkfifo((job_.HostSourcesDir + "/fifo").c_str(), 0644), 0);
  ASSERT_FALSE(e->ImportSources(rt::Scope()));
  // The files arrive with mode 666 whatever the host says, and the link stays a link, 11 bytes for
  // "dir/private". The final 1 counts ls's complaint that there is no FIFO: the redirections send
  // only standard error to wc.
  EXPECT_EQ(execOut(*c, *e,
                    "cd /builds/testbed/0/g/p && stat -c '%a %s %N' big dir/private link && "
                    "ls fifo 2>&1 >/dev/null | wc -l"),
            "666 25165824 big\n666 6 dir/private\n777 11 'link' -> 'dir/private'\n1\n");

  // File variables land in the temporary directory with their modes.
  std::vector<File> files = {{.Path = job_.TmpDir + "/A", .Content = "a", .Mode = 0},
                             {.Path = job_.TmpDir + "//B", .Content = "bb", .Mode = 0755},
                             {.Path = job_.TmpDir + "/C", .Content = "", .Mode = 04644}};
  // Mode 0 stands for the default, 600. The doubled slash of "//B" does no harm, and 04644 loses
  // its set-user-ID bit and ends up as 644.
  ASSERT_FALSE(e->WriteFiles(rt::Scope(), files));
  EXPECT_EQ(execOut(*c, *e, "cd /builds/testbed/0/g/p.tmp && stat -c '%a %s %n' A B C"),
            "600 1 A\n755 2 B\n644 0 C\n");
  // The temporary directory itself, a file in a folder below it and a file in the project are all
  // refused: only names directly inside the directory are accepted.
  for (std::string outside : {job_.TmpDir, job_.TmpDir + "/d/x", job_.ProjectDir + "/x"}) {
    File f{.Path = outside, .Content = "x"};
    rt::Error err = e->WriteFiles(rt::Scope(), std::span(&f, 1));
    EXPECT_EQ(err.Message(), "refusing to write outside the job temporary directory") << outside;
  }
  // An empty list is no error.
  EXPECT_FALSE(e->WriteFiles(rt::Scope(), {}));

  // Artifacts: a link out of the project is refused with a warning, the rest arrives.
  const std::string zip = host + "/a.zip";
  std::ofstream(zip, std::ios::binary) << archive::testing::BuildZip(
      {archive::testing::FixtureDir("out/"), archive::testing::FixtureFile("out/f", "ff", 0600),
       archive::testing::FixtureLink("out/up", "../../../../etc/passwd")});
  std::vector<std::string> warnings;
  ASSERT_FALSE(e->Extract(rt::Scope(), zip, [&](const std::string& w) { warnings.push_back(w); }));
  EXPECT_THAT(warnings, ::testing::ElementsAre(
                            "skipping symlink \"out/up\": target \"../../../../etc/passwd\" points "
                            "outside the project directory or through another symlink"));
  // ls shows "f" alone, so the refused link left nothing behind, and the file kept the mode 600 of
  // its archive entry.
  EXPECT_EQ(execOut(*c, *e, "cd /builds/testbed/0/g/p/out && stat -c '%a %n' f && ls"),
            "600 f\nf\n");

  // The walk reports plain names, refused directories but nothing below them, and contents.
  std::map<std::string, std::string> seen;
  // The first function is asked about each directory. For "dir" it says no, so "dir" itself is
  // reported but "dir/private" is not.
  ASSERT_FALSE(e->Walk(
      rt::Scope(), [](std::string_view dir) { return dir != "dir"; },
      [&](const archive::Entry& entry, const archive::OpenFunc& open) -> rt::Error {
        // The first character gives the type: "-" for a file, "d" for a directory and "L" for a
        // link.
        std::string what = archive::FormatMode(entry.Mode).substr(0, 1);
        // `open` is empty for entries without contents. The size limit leaves "big" unread, so its
        // result is a bare "-", while "out/f" becomes "-" followed by its contents "ff".
        if (open && entry.Size < 100) {
          auto r = open();
          if (!r) return r.error();
          if (rt::Error err = archive::ReadAll(**r, what)) return err;
        }
        seen[entry.Name] = what + entry.LinkTarget;
        return {};
      }));
  EXPECT_EQ(
      seen,
      (std::map<std::string, std::string>{
          {"big", "-"}, {"dir", "d"}, {"link", "Ldir/private"}, {"out", "d"}, {"out/f", "-ff"}}));

  // Single files; a name that begins with "-" is a file to the helper's tar, not an option.
  EXPECT_EQ(e->ReadFile(rt::Scope(), "out/f", 2).value_or("?"), "ff");
  EXPECT_EQ(execOut(*c, *e, "printf n > /builds/testbed/0/g/p/-notes.md"), "");
  auto notes = e->ReadFile(rt::Scope(), "-notes.md", 100);
  // The argument of value_or is evaluated in any case, so the inner condition keeps error() from
  // being called on a success.
  EXPECT_EQ(notes.value_or("error: " + (notes ? "" : notes.error().Message())), "n");
  auto large = e->ReadFile(rt::Scope(), "out/f", 1);
  ASSERT_FALSE(large);
  EXPECT_TRUE(large.error().SameAs(ErrFileTooLarge));
  // The link is refused although it points to a regular file: ReadFile does not follow a link in
  // the last part of a name.
  for (std::string name : {"dir", "link"}) {
    auto r = e->ReadFile(rt::Scope(), name, 100);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().Message(), "not a regular file") << name;
  }
  auto missing = e->ReadFile(rt::Scope(), "nope", 100);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(rt::Is(missing.error(), rt::ErrNotExist)) << missing.error().Message();
  // This file exists, as WriteFiles made it above, so the error is about the path that leaves the
  // project and not about a missing file.
  auto escapes = e->ReadFile(rt::Scope(), "../p.tmp/A", 100);
  ASSERT_FALSE(escapes);
  EXPECT_TRUE(rt::Is(escapes.error(), archive::ErrPathEscapes));

  // The project directory gone: the not-exist error.
  EXPECT_EQ(execOut(*c, *e, "rm -rf /builds/testbed/0/g/p"), "");
  rt::Error gone =
      e->Walk(rt::Scope(), nullptr,
              [](const archive::Entry&, const archive::OpenFunc&) { return rt::Error(); });
  EXPECT_TRUE(rt::Is(gone, rt::ErrNotExist)) << gone.Message();

  ASSERT_FALSE(e->Cleanup(rt::Scope()));
  std::filesystem::remove_all(host);
}

// Fails the test unless the watcher records the pod's failure within a minute; its error.
rt::Error podFailure(Executor& e) {
  // Waits for the event and only then reads the error, which the watcher has recorded by that
  // time. The check below is an EXPECT because gtest's ASSERT macros cannot be used in a function
  // that returns a value.
  rt::Error err = e.pod_failure().Gone().Wait(rt::Scope().WithTimeout(std::chrono::minutes(1)));
  EXPECT_FALSE(err) << "the watcher saw no failure";
  return e.pod_failure().Error();
}

TEST_F(TestBedTest, ImagesThatCannotBePulledFailThePodStart) {
  // Port 1 on the loopback address has no registry, so the pull fails at the connection and no
  // credentials are involved. That is why the message must come without the authentication hint.
  const std::string unreachable = "127.0.0.1:1/missing:1";
  job_.Services = {api::Image{.Name = unreachable, .Alias = "db"}};
  auto e = make();
  rt::Error err = e->Prepare(rt::Scope());
  EXPECT_EQ(ReasonOf(err), "image_pull_failure");
  EXPECT_THAT(err.Message(), ::testing::StartsWith("the image 127.0.0.1:1/missing:1 of the "
                                                   "svc-0-db container could not be pulled: "));
  EXPECT_THAT(err.Message(), Not(HasSubstr("authentication problem")));
  EXPECT_FALSE(e->Cleanup(rt::Scope()));

  // Refused credentials get the hint.
  auto registry = ::brelmoth::testing::TestRegistry::Start("ci", "right");
  ASSERT_TRUE(registry) << registry.error().Message();
  // With the services gone, the build container is the only one whose image is expected to fail.
  job_.Services.clear();
  job_.Image = api::Image{.Name = (*registry)->Host() + "/private/job:1"};
  // fmt reads a doubled brace as a literal one; the single pair {} takes the registry's host.
  job_.DockerAuthConfig = fmt::format(
      R"({{"auths":{{"{}":{{"username":"ci","password":"wrong"}}}}}})", (*registry)->Host());
  auto refused = make();
  err = refused->Prepare(rt::Scope());
  EXPECT_EQ(ReasonOf(err), "image_pull_failure");
  EXPECT_THAT(err.Message(), HasSubstr(" of the build container could not be pulled: "));
  EXPECT_THAT(err.Message(),
              ::testing::EndsWith(" (this looks like an authentication problem: set "
                                  "DOCKER_AUTH_CONFIG or kubernetes.image_pull_secrets)"));
  EXPECT_FALSE(refused->Cleanup(rt::Scope()));
}

TEST_F(TestBedTest, WatcherReportsEvictionLostNodeAndDeletion) {
  // Short enough for a test, and the value that the lost node's message must repeat as "2s".
  runner_.Kubernetes->NodeLostTimeout.Value = std::chrono::seconds(2);
  // Each case below has an executor and a pod of its own, because each one ends with a failed pod.
  auto c = client();
  {
    auto e = make();
    ASSERT_FALSE(e->Prepare(rt::Scope())) << log_.Data();
    server_->EvictPod(e->namespace_name(), e->pod_name(), "The node was low on memory.");
    rt::Error err = podFailure(*e);
    EXPECT_EQ(ReasonOf(err), "runner_system_failure");
    EXPECT_EQ(err.Message(), "the job pod was evicted from its node: The node was low on memory.");
    EXPECT_FALSE(e->Cleanup(rt::Scope()));
  }
  {
    auto e = make();
    ASSERT_FALSE(e->Prepare(rt::Scope())) << log_.Data();
    server_->LoseNode(e->namespace_name(), e->pod_name());
    rt::Error err = podFailure(*e);
    EXPECT_EQ(ReasonOf(err), "runner_system_failure");
    EXPECT_EQ(err.Message(), "the node running this job has been unreachable for 2s");
    // The node comes back before the cleanup, so that the pod can be stopped and removed in the
    // usual way.
    server_->RestoreNode(e->namespace_name(), e->pod_name());
    EXPECT_FALSE(e->Cleanup(rt::Scope()));
  }
  {
    auto e = make();
    ASSERT_FALSE(e->Prepare(rt::Scope())) << log_.Data();
    // The test's own client deletes the pod, so to the executor it is someone else's deletion.
    ASSERT_FALSE(c->Delete<kube::Pod>(rt::Scope(), e->namespace_name(), e->pod_name()));
    rt::Error err = podFailure(*e);
    EXPECT_EQ(ReasonOf(err), "runner_system_failure");
    // Either message is right: it depends on whether the watcher's next look at the pod finds it
    // still ending or already gone.
    EXPECT_THAT(err.Message(), ::testing::AnyOf("the job pod is being deleted by someone else",
                                                "the job pod was deleted"));
    EXPECT_FALSE(e->Cleanup(rt::Scope()));
  }
}

TEST_F(TestBedTest, AnExitedServiceIsReportedOnceAndTheJobGoesOn) {
  job_.Services = {api::Image{
      .Name = std::string(kJobImage), .Alias = "db", .Command = {"sh", "-c", "echo bye; exit 3"}}};
  auto e = make();
  ASSERT_FALSE(e->Prepare(rt::Scope())) << log_.Data();
  // The whole text is compared, from the escape sequence that turns on yellow to the one that
  // resets it, with the exit code and the last output of the service.
  const std::string warning =
      "\x1b[0;33mWARNING: The service container svc-0-db exited with code 3.\n\nLast "
      "output:\nbye\n\x1b[0;m\n";
  // Counts the reads of the job pod that the server has answered for; an increase shows that the
  // pod was looked at again.
  auto pod_reads = [&] {
    return std::ranges::count_if(server_->Requests(), [&](const bed::RequestRecord& r) {
      return r.method == "GET" && r.path.ends_with("/pods/" + e->pod_name());
    });
  };
  // One deadline for both loops below, so together they wait a minute at most.
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (log_.Data().find(warning) == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_THAT(log_.Data(), HasSubstr(warning));
  // Two more looks at the pod warn no more.
  const auto seen = pod_reads();
  // Two reads and not one, because the first may have been under way already when the warning was
  // written.
  while (pod_reads() < seen + 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GE(pod_reads(), seen + 2);
  // The first and the last place of the text are the same, so it is in the log exactly once.
  EXPECT_EQ(log_.Data().find(warning), log_.Data().rfind(warning));
  // A service that exited does not count as a failure of the pod, so nothing ends the job.
  EXPECT_FALSE(e->pod_failure().Gone().IsSet());
  EXPECT_FALSE(e->Cleanup(rt::Scope()));
}

}  // namespace
}  // namespace brelmoth::executor::kubernetes
