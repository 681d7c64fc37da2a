// The job's services on the Engine of this machine: started in job order with their settings,
// reachable from the steps under every alias, waited for (health check, port probe, a look),
// warned about when not ready, followed into the job log, and removed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/executor/docker/docker.h"
#include "internal/executor/docker/test_support.h"
#include "internal/executor/errors.h"
#include "internal/mask/mask.h"
#include "internal/rt/event.h"
#include "internal/testing/engine_testbed.h"

namespace brelmoth::executor::docker {
namespace {

using testbed::TestJob;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr std::string_view kWarning = "\x1b[0;33mWARNING: ";

// The service images of the tests: the job image's files with Dockerfile changes, made once
// for the suite and removed after it.
struct ServiceImages {
  std::string web, unhealthy, healthy, ports, unchecked, udp;
};

class ServicesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    run_ = new std::string(rt::RandomHex(6).value());
    images_ = new ServiceImages();
    if (!testbed::LocalEngine()) return;  // SetUp skips or fails
    std::vector<std::pair<std::string*, std::vector<std::string>>> wanted = {
        {&images_->web, {"EXPOSE 8080/tcp", "EXPOSE 53/udp"}},
        {&images_->unhealthy, {"HEALTHCHECK --interval=1s --retries=1 CMD false"}},
        {&images_->healthy, {"HEALTHCHECK --interval=1s --retries=30 CMD test -f /tmp/ready"}},
        {&images_->ports, {"EXPOSE 8080 9090/udp 7000/tcp"}},
        {&images_->unchecked, {"HEALTHCHECK NONE", "EXPOSE 8080"}},
        {&images_->udp, {"EXPOSE 53/udp"}},
    };
    std::vector<std::jthread> makers;
    for (size_t i = 0; i < wanted.size(); ++i) {
      makers.emplace_back([&, i] { *wanted[i].first = makeImage(i, wanted[i].second); });
    }
  }
  static void TearDownTestSuite() {
    for (const std::string* ref : {&images_->web, &images_->unhealthy, &images_->healthy,
                                   &images_->ports, &images_->unchecked, &images_->udp}) {
      if (!ref->empty()) testing::Docker({"rmi", "-f", *ref});
    }
    delete images_;
    delete run_;
  }

  void SetUp() override {
    engine_ = testbed::LocalEngine();
    BRELMOTH_REQUIRE_ENGINE(engine_);
  }

  // An image of the job image's files with `changes` (Dockerfile lines such as "EXPOSE 8080"),
  // tagged "brelmoth-test/svc-<run>:<n>" and labelled for the run.
  static std::string makeImage(size_t n, const std::vector<std::string>& changes) {
    const std::string label = testbed::kRunLabel + "=" + *run_;
    auto created = testing::Docker({"create", "--label", label, testbed::kJobImage});
    EXPECT_EQ(created.exit_code, 0) << created.output;
    const std::string container = created.output.substr(0, created.output.find('\n'));
    const std::string ref = "brelmoth-test/svc-" + *run_ + ":" + std::to_string(n);
    std::vector<std::string> commit = {"commit", "--change", "LABEL " + label};
    for (const std::string& change : changes) {
      commit.push_back("--change");
      commit.push_back(change);
    }
    commit.push_back(container);
    commit.push_back(ref);
    auto committed = testing::Docker(commit);
    EXPECT_EQ(committed.exit_code, 0) << committed.output;
    testing::Docker({"rm", "-f", container});
    return ref;
  }

  // A service of `ref` running `script` with sh.
  static api::Image service(std::string ref, std::string script,
                            std::optional<std::string> alias = std::nullopt) {
    return api::Image{.Name = std::move(ref),
                      .Alias = std::move(alias),
                      .Entrypoint = {"sh", "-c"},
                      .Command = {std::move(script)}};
  }

