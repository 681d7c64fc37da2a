// The Docker executor on the Engine of this machine, with the test bed's images: the Engine
// objects of a job and their removal, steps, users, file transfer, pulls from a registry with
// credentials, and Sweep.
#include "internal/executor/docker/docker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/config/config.h"
#include "internal/executor/docker/test_support.h"
#include "internal/executor/errors.h"
#include "internal/rt/crypto.h"
#include "internal/testing/engine_testbed.h"
#include "internal/testing/fs_faults/fs_faults.h"

namespace brelmoth::executor::docker {
namespace {

using testbed::TestJob;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether `text` holds each of `parts` in this order.
::testing::AssertionResult inOrder(const std::string& text, const std::vector<std::string>& parts) {
  // The search goes on behind the last match, so two parts cannot share a newline. In
  // "\nkept\nfresh\n" the part "\nkept\n" ends at byte 6, and "\nfresh\n" is then not found,
  // because its leading newline is already used up.
  size_t at = 0;
  for (const std::string& part : parts) {
    size_t found = text.find(part, at);
    if (found == std::string::npos) {
      return ::testing::AssertionFailure() << "no " << part << " after byte " << at << " of\n"
                                           << text;
    }
    at = found + part.size();
  }
  return ::testing::AssertionSuccess();
}

// An image made from the job image by running `script` in a container made with `flags` (of
// docker run; the image takes their configuration) and committing the result; labelled with the
// test run and removed when destroyed.
class DerivedImage {
 public:
  // The random tag keeps images of the same name from concurrent or earlier runs apart.
  DerivedImage(std::string_view name, std::string script, std::vector<std::string> flags = {})
      : ref_(fmt::format("brelmoth-test/{}:{}", name, rt::RandomHex(8).value())) {
    const std::string label = fmt::format("{}={}", testbed::kRunLabel, testing::TestRunID());
    const std::string builder = "brelmoth-test-derive-" + rt::RandomHex(8).value();
    std::vector<std::string> run = {"run", "--name", builder, "--label", label};
    // The flags must stand before the image name, as docker run takes what follows the image as
    // the command of the container.
    run.insert(run.end(), flags.begin(), flags.end());
    run.insert(run.end(), {testbed::kJobImage, "sh", "-c", script});
    auto ran = testing::Docker(run);
    // A constructor cannot use the ASSERT macros, which return a value-less result, so a failure
    // is recorded and the code goes on to remove the builder container.
    EXPECT_EQ(ran.exit_code, 0) << ran.output;
    // A commit takes over the configuration of the container along with its files, which is how a
    // flag such as --stop-signal ends up as a property of the image.
    auto committed = testing::Docker({"commit", "--change", "LABEL " + label, builder, ref_});
    EXPECT_EQ(committed.exit_code, 0) << committed.output;
    testing::Docker({"rm", "-f", builder});
  }
  ~DerivedImage() { testing::Docker({"rmi", "-f", ref_}); }
  const std::string& ref() const { return ref_; }

 private:
  std::string ref_;
};

// Gives the tests one Engine client, which serves both the executors and the direct queries that
// check what those executors did. Checks made this way see the Engine's own state and not the
// executor's record of it.
class DockerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = testbed::LocalEngine();
    BRELMOTH_REQUIRE_ENGINE(engine_);
  }

  // Runs `lines` as a step and gives its exit code; fails the test when Run fails.
  static int run(Executor& exe, TestJob& t, std::vector<std::string> lines,
                 std::string name = "step_script") {
    auto code = exe.Run(rt::Scope::Background(), t.Step(std::move(lines), std::move(name)));
    EXPECT_TRUE(code.has_value()) << code.error().Message();
    // No process exits with -1, so a failed Run also fails the caller's comparison with the
    // expected code.
    return code.value_or(-1);
  }

  std::shared_ptr<engine::Engine> engine_;
};

