// The executor's sequencing over an in-memory Engine: what Prepare creates and in which order,
// how steps end, pull policies, and what Cleanup and Sweep remove. The behaviour against the
// real Engine is in docker_test.cpp and the conformance suite.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "internal/executor/docker/docker.h"
#include "internal/executor/docker/fake_engine.h"
#include "internal/executor/docker/test_support.h"
#include "internal/executor/errors.h"
#include "internal/rt/tempfile.h"

namespace brelmoth::executor::docker {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;

// Drives an Executor through Prepare, Run, ImportSources and Cleanup against a FakeEngine that
// keeps its requests as strings and its objects as a listing, so the tests can assert both the
// order of the calls and what is left behind. A test sets up runner_, job_ and fake_ first and
// then calls make(), which hands over their state at that moment. Faults meant for a later phase
// are switched on between Prepare and the call under test. Tests that loop over cases install a
// fresh FakeEngine for each, so calls and objects do not leak from one case into the next. The
// last test calls SweepEngine directly, without an Executor.
class ExecutorTest : public ::testing::Test {
 protected:
  // The job image is already in the fake, so the default if-not-present policy finds it locally
  // and a test that changes nothing sees no pull.
  ExecutorTest() : fake_(std::make_shared<FakeEngine>()) {
    fake_->images = {testbed::kJobImage};
    runner_.Executor = "docker";
    runner_.Docker = std::make_shared<config::Docker>();
    runner_.Docker->Image = testbed::kJobImage;
    runner_.Docker->PullPolicy = {"if-not-present"};
    job_.ID = 42;
    job_.Shell = "sh";
    job_.BuildsDir = "/builds";
    job_.CacheDir = "/cache";
    job_.ProjectDir = "/builds/abcd1234/0/group/project";
    job_.TmpDir = "/builds/abcd1234/0.tmp/group/project";
    // job_ keeps a bare pointer to log_. log_ is declared before job_ and is therefore destroyed
    // after it.
    job_.Log = &log_;
    job_.Labels = {{"com.brelmoth.runner.managed", "true"}, {"com.brelmoth.runner.job-id", "42"}};
  }

  // Uses whatever fake_ points to at the call, so a test that replaces fake_ has to do so before
  // calling this.
  std::unique_ptr<Executor> make() { return NewWithEngine(runner_, job_, fake_).value(); }

  // The calls after the first `from`.
  std::vector<std::string> callsFrom(size_t from) const {
    // The local gives both iterators the same vector, and the min turns a `from` beyond its end
    // into an empty result instead of an invalid range.
    auto calls = fake_->Calls();
    return std::vector<std::string>(calls.begin() + std::min(from, calls.size()), calls.end());
  }

  // The name reaches the container name with its underscores turned into dashes: step_script as
  // the first step of a job ends in "-step-script-1".
  Command step(std::string script, std::string name = "step_script") {
    return Command{.Name = std::move(name), .Script = std::move(script)};
  }