  // The containers of the job with the role label `role`, inspected.
  std::vector<engine::ContainerInspect> containers(const TestJob& t, std::string_view role) {
    engine::ListFilter filter{.Labels = {testbed::kRunLabel + "=" + t.run(),
                                         LabelKey(".runner.role") + "=" + std::string(role)}};
    std::vector<engine::ContainerInspect> out;
    rt::Scope bg = rt::Scope::Background();
    auto list = engine_->ListContainers(bg, {.All = true, .Filter = filter});
    if (!list) return out;
    for (const auto& c : *list) {
      if (auto inspected = engine_->InspectContainer(bg, c.Id.value)) out.push_back(*inspected);
    }
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a.Name.value < b.Name.value; });
    return out;
  }

  static std::string inspect(const std::string& id, const std::string& format) {
    auto out = testing::Docker({"inspect", "-f", format, id});
    return out.output.substr(0, out.output.find('\n'));
  }

  static inline std::string* run_ = nullptr;
  static inline ServiceImages* images_ = nullptr;
  std::shared_ptr<engine::Engine> engine_;
};

// An HTTP server on `port` answering with one line: the greeting, the user and whether a
// masked job variable reached the service.
std::string httpServer(int port) {
  return "mkdir -p /tmp/www && echo \"$GREETING uid=$(id -u) secret=${SECRET:-none}\" > "
         "/tmp/www/index.html && exec httpd -f -p " +
         std::to_string(port) + " -h /tmp/www";
}

TEST_F(ServicesTest, ServicesStartInJobOrderAndAnswerStepsUnderEveryAlias) {
  const std::string& web = images_->web;
  TestJob t(engine_);
  t.job.Variables = vars::List{{.Key = "PUBLIC_VAR", .Value = "world", .Public = true},
                               {.Key = "SECRET", .Value = "s3cr3t", .Masked = true}};
  auto platform = engine_->InspectImage(rt::Scope::Background(), web, std::nullopt);
  ASSERT_TRUE(platform.has_value());
  api::Image first = service(web, httpServer(8080), "web, www");
  first.Variables = {{.Key = "GREETING", .Value = "hello $PUBLIC_VAR"}};
  first.PullPolicy = {"if-not-present"};
  first.Docker = api::DockerOptions{
      .Platform = platform->Os.value + "/" + platform->Architecture.value, .User = "65534"};
  api::Image second = service(testbed::kJobImage, httpServer(7000), "db");
  second.Variables = {{.Key = "GREETING", .Value = "from db"}};
  t.job.Services = {first, second};
  auto exe = t.Make();
  rt::Error err = exe->Prepare(rt::Scope::Background());
  ASSERT_FALSE(err) << err.Message();

  const std::string log = t.log.Text();
  EXPECT_THAT(log, HasSubstr("Starting service " + web + " ...\nUsing locally found image " + web +
                             "\nStarting service " + testbed::kJobImage +
                             " ...\nUsing locally found image " + testbed::kJobImage +
                             "\n"
                             "Waiting for services to be up and running (timeout 30 seconds)...\n"
                             "Using locally found image " +
                             testbed::kHelperImage + "\n"));
  EXPECT_THAT(log, Not(HasSubstr("WARNING")));

  auto services = containers(t, "service");
  ASSERT_EQ(services.size(), 2u);
  EXPECT_THAT(services[0].Name.value, MatchesRegex("/brelmoth-job-1-[0-9a-f]{8}-service-0"));
  EXPECT_THAT(services[1].Name.value, MatchesRegex("/brelmoth-job-1-[0-9a-f]{8}-service-1"));
  EXPECT_EQ(services[0].Config.value.User.value, "65534");
  EXPECT_THAT(services[0].Config.value.Env.value, ::testing::IsSupersetOf({"PUBLIC_VAR=world"}));
  EXPECT_THAT(services[0].Config.value.Env.value, Not(::testing::Contains(HasSubstr("SECRET"))));
  EXPECT_THAT(containers(t, "probe"), IsEmpty());

  const std::string derived = "brelmoth-test-svc-" + *run_;
  const std::string derived_ = "brelmoth-test__svc-" + *run_;
  std::vector<std::string> lines;
  for (const std::string& host : {std::string("web"), std::string("www"), derived, derived_}) {
    lines.push_back("wget -q -O - http://" + host + ":8080/");
  }
  for (std::string_view host : {"db", "brelmoth-test-job", "brelmoth-test__job"}) {
    lines.push_back("wget -q -O - http://" + std::string(host) + ":7000/");
  }
  auto code = exe->Run(rt::Scope::Background(), t.Step(lines));
  ASSERT_TRUE(code.has_value()) << code.error().Message();
  EXPECT_EQ(*code, 0) << t.log.Text();
  std::string answers = t.log.Text().substr(log.size());
  std::vector<std::string> got;
  for (size_t at = 0; (at = answers.find("uid=", at)) != std::string::npos; ++at) {
    const size_t start = answers.rfind('\n', at) + 1;
    got.push_back(answers.substr(start, answers.find('\n', at) - start));
  }
  const std::string w = "hello world uid=65534 secret=none";
  const std::string d = "from db uid=0 secret=none";
  EXPECT_THAT(got, ElementsAre(w, w, w, w, d, d, d));

  EXPECT_FALSE(exe->Cleanup(rt::Scope::Background()));
  EXPECT_THAT(t.Leftovers(), IsEmpty());
}

