/*
 * Checks the option conversion on its own, then runs the manager against a fake service control
 * manager and a fake clock. The fake keeps services in a map, logs each operation as text in Calls
 * and returns the errors placed in Failures, so the tests can compare the exact order of
 * operations and break one step at a time. Each test gets a new fixture, but within a test the
 * services, the log, the failures and the time carry over until they are reset. After each test
 * the fixture checks that no handle is left open.
 */
#include "internal/service/windows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/service/fake_scm.h"

namespace brelmoth::service {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;

// Time moves only when the manager sleeps.
class FakeClock : public Clock {
 public:
  // Reading the time does not advance it, so the wait in Stop can reach its limit only through
  // Sleep.
  std::chrono::steady_clock::time_point Now() override { return now_; }
  void Sleep(rt::Duration d) override {
    // Each sleep is recorded, which lets tests check both the number and the length of the polls
    // without real waiting.
    Sleeps.push_back(d);
    now_ += d;
  }
  std::vector<rt::Duration> Sleeps;

 private:
  // The starting value does not matter, as Stop uses only differences between two readings.
  std::chrono::steady_clock::time_point now_{};
};

// Options that pass every check; tests copy them and change what they need. The executable path
// holds a space and the other two paths do not, so only the executable has to appear quoted in the
// command line.
Options windowsOptions() {
  return Options{.Name = "brelmoth-code-runner",
                 .Executable = "C:\\Program Files\\brelmoth\\brelmoth-code-runner.exe",
                 .Config = "C:\\ProgramData\\brelmoth-runner\\config.toml",
                 .LogFile = "C:\\ProgramData\\brelmoth-runner\\brelmoth-code-runner.log",
                 .System = true,
                 .StopTimeout = seconds(3700)};
}

TEST(WindowsServiceTest, SpecFromOptions) {
  auto spec = WindowsService(windowsOptions());
  // ASSERT ends the test here on failure, before the spec is dereferenced below.
  ASSERT_TRUE(spec) << spec.error().Message();
  EXPECT_EQ(spec->Name, "brelmoth-code-runner");
  EXPECT_EQ(spec->DisplayName, "BRELMOTH Code runner");
  EXPECT_EQ(spec->Description, "Runs CI jobs of BRELMOTH Code (brelmoth-code-runner run).");
  // The executable is not part of Args; Install puts it in front when it builds the command line.
  EXPECT_EQ(spec->Args,
            (std::vector<std::string>{
                "run", "--config", "C:\\ProgramData\\brelmoth-runner\\config.toml", "--log-file",
                "C:\\ProgramData\\brelmoth-runner\\brelmoth-code-runner.log"}));
  // This value and the restart delay come from the defaults of the struct, not from the options.
  EXPECT_TRUE(spec->DelayedAutoStart);
  EXPECT_EQ(spec->RestartDelay, seconds(10));
  EXPECT_EQ(spec->PreShutdownTimeout, seconds(3700));

  Options other = windowsOptions();
  other.Name = "second";
  EXPECT_EQ(WindowsService(other)->DisplayName, "BRELMOTH Code runner (second)");
}

TEST(WindowsServiceTest, Checks) {
  struct Case {
    std::string name;
    std::function<void(Options&)> change;
    std::string want;  // empty: accepted
  };
  const std::string relative =
      "the executable, configuration and log paths must be absolute (C:\\...)";
  // Builds the expected message. The caller passes the name as it looks after quoting, so the last
  // case below gives a\"b for the user a"b.
  auto account = [](std::string user) {
    return "user \"" + user +
           "\" is not an account name (DOMAIN\\user, .\\user or NT SERVICE\\name)";
  };
  // The cases cover the checks in WindowsService: the name through validate, then the paths, the
  // elevation and the account. The relative forms include a drive letter without a slash, an empty
  // path and a POSIX path.
  const Case cases[] = {
      {"bad name", [](Options& o) { o.Name = "-x"; },
       "service name \"-x\": use up to 128 letters, digits and ._@-"},
      {"relative config", [](Options& o) { o.Config = "config.toml"; }, relative},
      {"drive-relative config", [](Options& o) { o.Config = "C:config.toml"; }, relative},
      {"no log file", [](Options& o) { o.LogFile = ""; }, relative},
      {"posix executable", [](Options& o) { o.Executable = "/usr/bin/x"; }, relative},
      {"network share", [](Options& o) { o.Config = "\\\\server\\share\\config.toml"; }, ""},
      {"forward slashes", [](Options& o) { o.LogFile = "d:/logs/r.log"; }, ""},
      {"not elevated", [](Options& o) { o.System = false; },
       "installing a Windows service needs an elevated administrator prompt"},
      {"domain account", [](Options& o) { o.User = "CORP\\runner"; }, ""},
      {"local account", [](Options& o) { o.User = ".\\runner"; }, ""},
      {"virtual account", [](Options& o) { o.User = "NT SERVICE\\brelmoth"; }, ""},
      {"slash in account", [](Options& o) { o.User = "a/b"; }, account("a/b")},
      {"colon in account", [](Options& o) { o.User = "a:b"; }, account("a:b")},
      {"quote in account", [](Options& o) { o.User = "a\"b"; }, account("a\\\"b")},
  };
  for (const auto& c : cases) {
    // Every case starts from fresh valid options, so an error can come only from its own change.
    Options o = windowsOptions();
    c.change(o);
    auto spec = WindowsService(o);
    // An accepted case yields an empty string, which matches its empty want.
    EXPECT_EQ(spec ? "" : spec.error().Message(), c.want) << c.name;
  }
}

TEST(WindowsServiceTest, CommandLineQuotingAndPreShutdownClamp) {
  struct Case {
    std::string arg, want;
  };
  // The expected texts carry two layers of escaping, one of C++ and one of the command line. The
  // argument a\"b, for instance, must come out as "a\\\"b", with three backslashes before the
  // inner quote, while a path without blanks keeps its single backslashes.
  const Case cases[] = {
      {"run", "run"},
      {"", "\"\""},
      {"C:\\ProgramData\\x.toml", "C:\\ProgramData\\x.toml"},
      {"C:\\Program Files\\r.exe", "\"C:\\Program Files\\r.exe\""},
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"tab\tx", "\"tab\tx\""},
  };
  for (const auto& c : cases) EXPECT_EQ(windowsArg(c.arg), c.want) << c.arg;