  std::shared_ptr<FakeEngine> fake_;
  testbed::SyncLog log_;
  config::Runner runner_;
  Job job_;
};

TEST_F(ExecutorTest, PrepareCreatesNamedLabelledObjectsAndCleanupRemovesThem) {
  runner_.Docker->NetworkMTU = 1400;
  // The number in a volume's name is the zero-based place of its entry in this list. "/named-one"
  // at 1 and "/named-three" at 3 become volume-1 and volume-3, while the host binds at 0 and 2
  // need no volume and leave gaps.
  runner_.Docker->Volumes = {"/srv:/srv:ro", "/named-one", "/var/data:/data", "/named-three"};
  auto exe = make();
  rt::Error err = exe->Prepare(rt::Scope::Background());
  ASSERT_FALSE(err) << err.Message();

  // The job ID is fixed but the eight hex digits are not known to the test, hence a pattern.
  // MatchesRegex has to match the whole string, so a stray suffix fails too.
  const std::string p = "brelmoth-job-42-[0-9a-f]{8}";
  // The order matters: an unreachable daemon or a missing image shows up before anything is
  // created, and the volumes exist before the container that mounts them. No PullImage appears
  // because the inspection found the image.
  EXPECT_THAT(fake_->Calls(), ElementsAre("Ping", "InspectImage " + testbed::kJobImage,
                                          MatchesRegex("CreateNetwork " + p + "-network"),
                                          MatchesRegex("CreateVolume " + p + "-builds"),
                                          MatchesRegex("CreateVolume " + p + "-cache"),
                                          MatchesRegex("CreateVolume " + p + "-volume-1"),
                                          MatchesRegex("CreateVolume " + p + "-volume-3"),
                                          MatchesRegex("CreateContainer " + p + "-files"),
                                          "CopyToContainer c1 /builds keep-owners"));
  // The listing is not in creation order: the container was made last and comes first. The last
  // word of each entry tells the kind of object, which later tests use to pick out step
  // containers.
  EXPECT_THAT(fake_->Objects(), ElementsAre(MatchesRegex("container " + p + "-files files"),
                                            MatchesRegex("network " + p + "-network network"),
                                            MatchesRegex("volume " + p + "-builds volume"),
                                            MatchesRegex("volume " + p + "-cache volume"),
                                            MatchesRegex("volume " + p + "-volume-1 volume"),
                                            MatchesRegex("volume " + p + "-volume-3 volume")));
  EXPECT_EQ(log_.Text(), "Using Docker executor with image " + testbed::kJobImage +
                             " ...\nUsing locally found image " + testbed::kJobImage +
                             "\nUsing docker image sha256:" + testbed::kJobImage + " for " +
                             testbed::kJobImage + " ...\n");
  ASSERT_EQ(fake_->copies.size(), 1u);
  // The copied entries are relative to /builds, the copy's destination, and cut ProjectDir into
  // its levels with each parent ahead of its child: /builds/abcd1234/0/group/project gives four
  // folders.
  EXPECT_EQ(fake_->copies[0], "abcd1234/ abcd1234/0/ abcd1234/0/group/ abcd1234/0/group/project/");

  // The holder is never started, as the calls above show no StartContainer. It exists so that
  // files can be copied into the volumes it mounts, which is why it can do without a command and a
  // network.
  auto holder = fake_->ContainerNamed("-files");
  ASSERT_TRUE(holder.has_value());
  EXPECT_EQ(holder->config.Entrypoint.value,
            std::vector<std::string>{"/brelmoth-runner-files-holder"});
  EXPECT_FALSE(holder->config.Cmd.present());
  EXPECT_TRUE(holder->config.NetworkDisabled.value);
  EXPECT_EQ(holder->host.NetworkMode.value, "none");
  std::vector<std::string> mounts;
  // Flattens each mount to "type source target", with " ro" added when read-only. An unset
  // ReadOnly counts as writable. The configured volumes follow builds and cache in the order of
  // the configuration.
  for (const engine::Mount& m : holder->host.Mounts.value) {
    mounts.push_back(fmt::format("{} {} {}{}", m.Type.value, m.Source.value, m.Target.value,
                                 m.ReadOnly.or_else(false) ? " ro" : ""));
  }
  EXPECT_THAT(
      mounts,
      ElementsAre(MatchesRegex("volume " + p + "-builds /builds"),
                  MatchesRegex("volume " + p + "-cache /cache"), "bind /srv /srv ro",
                  MatchesRegex("volume " + p + "-volume-1 /named-one"), "bind /var/data /data",
                  MatchesRegex("volume " + p + "-volume-3 /named-three")));

  size_t before = fake_->Calls().size();
  err = exe->Cleanup(rt::Scope::Background());
  EXPECT_FALSE(err) << err.Message();
  // The container goes first because the Engine refuses to remove a volume that a container still
  // uses. The network is removed by the ID the fake gave it, hence the "net-" prefix, and the
  // volumes by name.
  EXPECT_THAT(callsFrom(before), ElementsAre("RemoveContainer c1 force+volumes",
                                             MatchesRegex("RemoveNetwork net-" + p + "-network"),
                                             MatchesRegex("RemoveVolume " + p + "-builds force"),
                                             MatchesRegex("RemoveVolume " + p + "-cache force"),
                                             MatchesRegex("RemoveVolume " + p + "-volume-1 force"),
                                             MatchesRegex("RemoveVolume " + p + "-volume-3 force"),
                                             "CloseIdleConnections"));
  EXPECT_TRUE(fake_->Objects().empty());

  // Cleanup can be called again: once everything is gone it sends no request at all, not even one
  // to look for leftovers.
  before = fake_->Calls().size();
  EXPECT_FALSE(exe->Cleanup(rt::Scope::Background()));
  EXPECT_TRUE(callsFrom(before).empty()) << "a second Cleanup asked the Engine";
}

TEST_F(ExecutorTest, ConfiguredNetworkModeAndDisabledCache) {
  // With a configured mode the job gets no network of its own, so nothing is created for it and
  // the step container carries the mode without any endpoint settings.
  runner_.Docker->NetworkMode = "host";
  runner_.Docker->DisableCache = true;
  runner_.Docker->Memory = "1g";
  runner_.Docker->MemoryBytes = 1 << 30;
  // Zero means no limit is sent: the field must be absent from the request, not present with the
  // value 0.
  runner_.Docker->PidsLimit = 0;
  runner_.Docker->DNS = {"10.0.0.53"};
  auto exe = make();
  ASSERT_FALSE(exe->Prepare(rt::Scope::Background()));
  auto run = exe->Run(rt::Scope::Background(), step("echo"));
  ASSERT_TRUE(run.has_value()) << run.error().Message();
  // Covers the calls of Run as well as those of Prepare, so neither may create a network or touch
  // a cache volume.
  for (const std::string& call : fake_->Calls()) {
    EXPECT_THAT(call, AllOf(Not(HasSubstr("CreateNetwork")), Not(HasSubstr("-cache"))));
  }
  auto c = fake_->ContainerNamed("-step-script-1");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->host.NetworkMode.value, "host");
  EXPECT_FALSE(c->networking.EndpointsConfig.present());
  EXPECT_EQ(c->host.Memory.value, 1 << 30);
  EXPECT_FALSE(c->host.PidsLimit.present());
  EXPECT_EQ(c->host.Dns.value, std::vector<std::string>{"10.0.0.53"});
}