TEST_F(ServicesTest, ServicesNotReadyAreWarnedAboutInJobOrderAndTheJobGoesOn) {
  const ServiceImages& img = *images_;
  TestJob t(engine_);
  // Long enough that the looker below sees the probe of the silent service on a loaded machine:
  // that probe lives only as long as the wait.
  t.runner.Docker->WaitForServicesTimeout = 15;
  t.job.Services = {
      // More than 50 lines: only the last 50 come with the warning.
      service(img.unhealthy, "for i in $(seq 1 60); do echo line $i; done; exec sleep 600"),
      service(img.healthy, "touch /tmp/ready; exec sleep 600"),
      service(testbed::kJobImage, "echo going away; exit 3"),
      service(img.ports, "echo nobody listens; exec sleep 600"),
      service(img.unchecked, "exec httpd -f -p 8080 -h /"),
      service(img.udp, "exec sleep 600"),
  };
  auto exe = t.Make();

  // The probe of the service that never listens, looked at while it runs.
  std::atomic<bool> prepared = false;
  std::jthread looker([&] {
    while (!prepared) {
      for (const auto& probe : containers(t, "probe")) {
        auto service3 = containers(t, "service");
        if (service3.size() < 4) continue;
        // One look at what the Engine's records here leave out, since the probe goes once its
        // wait ends: its network, user and mounts.
        const std::string mode = "container:" + service3[3].Id.value;
        const std::string seen =
            inspect(probe.Id.value, "{{.HostConfig.NetworkMode}}|{{.Config.User}}|{{len .Mounts}}");
        if (!seen.starts_with(mode + "|")) continue;
        const std::string& name = service3[3].Name.value;  // "/<prefix>-service-3"
        EXPECT_EQ(probe.Name.value, name.substr(0, name.rfind("-service-")) + "-probe-" +
                                        service3[3].Id.value.substr(0, 12));
        EXPECT_THAT(probe.Config.value.Env.value, ::testing::Contains("PORTS=7000 8080"));
        EXPECT_THAT(probe.Config.value.Entrypoint.value,
                    ElementsAre("sh", "-c", HasSubstr("nc -z")));
        EXPECT_THAT(probe.Config.value.Labels.value,
                    ::testing::Contains(std::pair(LabelKey(".runner.job-id"), std::string("1"))));
        EXPECT_EQ(seen.substr(mode.size()), "||0");
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the probe of the service without a listener was never seen";
  });
  rt::Error err = exe->Prepare(rt::Scope::Background());
  prepared = true;
  looker.join();
  ASSERT_FALSE(err) << err.Message();

  const std::string log = t.log.Text();
  std::string tail;
  for (int i = 11; i <= 60; ++i) tail += "line " + std::to_string(i) + "\n";
  auto warning = [&](const std::string& ref, const std::string& error, const std::string& logs) {
    return std::string(kWarning) + "Service " + ref +
           " probably didn't start properly.\n\nHealth check error:\n" + error +
           "\n\nService container logs:\n" + logs + "\x1b[0;m\n";
  };
  const std::string want =
      warning(img.unhealthy, "the service health check reports unhealthy", tail) +
      warning(testbed::kJobImage, "the service container exited with code 3", "going away\n") +
      warning(img.ports, "no TCP listener on port(s) 7000, 8080 within 15s", "nobody listens\n");
  EXPECT_THAT(log,
              HasSubstr("Waiting for services to be up and running (timeout 15 seconds)...\n"));
  ASSERT_NE(log.find(kWarning), std::string::npos) << log;
  EXPECT_EQ(log.substr(log.find(kWarning)), want);
  EXPECT_THAT(containers(t, "probe"), IsEmpty());

  // The job goes on with its steps.
  auto code = exe->Run(rt::Scope::Background(), t.Step({"echo still here"}));
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);

  // What a killed runner left, service containers included, goes with Sweep; Cleanup then finds
  // every object gone and says nothing.
  EXPECT_THAT(t.Leftovers(), Not(IsEmpty()));
  t.RemoveLeftovers();
  EXPECT_THAT(t.Leftovers(), IsEmpty());
  EXPECT_FALSE(exe->Cleanup(rt::Scope::Background()));
}

TEST_F(ServicesTest, NoWaitingWithoutATimeout) {
  for (int64_t timeout : {0, -1}) {
    TestJob t(engine_);
    t.runner.Docker->WaitForServicesTimeout = timeout;
    t.job.Services = {service(testbed::kJobImage, "exit 1")};
    auto exe = t.Make();
    ASSERT_FALSE(exe->Prepare(rt::Scope::Background()));
    EXPECT_THAT(t.log.Text(), Not(HasSubstr("Waiting for services")));
    EXPECT_THAT(t.log.Text(), Not(HasSubstr("WARNING")));
    EXPECT_THAT(t.log.Text(), Not(HasSubstr(testbed::kHelperImage)));
    EXPECT_FALSE(exe->Cleanup(rt::Scope::Background()));
  }
}

TEST_F(ServicesTest, ServicesThatCannotStart) {
  struct Case {
    std::string name;
    std::function<void(TestJob&, api::Image&)> setup;
    std::string want;  // the error text; "<ref>" stands for the service's image
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"pull policy refused", [](TestJob&, api::Image& s) { s.PullPolicy = {"always"}; },
       "the pull policy \"always\" of the job is not allowed by this runner (allowed: "
       "if-not-present)",
       "runner_configuration_error"},
      {"invalid platform",
       [](TestJob&, api::Image& s) { s.Docker = api::DockerOptions{.Platform = "linux"}; },
       "service <ref>: invalid platform \"linux\" (os/arch[/variant])",
       "runner_configuration_error"},
      {"image missing",
       [](TestJob& t, api::Image& s) {
         s.Name = "brelmoth-test/no-such-image:1";
         t.runner.Docker->PullPolicy = {"never"};
       },
       "service image <ref>: the image is not present locally and the pull policy is never",
       "image_pull_failure"},
      {"user refused",
       [](TestJob& t, api::Image& s) {
         t.runner.Docker->User = "0";
         t.runner.Docker->AllowedUsers = {"1000"};
         s.Docker = api::DockerOptions{.User = "1001"};
       },
       "service <ref> asks to run as user \"1001\", which this runner does not allow "
       "(docker.user \"0\", docker.allowed_users: 1000)",
       "runner_configuration_error"},
      {"not created", [](TestJob& t, api::Image&) { t.runner.Docker->ServiceMemoryBytes = 1024; },
       "create service <ref>: ", ""},
      {"not started",
       [](TestJob&, api::Image& s) { s.Docker = api::DockerOptions{.User = "no-such-user"}; },
       "start service <ref>: ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestJob t(engine_);
    api::Image s = service(testbed::kJobImage, "sleep 600");
    c.setup(t, s);
    t.job.Services = {service(testbed::kJobImage, "sleep 600", "first"), s};
    auto exe = t.Make();
    rt::Error err = exe->Prepare(rt::Scope::Background());
    std::string want = c.want;
    if (size_t at = want.find("<ref>"); at != std::string::npos) want.replace(at, 5, s.Name);
    EXPECT_THAT(err.Message(), ::testing::StartsWith(want));
    EXPECT_EQ(ReasonOf(err), c.reason);
    EXPECT_FALSE(exe->Cleanup(rt::Scope::Background()));
    EXPECT_THAT(t.Leftovers(), IsEmpty());
  }
}

// A job log that holds the first write beginning with `held` until the log is closed (for at
// most 5 seconds), and counts the writes that come once it is closed.
class ClosableLog : public rt::Writer {
 public:
  ClosableLog(rt::Writer& dst, std::string held) : dst_(dst), held_(std::move(held)) {}
  rt::Error Write(std::string_view bytes) override {
    if (bytes.starts_with(held_) && !holding.IsSet()) {
      holding.Set();
      (void)closed.Wait(rt::Scope::Background().WithTimeout(5s));
    }
    if (closed.IsSet()) ++late;
    return dst_.Write(bytes);
  }
  rt::Event holding, closed;
  std::atomic<int> late = 0;

 private:
  rt::Writer& dst_;
  const std::string held_;
};

// The talker's last line, written without a line feed as it exits, is what a followed log of
// the Engine may leave out.
TEST_F(ServicesTest, DebugServicesFollowsTheirOutputUntilCleanup) {
  TestJob t(engine_);
  const std::vector<std::string> secrets = {"s3cr3t"};
  mask::Writer masked(t.log, secrets);
  ClosableLog log(masked, "[service:brelmoth-test__job] ");
  t.job.Log = &log;
  t.job.Variables = vars::List{{.Key = "CI_DEBUG_SERVICES", .Value = "true", .Public = true},
                               {.Key = "SECRET", .Value = "s3cr3t", .Masked = true}};
  // The talker speaks once told to, so that only the noisy service writes beside it.
  api::Image talker = service(testbed::kJobImage,
                              "until [ -e /tmp/go ]; do sleep 0.1; done; echo token is $TOKEN; "
                              "echo on error >&2; head -c 100000 /dev/zero | tr '\\000' x; "
                              "echo; printf 'no line feed'",
                              "talker");
  talker.Variables = {{.Key = "TOKEN", .Value = "$SECRET"}};
  api::Image noisy = service(testbed::kJobImage, "while :; do echo tick; sleep 0.1; done");
  t.job.Services = {talker, noisy};
  auto exe = t.Make();
  ASSERT_FALSE(exe->Prepare(rt::Scope::Background()));
  auto services = containers(t, "service");
  ASSERT_EQ(services.size(), 2u);
  ASSERT_EQ(testing::Docker({"exec", services[0].Id.value, "touch", "/tmp/go"}).exit_code, 0);

  ASSERT_TRUE(t.log.WaitFor("[service:talker] no line feed\n", 60s)) << t.log.Text();
  ASSERT_FALSE(log.holding.Wait(rt::Scope::Background().WithTimeout(60s)));
  // Whole lines of the noisy service, and of the talker's standard error, may come between the
  // pieces of the long line.
  std::string text = t.log.Text();
  auto erase = [&text](const std::string& line) {
    for (size_t at; (at = text.find(line)) != std::string::npos;) text.erase(at, line.size());
  };
  erase("[service:brelmoth-test__job] tick\n");
  EXPECT_THAT(text, HasSubstr("[service:talker] token is [MASKED]\n"));
  EXPECT_THAT(text, HasSubstr("[service:talker] on error\n"));
  erase("[service:talker] on error\n");
  EXPECT_THAT(text, HasSubstr("[service:talker] " + std::string(100000, 'x') + "\n"));
  EXPECT_THAT(text, Not(HasSubstr("s3cr3t")));

  // Cleanup stops and joins the followers, also one that is inside a write to the job log:
  // nothing reaches the job log once it returned.
  EXPECT_FALSE(exe->Cleanup(rt::Scope::Background()));
  log.closed.Set();
  exe.reset();
  EXPECT_EQ(log.late, 0);
  EXPECT_THAT(t.Leftovers(), IsEmpty());
}

TEST_F(ServicesTest, DestroyingTheExecutorWithoutCleanupStopsTheFollowers) {
  TestJob t(engine_);
  t.job.Variables = vars::List{{.Key = "CI_DEBUG_SERVICES", .Value = "true", .Public = true}};
  t.job.Services = {
      service(testbed::kJobImage, "while :; do echo tick; sleep 0.1; done", "endless")};
  auto exe = t.Make();
  ASSERT_FALSE(exe->Prepare(rt::Scope::Background()));
  ASSERT_TRUE(t.log.WaitFor("[service:endless] tick\n", 60s)) << t.log.Text();
  // The follower is inside a read of the endless stream; destruction must end it.
  exe.reset();
  const size_t size = t.log.Text().size();
  t.RemoveLeftovers();
  EXPECT_EQ(t.log.Text().size(), size);  // joined: nothing came after the destruction
  EXPECT_THAT(t.Leftovers(), IsEmpty());
}

}  // namespace
}  // namespace brelmoth::executor::docker