  EXPECT_EQ(preShutdownMilliseconds(seconds(0)), 0u);
  EXPECT_EQ(preShutdownMilliseconds(seconds(3700)), 3700000u);
  // The last value that converts exactly. One second more would need 4294968000 ms, above the
  // 32-bit maximum of 4294967295, so the next line expects that maximum.
  EXPECT_EQ(preShutdownMilliseconds(seconds(4294967)), 4294967000u);
  EXPECT_EQ(preShutdownMilliseconds(seconds(4294968)), 4294967295u);
  // The largest 64-bit count would overflow if it were multiplied before the clamp.
  EXPECT_EQ(preShutdownMilliseconds(seconds(9223372036854775807)), 4294967295u);
}

class WindowsTest : public ::testing::Test {
 protected:
  // Runs after failed operations too, so the error paths of the manager are checked for open
  // handles as well.
  void TearDown() override { EXPECT_EQ(scm_->OpenHandles(), 0) << "a handle was left open"; }

  std::shared_ptr<FakeServiceControlManager> scm_ = std::make_shared<FakeServiceControlManager>();
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  // Must stay below scm_ and clock_: members are initialized in the order of declaration, and the
  // manager takes both pointers.
  Windows manager_{scm_, clock_, seconds(1)};
};

TEST_F(WindowsTest, InstallCreatesConfiguresAndStarts) {
  // An rt::Error is false when there is no error, so ASSERT_FALSE here means that the install
  // succeeded.
  ASSERT_FALSE(manager_.Install(windowsOptions()));
  // ElementsAre compares the whole log in order. The open before the create is the probe for an
  // existing service, and the start must come after both settings.
  EXPECT_THAT(
      scm_->Calls,
      ElementsAre("connect", "open brelmoth-code-runner", "create brelmoth-code-runner",
                  "recovery brelmoth-code-runner", "preshutdown brelmoth-code-runner 3700000",
                  "start brelmoth-code-runner"));
  const FakeService& s = scm_->Services.at("brelmoth-code-runner");
  // Only the executable is quoted, as no argument holds a blank or a quote.
  EXPECT_EQ(s.Definition.CommandLine,
            "\"C:\\Program Files\\brelmoth\\brelmoth-code-runner.exe\" run --config "
            "C:\\ProgramData\\brelmoth-runner\\config.toml --log-file "
            "C:\\ProgramData\\brelmoth-runner\\brelmoth-code-runner.log");
  EXPECT_EQ(s.Definition.DisplayName, "BRELMOTH Code runner");
  EXPECT_TRUE(s.Definition.DelayedAutoStart);
  ASSERT_TRUE(s.Recovery);
  // Three restarts with a delay of 10 s each; the seconds convert to milliseconds without loss.
  EXPECT_EQ(s.Recovery->RestartDelays, std::vector<milliseconds>(3, seconds(10)));
  EXPECT_EQ(s.Recovery->ResetPeriod, seconds(86400));
  EXPECT_TRUE(s.Recovery->OnNonCrashFailures);
  EXPECT_EQ(s.State, ServiceState::kRunning);

  // A second install under the same name changes nothing.
  scm_->Calls.clear();
  rt::Error again = manager_.Install(windowsOptions());
  EXPECT_TRUE(rt::Is(again, ErrAlreadyInstalled));
  EXPECT_EQ(again.Message(), "the service is already installed: brelmoth-code-runner");
  // The log ends at the probe: no create, no new settings and no start.
  EXPECT_THAT(scm_->Calls, ElementsAre("connect", "open brelmoth-code-runner"));
}