TEST_F(ExecutorTest, FailuresOfPrepareAndWhatCleanupThenRemoves) {
  struct Case {
    std::string fail;  // the request that fails
    std::string want;
    std::string reason;
    size_t objects;  // left for Cleanup
  };
  // The counts follow from the creation order. A failing CreateVolume leaves the network, 1. A
  // failing CreateContainer leaves the network, builds and cache, 3. A failing copy adds the
  // holder container, 4.
  for (const Case& c : std::vector<Case>{
           {"Ping", "the Docker daemon is not reachable: boom", "runner_system_failure", 0},
           {"CreateNetwork", "create the job network: boom", "", 0},
           {"CreateVolume", "create volume builds: boom", "", 1},
           {"CreateContainer", "create the file transfer container: boom", "", 3},
           {"CopyToContainer", "prepare the builds volume: boom", "", 4},
       }) {
    SCOPED_TRACE(c.fail);
    fake_ = std::make_shared<FakeEngine>();
    fake_->images = {testbed::kJobImage};
    fake_->failures[c.fail] = rt::Error("boom");
    auto exe = make();
    rt::Error err = exe->Prepare(rt::Scope::Background());
    EXPECT_EQ(err.Message(), c.want);
    // Of these failures, an unreachable daemon alone carries a reason; the others return an empty
    // one.
    EXPECT_EQ(ReasonOf(err), c.reason);
    EXPECT_EQ(fake_->Objects().size(), c.objects);
    // Requests succeed again from here on, so an object still listed after Cleanup was overlooked
    // rather than refused.
    fake_->failures.clear();
    EXPECT_FALSE(exe->Cleanup(rt::Scope::Background()));
    EXPECT_TRUE(fake_->Objects().empty());
  }
}

// A create request cut short after the Engine carried it out leaves an object the executor never
// learnt the ID of; Cleanup finds it by the job's labels.
TEST_F(ExecutorTest, CleanupRemovesWhatACreateWhoseReplyWasLostMade) {
  for (const std::string kind : {"CreateNetwork", "CreateVolume", "CreateContainer"}) {
    SCOPED_TRACE(kind);
    fake_ = std::make_shared<FakeEngine>();
    fake_->images = {testbed::kJobImage};
    fake_->lost_replies = {kind};
    auto exe = make();
    EXPECT_THAT(exe->Prepare(rt::Scope::Background()).Message(), HasSubstr("reply lost"));
    // Shows that the fake kept an object although Prepare got an error. For CreateNetwork, the
    // first create request, it can be nothing but the network whose reply was lost.
    EXPECT_FALSE(fake_->Objects().empty());
    fake_->lost_replies.clear();
    EXPECT_FALSE(exe->Cleanup(rt::Scope::Background()));
    EXPECT_THAT(fake_->Objects(), IsEmpty());
  }
}