TEST_F(DockerTest, ObjectsOfAJobAreNamedLabelledAndRemoved) {
  TestJob t(engine_, 7);
  const std::string shared = ::testing::TempDir() + "/docker-shared-" + t.run();
  fs::create_directories(shared);
  std::ofstream(shared + "/hello") << "from the host\n";
  t.runner.Docker->NetworkMTU = 1400;
  // The first entry binds a host directory and makes no Engine object; the bare path gets a volume
  // of its own. That is why one "-volume-1" stands beside the builds and cache volumes in the list
  // below.
  t.runner.Docker->Volumes = {shared + ":/shared:ro", "/named-one"};
  auto exe = t.Make();
  rt::Error err = exe->Prepare(rt::Scope::Background());
  ASSERT_FALSE(err) << err.Message();
  // MatchesRegex has to match the whole text, so an extra line in the job log, such as a warning,
  // fails the test too.
  EXPECT_THAT(t.log.Text(),
              MatchesRegex("Using Docker executor with image " + testbed::kJobImage +
                           " \\.\\.\\.\nUsing locally found image " + testbed::kJobImage +
                           "\nUsing docker image sha256:[0-9a-f]+ for " + testbed::kJobImage +
                           " \\.\\.\\.\n"));

  // The slash is optional because the Engine reports container names with a leading one, and
  // network and volume names without.
  const std::string p = "/?brelmoth-job-7-[0-9a-f]{8}";
  auto objects = t.Leftovers();
  std::sort(objects.begin(), objects.end());
  // The match is exact in both directions: a missing object fails it, and so does one that Prepare
  // made beyond these five.
  EXPECT_THAT(objects, ::testing::UnorderedElementsAre(MatchesRegex(p + "-files \\(container\\)"),
                                                       MatchesRegex(p + "-network \\(network\\)"),
                                                       MatchesRegex(p + "-builds \\(volume\\)"),
                                                       MatchesRegex(p + "-cache \\(volume\\)"),
                                                       MatchesRegex(p + "-volume-1 \\(volume\\)")));
  for (auto [role, kind] : std::vector<std::pair<std::string, std::string>>{
           {"files", "container"}, {"network", "network"}, {"volume", "volume"}}) {
    // An object must carry all three labels to be listed, so a count that comes out right shows
    // that the run, the role and the job ID are on it. Sweep and the clearing of leftovers in
    // Cleanup find objects by labels alone.
    engine::ListFilter filter{.Labels = {testbed::kRunLabel + "=" + t.run(),
                                         LabelKey(".runner.role") + "=" + role,
                                         LabelKey(".runner.job-id") + "=7"}};
    rt::Scope bg = rt::Scope::Background();
    size_t found = kind == "container"
                       ? engine_->ListContainers(bg, {.All = true, .Filter = filter})->size()
                   : kind == "network" ? engine_->ListNetworks(bg, filter)->size()
                                       : engine_->ListVolumes(bg, filter)->size();
    // The builds, cache and named volumes share one role, which makes three; there is one holder
    // and one network.
    EXPECT_EQ(found, kind == "volume" ? 3u : 1u) << role;
  }

  // A step sees the project directory, the mounts and the network's MTU.
  EXPECT_EQ(
      run(*exe, t,
          {"test -d " + t.job.ProjectDir, "cat /shared/hello", "! touch /shared/new 2>/dev/null",
           "touch /named-one/x /cache/y", "cat /sys/class/net/eth0/mtu"}),
      0);
  EXPECT_TRUE(inOrder(t.log.Text(), {"\nfrom the host\n", "\n1400\n"}));

  err = exe->Cleanup(rt::Scope::Background());
  EXPECT_FALSE(err) << err.Message();
  EXPECT_THAT(t.Leftovers(), IsEmpty());
  // The first call set cleaned_, so the second returns success before it sends any request.
  EXPECT_FALSE(exe->Cleanup(rt::Scope::Background()));
  fs::remove_all(shared);
}

// Prepare fails at three depths: before it creates anything, with part of the objects made, and
// without an Engine to talk to. Cleanup must succeed after each of them, as callers run it
// whatever Prepare returned.
TEST_F(DockerTest, RefusedOrFailedPrepareLeavesNothing) {
  {
    TestJob t(engine_);
    t.runner.Docker->AllowedImages = {"trusted/*"};
    auto exe = t.Make();
    rt::Error err = exe->Prepare(rt::Scope::Background());
    EXPECT_EQ(ReasonOf(err), "runner_configuration_error");
    // The refusal comes before the first line that Prepare writes to the job log.
    EXPECT_EQ(t.log.Text(), "");
    EXPECT_FALSE(exe->Cleanup(rt::Scope::Background()));
    EXPECT_THAT(t.Leftovers(), IsEmpty());
  }
  {
    // The volume entry is split after the network and the builds and cache volumes exist.
    TestJob t(engine_);
    t.runner.Docker->Volumes = {"relative:/x"};
    auto exe = t.Make();
    rt::Error err = exe->Prepare(rt::Scope::Background());
    EXPECT_EQ(err.Message(), "docker.volumes \"relative:/x\": use /host/path:/container/path[:ro]");
    // Prepare does not undo its own work. What it made before the error stays on the Engine until
    // Cleanup, which the next two checks show.
    EXPECT_THAT(t.Leftovers(), Not(IsEmpty()));
    EXPECT_FALSE(exe->Cleanup(rt::Scope::Background()));
    EXPECT_THAT(t.Leftovers(), IsEmpty());
  }
  {
    TestJob t(engine_);
    t.runner.Docker->Host = "unix:///nonexistent/docker.sock";
    // New makes its client from the docker section, so the host set above takes effect here. It
    // contacts nothing, hence it succeeds and the dead socket shows up only in Prepare.
    auto exe = New(t.runner, t.job);
    ASSERT_TRUE(exe.has_value()) << exe.error().Message();
    rt::Error err = (*exe)->Prepare(rt::Scope::Background());
    EXPECT_THAT(err.Message(), HasSubstr("the Docker daemon is not reachable: "));
    EXPECT_EQ(ReasonOf(err), "runner_system_failure");
    // Nothing was created and no create request failed, so Cleanup has nothing to remove and needs
    // no answer from the Engine.
    EXPECT_FALSE((*exe)->Cleanup(rt::Scope::Background()));
  }
}