TEST_F(WindowsTest, TwoServicesGetDistinctDisplayNames) {
  ASSERT_FALSE(manager_.Install(windowsOptions()));
  Options second = windowsOptions();
  second.Name = "second";
  second.Config = "D:\\second\\config.toml";
  ASSERT_FALSE(manager_.Install(second));
  // The first service keeps the bare display name, so the suffix is enough to tell the two apart.
  EXPECT_EQ(scm_->Services.at("second").Definition.DisplayName, "BRELMOTH Code runner (second)");
}

TEST_F(WindowsTest, InstallChecksBeforeConnecting) {
  Options o = windowsOptions();
  o.System = false;
  EXPECT_EQ(manager_.Install(o).Message(),
            "installing a Windows service needs an elevated administrator prompt");
  // The empty log shows that rejected options never reach the service control manager.
  EXPECT_TRUE(scm_->Calls.empty());

  // Failures is keyed by the first word of the logged operation.
  scm_->Failures["connect"] = rt::Error("access is denied");
  EXPECT_EQ(manager_.Install(windowsOptions()).Message(),
            "connect to the service control manager (run as administrator): access is denied");
  // The assignment replaces the whole map, so connecting works again and only the create fails.
  scm_->Failures = {{"create", rt::Error("the account name is invalid")}};
  EXPECT_EQ(manager_.Install(windowsOptions()).Message(),
            "create the service: the account name is invalid");
  // A failed create leaves nothing to roll back.
  EXPECT_TRUE(scm_->Services.empty());
}

TEST_F(WindowsTest, FailedSetUpRemovesTheService) {
  struct Case {
    std::string failing;
    std::string want;
  };
  const Case cases[] = {
      {"recovery", "set the recovery actions: boom"},
      {"preshutdown", "set the pre-shutdown timeout: boom"},
  };
  // Each round relies on the rollback of the one before: a service left behind would make the next
  // install fail as already installed.
  for (const auto& c : cases) {
    scm_->Failures = {{c.failing, rt::Error("boom")}};
    EXPECT_EQ(manager_.Install(windowsOptions()).Message(), c.want);
    EXPECT_TRUE(scm_->Services.empty()) << c.failing;
    // With the delete as the last call, the start was never tried.
    EXPECT_EQ(scm_->Calls.back(), "delete brelmoth-code-runner");
  }
  // When the removal fails too, both are told.
  scm_->Failures = {{"recovery", rt::Error("boom")}, {"delete", rt::Error("access is denied")}};
  // The failing delete can leave the service in the fake. The map is therefore cleared below, or
  // the next install would stop at its probe.
  rt::Error err = manager_.Install(windowsOptions());
  EXPECT_EQ(err.Message(),
            "set the recovery actions: boom (removing the service again failed: access is denied)");

  // A failed start leaves the service installed.
  scm_->Services.clear();
  scm_->Failures = {{"start", rt::Error("the service did not respond")}};
  // Install returns the error of the start as it is, without a prefix of its own.
  EXPECT_EQ(manager_.Install(windowsOptions()).Message(), "the service did not respond");
  EXPECT_TRUE(scm_->Services.contains("brelmoth-code-runner"));
}