// The Engine may carry out a request whose caller left, so a job's end does not cut a create
// request short: the executor learns every object's ID.
TEST_F(ExecutorTest, AJobEndDuringACreateRequestDoesNotCutItShort) {
  rt::Scope job = rt::Scope::Background().Child();
  int cut = 0;
  // Runs while a create request is in progress. It ends the job at that point and counts the
  // requests whose own scope ended with it; the count has to stay 0.
  fake_->during_create = [&](const rt::Scope& request) {
    job.Cancel();
    cut += request.Done() ? 1 : 0;
  };
  auto exe = make();
  // The finished request does not hide the cancellation: Prepare stops after the network and
  // reports it.
  EXPECT_TRUE(rt::Is(exe->Prepare(job), rt::ErrCanceled));
  EXPECT_EQ(cut, 0);
  EXPECT_EQ(fake_->Objects().size(), 1u);  // the network
  // The callback refers to locals of this test body, while fake_ lives on until the fixture is
  // destroyed.
  fake_->during_create = nullptr;
  EXPECT_FALSE(exe->Cleanup(rt::Scope::Background()));
  EXPECT_THAT(fake_->Objects(), IsEmpty());
}

TEST_F(ExecutorTest, CleanupJoinsFailuresAndIgnoresWhatIsGone) {
  auto exe = make();
  ASSERT_FALSE(exe->Prepare(rt::Scope::Background()));
  // Each kind of object answers differently. Cleanup carries on after the busy container, takes
  // the volumes reported as not found for already removed, and joins the two remaining errors with
  // a newline in the order of removal.
  fake_->failures["RemoveContainer"] = rt::Error("container busy");
  fake_->failures["RemoveVolume"] = FakeEngine::notFound("no such volume");
  fake_->failures["RemoveNetwork"] = rt::Error("network busy");
  rt::Error err = exe->Cleanup(rt::Scope::Background());
  EXPECT_EQ(err.Message(), "remove container: container busy\nremove network: network busy");
}