TEST_F(DockerTest, StepsRunInFreshContainers) {
  TestJob t(engine_);
  // The same key is set again by the second step below with another value, to show which of the
  // two wins.
  t.job.Variables = vars::List{{.Key = "DUP", .Value = "job", .Public = true}};
  auto exe = t.Make();
  ASSERT_FALSE(exe->Prepare(rt::Scope::Background()));

  // The project directory lies on a volume and outlives the container, while /tmp belongs to the
  // container and goes with it; the second step looks for both files. The exit code 3 comes back
  // as a value of Run and not as an error.
  EXPECT_EQ(
      run(*exe, t, {"echo kept > " + t.job.ProjectDir + "/f", "echo lost > /tmp/f", "exit 3"}), 3);
  // The second step waits for a file variable, so that its container can be looked at.
  Command second = t.Step(
      {"while [ ! -e " + t.job.TmpDir + "/GO ]; do sleep 0.1; done",
       "cat " + t.job.ProjectDir + "/f", "cat /tmp/f 2>/dev/null || echo fresh", "echo DUP=$DUP"},
      "after_script", vars::List{{.Key = "DUP", .Value = "step", .Public = true}});
  // Run blocks until the step ends, so the container is looked at from a second thread. That
  // thread first inspects and then writes the GO file, which lets the waiting step go on.
  std::jthread looker([&] {
    engine::ListFilter filter{
        .Labels = {testbed::kRunLabel + "=" + t.run(), LabelKey(".runner.role") + "=build"}};
    rt::Scope bg = rt::Scope::Background();
    for (;;) {
      // Without All the Engine lists running containers only, so the loop goes round until the
      // second step has really started.
      auto list = engine_->ListContainers(bg, {.Filter = filter});
      if (list && !list->empty()) {
        auto c = engine_->InspectContainer(bg, list->front().Id.value);
        ASSERT_TRUE(c.has_value());
        // The step counter runs through the whole job: the first step took 1, so this one is 2.
        // The underscore of after_script becomes a dash in the container name.
        EXPECT_THAT(c->Name.value, MatchesRegex("/brelmoth-job-1-[0-9a-f]{8}-after-script-2"));
        auto env = c->Config.value.Env.value;
        auto job_at = std::find(env.begin(), env.end(), "DUP=job");
        auto step_at = std::find(env.begin(), env.end(), "DUP=step");
        // Both entries must be there and the step's must come last. A missing DUP=job gives the
        // end iterator, which is not less than step_at; a missing DUP=step is caught by the second
        // condition.
        EXPECT_TRUE(job_at < step_at && step_at != env.end());
        EXPECT_THAT(c->NetworkSettings.value.Networks.value[0].first, HasSubstr("-network"));
        break;
      }
    }
    // The loop in the step tests only that the file exists, so empty content will do.
    std::vector<File> go = {{.Path = t.job.TmpDir + "/GO", .Content = ""}};
    EXPECT_FALSE(exe->WriteFiles(bg, go));
  });
  auto code = exe->Run(rt::Scope::Background(), second);
  // Joined before the job is cleaned up, because the thread uses the executor and its holder
  // container.
  looker.join();
  ASSERT_TRUE(code.has_value()) << code.error().Message();
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(inOrder(t.log.Text(), {"\nkept\n", "\nfresh\n", "\nDUP=step\n"}));

  // A container the Engine cannot start is a step that never started, and is not left behind.
  EXPECT_FALSE(exe->Cleanup(rt::Scope::Background()));
  TestJob broken(engine_);
  // The Engine accepts a container with this entry point and fails when it starts it, so the error
  // arises after the container already exists and has to be removed.
  broken.job.Image = api::Image{.Name = testbed::kJobImage, .Entrypoint = {"/no/such/program"}};
  auto bad = broken.Make();
  ASSERT_FALSE(bad->Prepare(rt::Scope::Background()));
  auto never = bad->Run(rt::Scope::Background(), broken.Step({"echo never"}));
  ASSERT_FALSE(never.has_value());
  EXPECT_TRUE(IsNotStarted(never.error())) << never.error().Message();
  EXPECT_THAT(never.error().Message(), HasSubstr("start the step_script container: "));
  // Checked before Cleanup, so the removal is the work of Run itself. The other objects of the job
  // may still be there.
  for (const std::string& object : broken.Leftovers()) {
    EXPECT_THAT(object, Not(HasSubstr("step-script")));
  }
  EXPECT_FALSE(bad->Cleanup(rt::Scope::Background()));
}

// Reads every container back from the Engine as soon as it is created: a privileged container
// cannot start where the Engine itself lacks capabilities (as in an unprivileged test bed).
class CreationInspector : public engine::ForwardingEngine {
 public:
  using ForwardingEngine::ForwardingEngine;