TEST_F(WindowsTest, StartOnlyWhenStopped) {
  // Puts the service straight into the fake without an install, so the log holds only the calls of
  // Start.
  scm_->Services["brelmoth-code-runner"].State = ServiceState::kRunning;
  ASSERT_FALSE(manager_.Start(windowsOptions()));
  // The log ends with the query: a running service gets no start.
  EXPECT_THAT(scm_->Calls,
              ElementsAre("connect", "open brelmoth-code-runner", "query brelmoth-code-runner"));

  scm_->Calls.clear();
  scm_->Services["brelmoth-code-runner"].State = ServiceState::kStopped;
  ASSERT_FALSE(manager_.Start(windowsOptions()));
  EXPECT_EQ(scm_->Calls.back(), "start brelmoth-code-runner");

  // A failed query also starts.
  scm_->Calls.clear();
  scm_->Failures = {{"query", rt::Error("query failed")}};
  ASSERT_FALSE(manager_.Start(windowsOptions()));
  EXPECT_EQ(scm_->Calls.back(), "start brelmoth-code-runner");
}

TEST_F(WindowsTest, StopWaitsForStoppedOnTheClock) {
  FakeService& s = scm_->Services["brelmoth-code-runner"];
  s.State = ServiceState::kRunning;
  s.StateAfterStop = ServiceState::kStopPending;
  // The service reports stop pending first and is seen as stopped at the third query after the
  // STOP.
  s.QueriesUntilStopped = 3;
  ASSERT_FALSE(manager_.Stop(windowsOptions()));
  // The loop sleeps before each query, so three queries mean three sleeps. The query made before
  // the STOP has no sleep.
  EXPECT_EQ(clock_->Sleeps, std::vector<rt::Duration>(3, seconds(1)));
  EXPECT_EQ(std::count(scm_->Calls.begin(), scm_->Calls.end(), "stop brelmoth-code-runner"), 1);

  // Already stopped: no control at all.
  scm_->Calls.clear();
  // The service was left stopped by the first half of the test.
  ASSERT_FALSE(manager_.Stop(windowsOptions()));
  EXPECT_THAT(scm_->Calls,
              ElementsAre("connect", "open brelmoth-code-runner", "query brelmoth-code-runner"));
}

TEST_F(WindowsTest, StopGivesUpAtTheDeadline) {
  FakeService& s = scm_->Services["brelmoth-code-runner"];
  s.State = ServiceState::kStopPending;  // already stopping: no second STOP
  Options o = windowsOptions();
  // The limit is counted in whole seconds: 5500 ms gives 5, which is also the number in the
  // message.
  o.StopTimeout = std::chrono::milliseconds(5500);
  rt::Error err = manager_.Stop(o);
  EXPECT_EQ(err.Message(), "the service did not stop within 5 seconds");
  // Five polls of 1 s use up the limit exactly, and the next round ends before it sleeps.
  EXPECT_EQ(clock_->Sleeps, std::vector<rt::Duration>(5, seconds(1)));
  EXPECT_EQ(std::count(scm_->Calls.begin(), scm_->Calls.end(), "stop brelmoth-code-runner"), 0);

  // The largest timeout does not overflow the deadline; failed queries while waiting are
  // passed over.
  clock_->Sleeps.clear();
  s.State = ServiceState::kRunning;
  s.StateAfterStop = ServiceState::kStopPending;
  s.QueriesUntilStopped = 2;
  s.FailingQueriesAfterStop = 2;
  // The clock already stands at 5 s from the first half, so the wait does not begin at zero. Stop
  // compares elapsed time and adds nothing to the start.
  o.StopTimeout = std::chrono::nanoseconds::max();
  ASSERT_FALSE(manager_.Stop(o));
  // Two failed queries and two answered ones, with one sleep before each.
  EXPECT_EQ(clock_->Sleeps.size(), 4u);
}