TEST_F(ExecutorTest, PullPolicies) {
  const std::string absent = "registry.local/team/absent:1";
  // One round of Prepare with its policies, image and credentials. An empty want_err means that
  // Prepare succeeds, and empty want_log or want_calls check nothing.
  struct Case {
    const char* what;
    std::vector<std::string> policies;
    std::string image;
    std::string fail_pull;  // non-empty: pulls fail with this
    std::string auth;
    std::string want_err;
    std::vector<std::string> want_log;    // in order
    std::vector<std::string> want_calls;  // present
  };
  // The terminal sequence for yellow text. The expected lines close it with the reset sequence
  // before their newline.
  const std::string warn = "\x1b[0;33mWARNING: ";
  // Policies are tried in order until one provides the image, and a failed pull is a logged
  // warning as long as another policy follows. The credentials entry is written as a URL with
  // scheme and path, yet it applies to an image on registry.local. Unusable credentials lead to a
  // warning and an anonymous pull, not to an error.
  for (const Case& c : std::vector<Case>{
           {"never, absent",
            {"never"},
            absent,
            "",
            "",
            "image " + absent + ": the image is not present locally and the pull policy is never",
            {"Using Docker executor with image " + absent + " ...\n"},
            {}},
           {"never then always",
            {"never", "always"},
            absent,
            "",
            "",
            "",
            {"Pulling docker image " + absent + " ...\n", "Using docker image sha256:"},
            {"PullImage " + absent + " anonymous"}},
           {"always fails, if-not-present finds it",
            {"always", "if-not-present"},
            testbed::kJobImage,
            "unreachable",
            "",
            "",
            {"Pulling docker image " + testbed::kJobImage + " ...\n",
             warn + "Failed to pull image " + testbed::kJobImage +
                 " with policy \"always\": unreachable\x1b[0;m\n",
             "Using locally found image " + testbed::kJobImage + "\n"},
            {}},
           {"credentials of the registry",
            {"always"},
            absent,
            "",
            R"({"auths":{"https://registry.local/v2/":{"auth":"dTpw"}}})",
            "",
            {},
            {"PullImage " + absent + " with credentials"}},
           {"helpers only",
            {"always"},
            absent,
            "",
            R"({"credsStore":"pass"})",
            "",
            {warn + "DOCKER_AUTH_CONFIG: credential helpers are not supported; use auths "
                    "entries\x1b[0;m\n"},
            {"PullImage " + absent + " anonymous"}},
           {"broken credentials and a reference that does not parse",
            {"always"},
            "Team/Job",
            "",
            "{not json",
            "",
            {warn + "DOCKER_AUTH_CONFIG: the value is not valid JSON\x1b[0;m\n"},
            {"PullImage Team/Job anonymous"}},
       }) {
    SCOPED_TRACE(c.what);
    fake_ = std::make_shared<FakeEngine>();
    fake_->images = {testbed::kJobImage};
    if (!c.fail_pull.empty()) fake_->failures["PullImage"] = rt::Error(c.fail_pull);
    // runner_ and job_ outlive the round, so every field that a case varies is assigned each time,
    // even when it is empty.
    runner_.Docker->PullPolicy = c.policies;
    runner_.Docker->Image = c.image;
    job_.DockerAuthConfig = c.auth;
    // A log for each round keeps lines of earlier cases from satisfying this one. job_.Log goes
    // back to log_ at the end of the round, before this local disappears.
    testbed::SyncLog log;
    job_.Log = &log;
    auto exe = make();
    rt::Error err = exe->Prepare(rt::Scope::Background());
    EXPECT_EQ(err ? err.Message() : "", c.want_err);
    if (err) {
      EXPECT_EQ(ReasonOf(err), "image_pull_failure");
    }
    // Each search starts behind the previous match, which enforces the order of the lines. A
    // missing line leaves the position alone, so the lines after it are still looked for.
    size_t at = 0;
    for (const std::string& line : c.want_log) {
      size_t found = log.Text().find(line, at);
      EXPECT_NE(found, std::string::npos) << line << " in\n" << log.Text();
      at = found == std::string::npos ? at : found + line.size();
    }
    for (const std::string& call : c.want_calls) {
      EXPECT_THAT(fake_->Calls(), ::testing::Contains(call));
    }
    EXPECT_FALSE(exe->Cleanup(rt::Scope::Background()));
    job_.Log = &log_;
  }
}

TEST_F(ExecutorTest, CancelDuringAPullTriesNoFurtherPolicy) {
  runner_.Docker->PullPolicy = {"always", "if-not-present"};
  fake_->failures["PullImage"] = rt::Error("pull interrupted");
  rt::Scope scope = rt::Scope::Background().Child();
  // The scope has ended before Prepare starts. The image is present locally, so if-not-present
  // would have succeeded; the missing InspectImage and the pull's own error show that it was not
  // tried.
  scope.Cancel();
  auto exe = make();
  rt::Error err = exe->Prepare(scope);
  EXPECT_EQ(err.Message(), "image " + testbed::kJobImage + ": pull interrupted");
  EXPECT_THAT(fake_->Calls(), Not(::testing::Contains("InspectImage " + testbed::kJobImage)));
}