  // The inspection sits inside the create call, so it is over before the executor learns the ID
  // and could start or remove the container.
  rt::Result<engine::ContainerCreateResponse> CreateContainer(
      const rt::Scope& scope, const engine::ContainerConfig& config, const engine::HostConfig& host,
      const engine::NetworkingConfig& networking, const std::optional<engine::Platform>& platform,
      std::string_view name) override {
    auto created = to_->CreateContainer(scope, config, host, networking, platform, name);
    if (created) {
      // Asks through the docker command line, which gives the Engine's raw JSON without passing
      // through the client types of the code under test.
      auto out = testing::Docker({"inspect", "-f", "{{json .HostConfig}}", created->Id.value});
      // Taken only after the docker command has ended, so that the lock covers the map and not a
      // slow process.
      std::lock_guard lock(mu_);
      // With exceptions turned off, output that is not JSON gives a discarded value, which later
      // fails the is_object check of the test.
      host_configs_[std::string(name)] = nlohmann::json::parse(out.output, nullptr, false);
    }
    return created;
  }

  // The HostConfig of the one container created so far whose name ends with `suffix`.
  nlohmann::json HostConfig(std::string_view suffix) const {
    std::lock_guard lock(mu_);
    nlohmann::json found;
    for (const auto& [name, host] : host_configs_) {
      if (!name.ends_with(suffix)) continue;
      // Two containers with the same suffix give null instead of an arbitrary one of them, so an
      // ambiguous lookup fails the test.
      if (!found.is_null()) return nlohmann::json();
      found = host;
    }
    return found;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, nlohmann::json> host_configs_;  // guarded by mu_
};

// The docker section's security and resource settings as the Engine reads them back from a
// step container and a service container: the shared ones on both, each kind's limits on its
// own kind only.
TEST_F(DockerTest, SettingsReachTheStepAndServiceContainers) {
  struct Setting {
    std::string toml;           // lines of [runners.docker]
    std::string field;          // of the HostConfig
    std::string step, service;  // its JSON value in each
  };
  // The settings share one configuration, because each is checked in its own HostConfig field.
  // Sizes are in bytes with 1024-based units: "256m" is 256 * 1048576 = 268435456, and "64m" is
  // 67108864, whose double is the service's swap of 134217728. CPUs are in billionths, so "1.5"
  // becomes 1500000000. Where a service has no setting of its own, its column holds the Engine's
  // default.
  const std::vector<Setting> settings = {
      {"privileged = true", "Privileged", "true", "true"},
      {R"(cap_add = ["NET_ADMIN", "SYS_TIME"])", "CapAdd", R"(["NET_ADMIN","SYS_TIME"])",
       R"(["NET_ADMIN","SYS_TIME"])"},
      {R"(cap_drop = ["CHOWN", "NET_RAW"])", "CapDrop", R"(["CHOWN","NET_RAW"])",
       R"(["CHOWN","NET_RAW"])"},
      // The Engine adds label=disable to a privileged container's options.
      {R"(security_opt = ["no-new-privileges"])", "SecurityOpt",
       R"(["no-new-privileges","label=disable"])", R"(["no-new-privileges","label=disable"])"},
      {R"(dns_search = ["one.test", "two.test"])", "DnsSearch", R"(["one.test","two.test"])",
       R"(["one.test","two.test"])"},
      {R"(extra_hosts = ["db.test:10.9.8.7"])", "ExtraHosts", R"(["db.test:10.9.8.7"])",
       R"(["db.test:10.9.8.7"])"},
      {"shm_size = 134217728", "ShmSize", "134217728", "134217728"},
      {"memory = \"256m\"\nservice_memory = \"64m\"", "Memory", "268435456", "67108864"},
      // A service's swap is the Engine's default: twice its memory.
      {"memory_swap = \"512m\"", "MemorySwap", "536870912", "134217728"},
      {"memory_reservation = \"128m\"", "MemoryReservation", "134217728", "0"},
      {"cpus = \"1.5\"\nservice_cpus = \"0.25\"", "NanoCpus", "1500000000", "250000000"},
      {"cpuset_cpus = \"0\"", "CpusetCpus", R"("0")", R"("")"},
  };
  // The docker table is opened last, so the setting lines appended below fall into it. As they
  // share one table, no key may occur twice.
  std::string toml = fmt::format(
      "[[runners]]\nname = \"r\"\nurl = \"https://ci.example\"\ntoken = \"bcrt_{}\"\n"
      "executor = \"docker\"\n[runners.docker]\nimage = \"{}\"\nhelper_image = \"{}\"\n"
      "pull_policy = \"if-not-present\"\n",
      std::string(43, 'a'), testbed::kJobImage, testbed::kHelperImage);
  for (const Setting& s : settings) toml += s.toml + "\n";
  // The section is parsed from text and not filled in by hand, so that the names of the keys and
  // the reading of their values are tested along with the way to the Engine.
  auto parsed = config::Parse(toml, "/etc/runner");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();

  TestJob t(engine_);
  // Only the docker section is replaced; the rest of the test job's runner record stays as it was.
  t.runner.Docker = parsed->Runners[0].Docker;
  auto inspector = std::make_shared<CreationInspector>(engine_);
  rt::Scope bg = rt::Scope::Background();
  // Whether the privileged containers can start is the test bed's matter, not this test's.
  {
    // A copy, so that t.job stays without services for the second executor below.
    Job with_service = t.job;
    with_service.Services = {api::Image{.Name = testbed::kJobImage,
                                        .Entrypoint = {"sh", "-c"},
                                        .Command = {"while :; do sleep 1; done"}}};
    // Service containers are created during Prepare, so no step is needed here. Its result is
    // dropped, since the inspector has the settings by then even if the start fails.
    auto exe = NewWithEngine(t.runner, with_service, inspector).value();
    (void)exe->Prepare(bg);
    EXPECT_FALSE(exe->Cleanup(bg));
  }
  {
    // Without a service Prepare has no privileged container to start and must succeed. The step
    // container is created by Run, whose result does not matter for the same reason as above.
    auto exe = NewWithEngine(t.runner, t.job, inspector).value();
    rt::Error err = exe->Prepare(bg);
    ASSERT_FALSE(err) << err.Message();
    (void)exe->Run(bg, t.Step({"true"}));
    EXPECT_FALSE(exe->Cleanup(bg));
  }
  // Steps are counted from 1 and services from 0. The first executor ran no step and the second
  // had no service, so each suffix belongs to a single container.
  const nlohmann::json step = inspector->HostConfig("-step-script-1");
  const nlohmann::json service = inspector->HostConfig("-service-0");
  ASSERT_TRUE(step.is_object() && service.is_object());
  for (const Setting& s : settings) {
    // A field that is absent reads as null, which equals none of the expected values. Comparing
    // parsed JSON ignores spacing but keeps the order of array elements.
    EXPECT_EQ(step.value(s.field, nlohmann::json()), nlohmann::json::parse(s.step)) << s.field;
    EXPECT_EQ(service.value(s.field, nlohmann::json()), nlohmann::json::parse(s.service))
        << s.field;
  }
}

// The signal is checked from two sides: by what the traps in the container print, and by the kill
// events that the Engine recorded.
TEST_F(DockerTest, CancelSendsSIGTERMToTheStep) {
  // The step scripts run in a subshell of the container's first process; an entry point that
  // traps the signal itself shows what reaches the container, and that its last output still
  // arrives. It reads its input first, which comes only once the container has started. The
  // image's own stop signal is another one, which the Engine sends when it is told none.
  DerivedImage image("stopsignal", "true", {"--stop-signal", "SIGUSR1"});
  TestJob t(engine_);
  // The last "--" takes the place of $0, so the command that the executor appends becomes mere
  // arguments and does not run. The loop sleeps in short pieces because the shell runs a trap only
  // after the current foreground command has ended.
  t.job.Image = api::Image{.Name = image.ref(),
                           .Entrypoint = {"sh", "-c",
                                          "trap 'echo got TERM; exit 7' TERM; "
                                          "trap 'echo got USR1; exit 8' USR1; read -r line; "
                                          "echo started; while :; do sleep 0.1; done",
                                          "--"}};
  auto exe = t.Make();
  ASSERT_FALSE(exe->Prepare(rt::Scope::Background()));
  // The event window is given in whole seconds, so it opens one second early and closes one second
  // late; an event in the same second as either call is then still inside.
  const auto since = std::to_string(std::time(nullptr) - 1);
  rt::Scope scope = rt::Scope::Background().Child();
  std::jthread canceller([&] {
    // Waits for the line that is printed after both traps are set. A signal that came earlier
    // would find no trap to report it.
    if (t.log.WaitFor("started\n", 60s)) scope.Cancel(rt::Error("the job was canceled"));
  });
  auto code = exe->Run(scope, t.Step({"echo never"}));
  // A canceled step ends in an error, even though the trap makes the container exit with code 7.
  ASSERT_FALSE(code.has_value()) << "exit code " << *code;
  EXPECT_TRUE(rt::Is(code.error(), rt::ErrCanceled)) << code.error().Message();
  EXPECT_THAT(t.log.Text(), HasSubstr("started\ngot TERM\n"));
  auto signals = testing::Docker({"events", "--since", since, "--until",
                                  std::to_string(std::time(nullptr) + 1), "--filter",
                                  "label=" + testbed::kRunLabel + "=" + t.run(), "--filter",
                                  "event=kill", "--format", "{{.Actor.Attributes.signal}}"});
  // The whole output is one line, so the container got SIGTERM (15) once, and neither the image's
  // own stop signal nor a later SIGKILL.
  EXPECT_EQ(signals.output, "15\n");
  for (const std::string& object : t.Leftovers()) {
    EXPECT_THAT(object, Not(HasSubstr("step-script")));
  }
  EXPECT_FALSE(exe->Cleanup(rt::Scope::Background()));
}

TEST_F(DockerTest, ANonRootJobUserOwnsItsProjectDirectory) {
  TestJob t(engine_);
  t.job.Image =
      api::Image{.Name = testbed::kJobImage, .Docker = api::DockerOptions{.User = "nobody"}};
  // These files belong to the user who runs the test. That the step sees them owned by 65534 shows
  // that the owner is set on the way into the volume and not carried over from the host.
  fs::create_directories(t.job.HostSourcesDir + "/dir");
  std::ofstream(t.job.HostSourcesDir + "/dir/file") << "source\n";
  auto exe = t.Make();
  ASSERT_FALSE(exe->Prepare(rt::Scope::Background()));
  ASSERT_FALSE(exe->ImportSources(rt::Scope::Background()));
  std::vector<File> files = {{.Path = t.job.TmpDir + "/SECRET", .Content = "s\n"}};
  ASSERT_FALSE(exe->WriteFiles(rt::Scope::Background(), files));
  // Creating files in both directories and appending to an imported one proves write access; stat
  // then shows the owner of the project directory, a directory and a file.
  EXPECT_EQ(run(*exe, t,
                {"id -u", "cd " + t.job.ProjectDir, "touch new dir/new", "echo more >> dir/file",
                 "cat " + t.job.TmpDir + "/SECRET", "stat -c '%u %n' . dir dir/file"}),
            0);
  EXPECT_TRUE(
      inOrder(t.log.Text(), {"\n65534\n", "\ns\n", "\n65534 .\n65534 dir\n65534 dir/file\n"}));
  EXPECT_FALSE(exe->Cleanup(rt::Scope::Background()));

  // A user given by name needs a numeric ID before files can be given to it, so a name that the
  // image's passwd file lacks fails Prepare and not some later step.
  TestJob ghost(engine_);
  ghost.job.Image =
      api::Image{.Name = testbed::kJobImage, .Docker = api::DockerOptions{.User = "ghost"}};
  auto refused = ghost.Make();
  rt::Error err = refused->Prepare(rt::Scope::Background());
  EXPECT_EQ(err.Message(),
            "prepare the builds volume: unable to find user ghost: no matching entries in passwd "
            "file");
  EXPECT_FALSE(refused->Cleanup(rt::Scope::Background()));
}

// Unpacked files need the numeric owner, which is looked up in the image's account files. The
// three images put a chain of links, a dead link and a link to itself in the place of /etc/passwd.
TEST_F(DockerTest, AccountFilesBehindSymbolicLinksAreFollowedInsideTheImage) {
  // /etc/passwd -> ../../../etc/accounts/passwd-link (climbing past the root stays at it)
  //             -> /etc/accounts/passwd
  DerivedImage linked("linked-passwd",
                      "mkdir /etc/accounts && mv /etc/passwd /etc/accounts/passwd && "
                      "ln -s /etc/accounts/passwd /etc/accounts/passwd-link && "
                      "ln -s ../../../etc/accounts/passwd-link /etc/passwd");
  // Links that lead nowhere or in a loop: a numeric user needs no entry, and whether a named one
  // exists is the container runtime's to say.
  DerivedImage dangling("dangling-passwd", "rm /etc/passwd && ln -s ../../gone/passwd /etc/passwd");
  DerivedImage looping("looping-passwd", "rm /etc/passwd && ln -s passwd /etc/passwd");
  struct Case {
    // Held by reference, as a copy would remove the image when it is destroyed; the images are
    // declared before the loop and outlive the cases.
    const DerivedImage& image;
    std::string user;
    std::string want;  // the step's output; empty: Prepare alone must succeed
  };
  // The three numbers are the step's user ID, then the owner and group of the project directory.
  // For nobody both come from the passwd entry; 1234 has no entry to take a group from, so the
  // group is 0.
  for (const Case& c : std::vector<Case>{{linked, "nobody", "65534 65534 65534\n"},
                                         {dangling, "1234", "1234 1234 0\n"},
                                         {looping, "nobody", ""}}) {
    SCOPED_TRACE(c.image.ref() + " as " + c.user);
    TestJob t(engine_);
    t.job.Image = api::Image{.Name = c.image.ref(), .Docker = api::DockerOptions{.User = c.user}};
    auto exe = t.Make();
    rt::Error err = exe->Prepare(rt::Scope::Background());
    ASSERT_FALSE(err) << err.Message();
    // For the looping link no step runs: the lookup must not fail Prepare, but whether the
    // container then starts is not this test's question.
    if (!c.want.empty()) {
      EXPECT_EQ(
          run(*exe, t,
              {"cd " + t.job.ProjectDir, "touch new", "echo \"$(id -u) $(stat -c '%u %g' .)\""}),
          0);
      EXPECT_THAT(t.log.Text(), HasSubstr("\n" + c.want));
    }
    EXPECT_FALSE(exe->Cleanup(rt::Scope::Background()));
  }
}

TEST_F(DockerTest, AHolderRemovedMidJobIsNoMissingFile) {
  TestJob t(engine_);
  fs::create_directories(t.job.HostSourcesDir);
  std::ofstream(t.job.HostSourcesDir + "/top") << "top";
  auto exe = t.Make();
  ASSERT_FALSE(exe->Prepare(rt::Scope::Background()));
  ASSERT_FALSE(exe->ImportSources(rt::Scope::Background()));
  auto visitNothing = [](const archive::Entry&, const archive::OpenFunc&) { return rt::Error(); };
  // Asked first with the holder in place, to fix what an ordinary missing file looks like before
  // the same kind of request is made without the holder.
  auto missing = exe->ReadFile(rt::Scope::Background(), "dir/missing", 100);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(rt::Is(missing.error(), rt::ErrNotExist)) << missing.error().Message();

  engine::ListFilter holder{
      .Labels = {testbed::kRunLabel + "=" + t.run(), LabelKey(".runner.role") + "=files"}};
  auto found = engine_->ListContainers(rt::Scope::Background(), {.All = true, .Filter = holder});
  ASSERT_TRUE(found.has_value() && found->size() == 1u);
  // Needs no Force, because the holder was never started.
  ASSERT_FALSE(engine_->RemoveContainer(rt::Scope::Background(), found->front().Id.value, {}));

  rt::Error walked = exe->Walk(rt::Scope::Background(), nullptr, visitNothing);
  auto read = exe->ReadFile(rt::Scope::Background(), "top", 100);
  ASSERT_FALSE(read.has_value());
  // The Engine answers not-found both for a missing path and for a missing container. Were the
  // second turned into ErrNotExist as well, a caller would take a broken job for one that simply
  // did not write the file.
  for (const rt::Error& err : {walked, read.error()}) {
    EXPECT_FALSE(rt::Is(err, rt::ErrNotExist));
    EXPECT_THAT(err.Message(), HasSubstr("No such container"));
    EXPECT_EQ(ReasonOf(err), "runner_system_failure");
  }
  // The executor still lists the removed holder, but Cleanup does not count a not-found answer as
  // a failure.
  EXPECT_FALSE(exe->Cleanup(rt::Scope::Background()));
}

// A copy of the sources ends with the error of whatever it could not read on the host.
TEST_F(DockerTest, ImportSourcesEndsWithWhatItCouldNotRead) {
  using testing::UnreadableItem;
  TestJob t(engine_);
  auto exe = t.Make();
  ASSERT_FALSE(exe->Prepare(rt::Scope::Background()));
  // One executor serves all kinds, so a failed import must leave it usable for the next. The
  // source directory is built anew each time, which keeps one kind's item from failing the next
  // round.
  for (UnreadableItem::Kind kind : UnreadableItem::kKinds) {
    fs::remove_all(t.job.HostSourcesDir);
    fs::create_directories(t.job.HostSourcesDir);
    std::ofstream(t.job.HostSourcesDir + "/a") << "a";
    UnreadableItem item(t.job.HostSourcesDir, kind);
    SCOPED_TRACE(item.Name());
    testing::ModeBitsBind modes;
    // Compares the whole message, so an added prefix would fail here as well.
    EXPECT_EQ(exe->ImportSources(rt::Scope::Background()).Message(), item.WalkError());
  }
  EXPECT_FALSE(exe->Cleanup(rt::Scope::Background()));
}

TEST_F(DockerTest, ImportedSourcesKeepLinksAndSkipSpecialFiles) {
  TestJob t(engine_);
  const std::string src = t.job.HostSourcesDir;
  fs::create_directories(src + "/real/deep");
  std::ofstream(src + "/real/deep/f") << "deep";
  std::ofstream(src + "/top") << "top content";
  ::chmod((src + "/top").c_str(), 0751);
  // Points at a directory, to tell a link that is copied as a link from one that is followed:
  // following it would add names below "link" to the walk.
  fs::create_directory_symlink("real", src + "/link");
  // A FIFO has no content to copy, and opening one to read can block until a writer comes. The
  // import must pass over it without an error.
  ASSERT_EQ(::mkfifo((src + "/fifo").c_str(), 0644), 0);
  auto exe = t.Make();
  ASSERT_FALSE(exe->Prepare(rt::Scope::Background()));
  ASSERT_FALSE(exe->ImportSources(rt::Scope::Background()));

  std::map<std::string, archive::Entry> seen;
  rt::Error err = exe->Walk(rt::Scope::Background(), nullptr,
                            [&](const archive::Entry& e, const archive::OpenFunc&) {
                              // Keyed by name, so the comparison below does not depend on the
                              // order in which Walk visits the entries.
                              seen[e.Name] = e;
                              return rt::Error();
                            });
  ASSERT_FALSE(err) << err.Message();
  std::vector<std::string> names;
  for (const auto& [name, e] : seen) names.push_back(name);
  // The FIFO is absent, and "link" has nothing below it.
  EXPECT_EQ(names, (std::vector<std::string>{"link", "real", "real/deep", "real/deep/f", "top"}));
  EXPECT_EQ(seen["link"].LinkTarget, "real");
  EXPECT_EQ(seen["top"].Mode, 0751u);
  // The content is 11 bytes long, so a limit of 11 just admits it and the limit of 10 below is one
  // too small. The limit is inclusive, and a larger file is an error and not cut off.
  auto top = exe->ReadFile(rt::Scope::Background(), "top", 11);
  ASSERT_TRUE(top.has_value()) << top.error().Message();
  EXPECT_EQ(*top, "top content");
  EXPECT_TRUE(exe->ReadFile(rt::Scope::Background(), "top", 10).error().SameAs(ErrFileTooLarge));
  // The file exists as real/deep/f, yet a path that leads through the link is refused.
  EXPECT_FALSE(exe->ReadFile(rt::Scope::Background(), "link/deep/f", 100).has_value());
  EXPECT_FALSE(exe->Cleanup(rt::Scope::Background()));
}

// Each of the other two jobs shares exactly one of the two labels with the first, the system ID or
// the short token. A sweep that matched on either alone would remove one of them too.
TEST_F(DockerTest, SweepRemovesOnlyWhatItsRunnerLeftOnThisMachine) {
  TestJob mine(engine_, 1), other_token(engine_, 2), other_machine(engine_, 3);
  other_token.job.Labels[LabelKey(".runner.system-id")] =
      mine.job.Labels[LabelKey(".runner.system-id")];
  other_machine.job.Labels[LabelKey(".runner.short-token")] =
      mine.job.Labels[LabelKey(".runner.short-token")];
  // The executors are kept alive without Cleanup, so their objects stay on the Engine as they
  // would after a killed runner.
  std::vector<std::unique_ptr<Executor>> crashed;
  for (TestJob* t : {&mine, &other_token, &other_machine}) {
    crashed.push_back(t->Make());
    ASSERT_FALSE(crashed.back()->Prepare(rt::Scope::Background()));
  }
  rt::Error err =
      SweepEngine(rt::Scope::Background(), *engine_, mine.job.Labels[LabelKey(".runner.system-id")],
                  mine.job.Labels[LabelKey(".runner.short-token")]);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_THAT(mine.Leftovers(), IsEmpty());
  EXPECT_EQ(other_token.Leftovers().size(), 4u);  // holder, network, builds and cache
  EXPECT_EQ(other_machine.Leftovers().size(), 4u);
  // This includes the job that was swept: its executor asks to remove objects that are already
  // gone, which is no error.
  for (auto& exe : crashed) EXPECT_FALSE(exe->Cleanup(rt::Scope::Background()));
  EXPECT_THAT(other_token.Leftovers(), IsEmpty());
}

// Doubled braces are literal ones in the format string. For key "h", user "u" and password "p" the
// result is {"auths":{"h":{"auth":"dTpw"}}}, where dTpw is the Base64 form of u:p.
std::string authConfig(const std::string& key, const std::string& user,
                       const std::string& password) {
  return fmt::format(R"({{"auths":{{"{}":{{"auth":"{}"}}}}}})", key,
                     rt::Base64Encode(user + ":" + password));
}

TEST_F(DockerTest, PrivateImagesPullWithTheJobsCredentials) {
  auto registry = testing::TestRegistry::Start("builder", "s3cret");
  ASSERT_TRUE(registry.has_value()) << registry.error().Message();
  auto image = (*registry)->Push(testbed::kJobImage, "private/job:1");
  ASSERT_TRUE(image.has_value()) << image.error().Message();
  const std::string host = (*registry)->Host();
  struct Case {
    const char* what;
    std::string auth;
    bool pulled;
    std::string warning;
  };
  // The last case names the registry by a URL with scheme and path and not by the bare host, and
  // must still be matched to it. The malformed entry leads to a warning and a pull without
  // credentials, which this registry refuses.
  for (const Case& c : std::vector<Case>{
           {"no credentials", "", false, ""},
           {"wrong password", authConfig(host, "builder", "wrong"), false, ""},
           {"bad entry", R"({"auths":{")" + host + R"(":{"auth":"bm9jb2xvbg=="}}})", false,
            "DOCKER_AUTH_CONFIG: an auth entry is not user:password"},
           {"credentials", authConfig("http://" + host + "/v2/", "builder", "s3cret"), true, ""},
       }) {
    SCOPED_TRACE(c.what);
    TestJob t(engine_);
    // Forces a request to the registry in each case, so that a copy of the image already on the
    // Engine cannot hide a refused pull.
    t.runner.Docker->PullPolicy = {"always"};
    t.job.Image = api::Image{.Name = *image};
    t.job.DockerAuthConfig = c.auth;
    auto exe = t.Make();
    rt::Error err = exe->Prepare(rt::Scope::Background());
    EXPECT_THAT(t.log.Text(), HasSubstr("Pulling docker image " + *image + " ...\n"));
    if (!c.warning.empty()) {
      EXPECT_THAT(t.log.Text(), HasSubstr(c.warning));
    }
    if (c.pulled) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(run(*exe, t, {"echo pulled"}), 0);
    } else {
      // The reason sets a failed pull apart from a failure of the runner or its configuration, and
      // the log names the policy under which the pull was tried.
      EXPECT_EQ(ReasonOf(err), "image_pull_failure");
      EXPECT_THAT(err.Message(), HasSubstr("image " + *image + ": "));
      EXPECT_THAT(t.log.Text(),
                  HasSubstr("Failed to pull image " + *image + " with policy \"always\": "));
    }
    EXPECT_FALSE(exe->Cleanup(rt::Scope::Background()));
    // Checked in every case, after Cleanup, so that the text covers the whole life of the job: the
    // password may not show up in the log, whether the pull worked or not.
    EXPECT_THAT(t.log.Text(), Not(HasSubstr("s3cret")));
  }
  // Comes after the last Cleanup, as Docker refuses to remove an image by name while a container
  // still needs it.
  testing::Docker({"rmi", *image});
}

}  // namespace
}  // namespace brelmoth::executor::docker