TEST_F(WindowsTest, StopControlFailure) {
  scm_->Services["brelmoth-code-runner"].State = ServiceState::kRunning;
  scm_->Failures = {{"stop", rt::Error("the service cannot accept control messages")}};
  // The prefix marks a refused STOP; a failed first query, checked below, comes back without one.
  EXPECT_EQ(manager_.Stop(windowsOptions()).Message(),
            "stop the service: the service cannot accept control messages");
  scm_->Failures = {{"query", rt::Error("query failed")}};
  // This failure comes from the query before the STOP, which ends the operation; only queries
  // during the wait are passed over.
  EXPECT_EQ(manager_.Stop(windowsOptions()).Message(), "query failed");
}

TEST_F(WindowsTest, StatusTexts) {
  // Nothing has been put into the fake yet, so the open finds no service.
  EXPECT_EQ(manager_.Status(windowsOptions()).value(), "not installed");
  struct Case {
    ServiceState state;
    std::string want;
  };
  // The last three states have no word of their own in Status and show their number.
  const Case cases[] = {
      {ServiceState::kStopped, "stopped"},         {ServiceState::kStartPending, "starting"},
      {ServiceState::kStopPending, "stopping"},    {ServiceState::kRunning, "running"},
      {ServiceState::kContinuePending, "state 5"}, {ServiceState::kPausePending, "state 6"},
      {ServiceState::kPaused, "state 7"},
  };
  for (const auto& c : cases) {
    scm_->Services["brelmoth-code-runner"].State = c.state;
    EXPECT_EQ(manager_.Status(windowsOptions()).value(), c.want);
  }
  // Only a missing service becomes a status text; any other failure to open stays an error.
  scm_->Failures = {{"open", rt::Error("access is denied")}};
  EXPECT_EQ(manager_.Status(windowsOptions()).error().Message(), "access is denied");
}

TEST_F(WindowsTest, MissingServiceSaysNotInstalled) {
  // The three methods share one signature, so a single member pointer type fits them all. Status
  // is left out because it reports a missing service as text, and Install because it expects none.
  for (auto op : {&Windows::Start, &Windows::Stop, &Windows::Uninstall}) {
    rt::Error err = (manager_.*op)(windowsOptions());
    EXPECT_TRUE(rt::Is(err, ErrNotInstalled));
    EXPECT_EQ(err.Message(), "the service is not installed: brelmoth-code-runner");
  }
}

TEST_F(WindowsTest, UninstallStopsThenDeletes) {
  scm_->Services["brelmoth-code-runner"].State = ServiceState::kRunning;
  ASSERT_FALSE(manager_.Uninstall(windowsOptions()));
  EXPECT_TRUE(scm_->Services.empty());
  // Stop and the delete each use their own connection, hence the second connect and open. The
  // query between them is the one that sees the service stopped.
  EXPECT_THAT(scm_->Calls,
              ElementsAre("connect", "open brelmoth-code-runner", "query brelmoth-code-runner",
                          "stop brelmoth-code-runner", "query brelmoth-code-runner", "connect",
                          "open brelmoth-code-runner", "delete brelmoth-code-runner"));

  // A stop that fails keeps the service.
  scm_->Services["brelmoth-code-runner"].State = ServiceState::kRunning;
  scm_->Failures = {{"stop", rt::Error("denied")}};
  // Uninstall passes on the error of Stop unchanged and returns before it opens the service for
  // the delete.
  EXPECT_EQ(manager_.Uninstall(windowsOptions()).Message(), "stop the service: denied");
  EXPECT_TRUE(scm_->Services.contains("brelmoth-code-runner"));
}

}  // namespace
}  // namespace brelmoth::service