TEST_F(ExecutorTest, StepContainerRecordAndExitCode) {
  job_.Variables = vars::List{
      {.Key = "DUP", .Value = "job"}, {.Key = "A", .Value = "1"}, {.Key = "DUP", .Value = "job2"}};
  fake_->output = "step output\n";
  // A script that exits with a non-zero code is a result and not an error: Run returns the 3 as
  // its value.
  fake_->exit_code = 3;
  auto exe = make();
  ASSERT_FALSE(exe->Prepare(rt::Scope::Background()));
  Command cmd = step("echo script\n", "after_script");
  cmd.Env = vars::List{{.Key = "DUP", .Value = "step"}};
  auto first = exe->Run(rt::Scope::Background(), cmd);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(*first, 3);
  EXPECT_THAT(log_.Text(), HasSubstr("step output\n"));

  auto c = fake_->ContainerNamed("-after-script-1");
  ASSERT_TRUE(c.has_value());
  // The script travels over standard input. StdinOnce closes that input when the attached client
  // goes away, which gives the shell its end of file.
  EXPECT_EQ(c->stdin_data, "echo script\n");
  // Within the job's variables the last value of a duplicate wins but keeps the first position, so
  // DUP=job2 stands before A=1. The step's own variables are appended after them without being
  // merged, so DUP occurs twice.
  EXPECT_EQ(c->config.Env.value, (std::vector<std::string>{"DUP=job2", "A=1", "DUP=step"}));
  EXPECT_TRUE(c->config.OpenStdin.value && c->config.StdinOnce.value);
  EXPECT_FALSE(c->config.Tty.value);
  EXPECT_EQ(c->config.Cmd.value, shellscript::ContainerCommand("sh"));
  ASSERT_TRUE(c->networking.EndpointsConfig.present());
  EXPECT_THAT(c->networking.EndpointsConfig.value[0].first, HasSubstr("-network"));
  // The container's network mode and its endpoint entry have to name the same network.
  EXPECT_EQ(c->host.NetworkMode.value, c->networking.EndpointsConfig.value[0].first);
  // The step container is gone once Run returns, though ContainerNamed still answers for it. The
  // leading space matters: it matches the kind "build" and not the volume whose name ends in
  // "-builds".
  EXPECT_THAT(fake_->Objects(), Not(::testing::Contains(HasSubstr(" build"))));

  auto second = exe->Run(rt::Scope::Background(), step("true\n"));
  ASSERT_TRUE(second.has_value());
  // The number counts the steps of the job, not the uses of a name, so a first step_script after
  // an after_script gets 2.
  EXPECT_TRUE(fake_->ContainerNamed("-step-script-2").has_value());
  EXPECT_FALSE(exe->Cleanup(rt::Scope::Background()));
}

TEST_F(ExecutorTest, StepsThatNeverStartOrFail) {
  struct Case {
    std::string fail;
    std::string want;
    // Tells a step whose script cannot have run from one that may have. It is true up to and
    // including a failing StartContainer, and false for failures while writing the script or
    // waiting for the end.
    bool not_started;
  };
  for (const Case& c : std::vector<Case>{
           {"CreateContainer", "create the step_script container: boom", true},
           {"AttachContainer", "attach to the step_script container: boom", true},
           {"StartContainer", "start the step_script container: boom", true},
           {"WaitContainer", "boom", false},
           {"Write", "write the script to the step_script container: boom", false},
       }) {
    SCOPED_TRACE(c.fail);
    fake_ = std::make_shared<FakeEngine>();
    fake_->images = {testbed::kJobImage};
    auto exe = make();
    ASSERT_FALSE(exe->Prepare(rt::Scope::Background()));
    // Set after Prepare, which itself creates a container and would otherwise fail in the first
    // case.
    fake_->failures[c.fail] = rt::Error("boom");
    auto run = exe->Run(rt::Scope::Background(), step("echo never\n"));
    ASSERT_FALSE(run.has_value()) << "exit code " << *run;
    EXPECT_EQ(run.error().Message(), c.want);
    EXPECT_EQ(IsNotStarted(run.error()), c.not_started);
    EXPECT_THAT(fake_->Objects(), Not(::testing::Contains(HasSubstr(" build"))));
    // c1 is the file holder, so c2 is the step. After a failed write the container is killed and
    // its input is not closed in the regular way, since an end of input could make the shell take
    // a partial script for the whole one.
    if (c.fail == "Write") {
      EXPECT_THAT(fake_->Calls(), ::testing::Contains(MatchesRegex("KillContainer c2 SIGKILL")));
      EXPECT_THAT(fake_->Calls(), Not(::testing::Contains(HasSubstr("CloseWrite"))));
    }
    fake_->failures.clear();
    EXPECT_FALSE(exe->Cleanup(rt::Scope::Background()));
  }
}

TEST_F(ExecutorTest, EndedScopeStopsTheStep) {
  for (bool stop_ignored : {false, true}) {
    SCOPED_TRACE(stop_ignored ? "stop fails, kill follows" : "stop");
    fake_ = std::make_shared<FakeEngine>();
    fake_->images = {testbed::kJobImage};
    fake_->stop_ignored = stop_ignored;
    auto exe = make();
    ASSERT_FALSE(exe->Prepare(rt::Scope::Background()));
    // From here a container does not end by itself, so Run can return through the cancellation.
    fake_->runs_on = true;
    rt::Scope scope = rt::Scope::Background().Child();
    std::jthread canceller([&] {
      for (;;) {
        auto c = fake_->ContainerNamed("-step-script-1");
        // Waits until the script has been handed over completely, so that the cancellation hits a
        // running step and not its start.
        if (c && c->input_closed) break;
        std::this_thread::yield();
      }
      scope.Cancel();
    });
    auto run = exe->Run(scope, step("sleep 600\n"));
    canceller.join();
    ASSERT_FALSE(run.has_value());
    EXPECT_TRUE(rt::Is(run.error(), rt::ErrCanceled)) << run.error().Message();
    // The step is first asked to end with SIGTERM; SIGKILL is required when that stop has no
    // effect.
    EXPECT_THAT(fake_->Calls(), ::testing::Contains("StopContainer c2 SIGTERM"));
    if (stop_ignored) {
      EXPECT_THAT(fake_->Calls(), ::testing::Contains("KillContainer c2 SIGKILL"));
    }
    EXPECT_FALSE(exe->Cleanup(rt::Scope::Background()));
  }
}

// The host's sources folder and the ancestors made for it get mode 0755 whatever the umask.
TEST_F(ExecutorTest, ImportSourcesMakesTheSourcesFolderWithMode0755) {
  const std::string host = rt::MkdirTemp(::testing::TempDir(), "docker-sources-*").value();
  // Neither of the two folders exists yet, so ImportSources has to make the parent as well.
  job_.HostSourcesDir = host + "/made/sources";
  auto exe = make();
  ASSERT_FALSE(exe->Prepare(rt::Scope::Background()));
  // Under this umask a plain mkdir with 0755 would give 0700. The umask belongs to the whole
  // process, so it is put back before the assertion that may leave the test.
  const mode_t umask = ::umask(077);
  rt::Error err = exe->ImportSources(rt::Scope::Background());
  ::umask(umask);
  ASSERT_FALSE(err) << err.Message();
  for (const std::string& folder : {host + "/made", job_.HostSourcesDir}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those must be
    // unset too.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
  }
  std::filesystem::remove_all(host);
}

TEST_F(ExecutorTest, SweepRemovesOnlyTheRunnersObjects) {
  auto labelled = [](std::string system_id, std::string token) {
    return engine::Labels{{"com.brelmoth.runner.managed", "true"},
                          {"com.brelmoth.runner.system-id", system_id},
                          {"com.brelmoth.runner.short-token", token}};
  };
  rt::Scope bg = rt::Scope::Background();
  // Three owners with a container, a network and a volume each make nine objects. Two of the
  // owners share just one of the two labels with the runner being swept, so both have to match;
  // three objects go and six stay.
  for (auto [sys, token] : std::vector<std::pair<std::string, std::string>>{
           {"s_mine", "mine1234"}, {"s_mine", "other123"}, {"s_other", "mine1234"}}) {
    engine::ContainerConfig config{.Labels = labelled(sys, token)};
    ASSERT_TRUE(fake_->CreateContainer(bg, config, {}, {}, std::nullopt, sys + "-" + token));
    ASSERT_TRUE(
        fake_->CreateNetwork(bg, {.Name = sys + "-" + token, .Labels = labelled(sys, token)}));
    ASSERT_TRUE(
        fake_->CreateVolume(bg, {.Name = sys + "-" + token, .Labels = labelled(sys, token)}));
  }
  EXPECT_FALSE(SweepEngine(bg, *fake_, "s_mine", "mine1234"));
  for (const std::string& object : fake_->Objects()) {
    EXPECT_THAT(object, Not(HasSubstr("s_mine-mine1234")));
  }
  EXPECT_EQ(fake_->Objects().size(), 6u);

  // When the containers cannot be listed, the sweep ends there and removes nothing.
  fake_->failures["ListContainers"] = rt::Error("engine down");
  EXPECT_EQ(SweepEngine(bg, *fake_, "s_mine", "other123").Message(), "engine down");
  EXPECT_EQ(fake_->Objects().size(), 6u);
  fake_->failures.clear();
  // A failure to list networks is reported but does not stop the rest: of the six objects, the
  // container and volume of s_mine with other123 go, and its network stays.
  fake_->failures["ListNetworks"] = rt::Error("cannot list networks");
  EXPECT_EQ(SweepEngine(bg, *fake_, "s_mine", "other123").Message(), "cannot list networks");
  EXPECT_EQ(fake_->Objects().size(), 4u);  // the container and the volume went
}

}  // namespace
}  // namespace brelmoth::executor::docker
