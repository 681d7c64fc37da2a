/*
 * Compares generated unit texts with exact expectations and runs the manager against a FakeSystem
 * that records calls, holds files in memory and hands out prepared results. Two option builders
 * give valid settings, and most tests change just the fields they are about. The text tests call
 * SystemdUnit without a manager; the fixture's tests check which files and systemctl calls an
 * operation leads to and where it stops. The last test hands real files to systemd's own checker
 * through OS.
 */
#include "internal/service/systemd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/rt/tempfile.h"
#include "internal/service/fake_system.h"

namespace brelmoth::service {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;

Options systemOptions() {
  return Options{.Name = "brelmoth-code-runner",
                 .Executable = "/usr/local/bin/brelmoth-code-runner",
                 .Config = "/etc/brelmoth-runner/config.toml",
                 .LogFile = "/etc/brelmoth-runner/brelmoth-code-runner.log",
                 .System = true,
                 .Home = "/root",
                 .StopTimeout = seconds(700)};
}

// The empty log file drops --log-file from the command line, and the zero timeout leads to the
// fallback of 3700 seconds.
Options userOptions() {
  Options o = systemOptions();
  o.System = false;
  o.Home = "/home/ann";
  o.Config = "/home/ann/.brelmoth-runner/config.toml";
  o.LogFile = "";
  o.StopTimeout = {};
  return o;
}

// The text for systemOptions with User set to "runner"; without a user the User= line is left out.
const char kSystemUnit[] =
    "[Unit]\n"
    "Description=BRELMOTH Code runner\n"
    "ConditionPathExists=/etc/brelmoth-runner/config.toml\n"
    "Wants=network-online.target\n"
    "After=network-online.target docker.service\n"
    "\n"
    "[Service]\n"
    "User=runner\n"
    "ExecStart=/usr/local/bin/brelmoth-code-runner run --config /etc/brelmoth-runner/config.toml "
    "--log-file /etc/brelmoth-runner/brelmoth-code-runner.log\n"
    "SyslogIdentifier=brelmoth-code-runner\n"
    "KillSignal=SIGTERM\n"
    "KillMode=mixed\n"
    "# Longer than shutdown_timeout so running jobs can finish.\n"
    "TimeoutStopSec=700\n"
    "Restart=on-failure\n"
    "RestartSec=10\n"
    "NoNewPrivileges=true\n"
    "PrivateTmp=true\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// Besides the paths and the timeout, this differs from the system unit in having no Wants, After,
// User or PrivateTmp line and in its install target.
const char kUserUnit[] =
    "[Unit]\n"
    "Description=BRELMOTH Code runner\n"
    "ConditionPathExists=/home/ann/.brelmoth-runner/config.toml\n"
    "\n"
    "[Service]\n"
    "ExecStart=/usr/local/bin/brelmoth-code-runner run --config "
    "/home/ann/.brelmoth-runner/config.toml\n"
    "SyslogIdentifier=brelmoth-code-runner\n"
    "KillSignal=SIGTERM\n"
    "KillMode=mixed\n"
    "# Longer than shutdown_timeout so running jobs can finish.\n"
    "TimeoutStopSec=3700\n"
    "Restart=on-failure\n"
    "RestartSec=10\n"
    "NoNewPrivileges=true\n"
    "\n"
    "[Install]\n"
    "WantedBy=default.target\n";

TEST(SystemdUnitTest, SystemAndUserUnitsByteForByte) {
  Options o = systemOptions();
  o.User = "runner";
  EXPECT_EQ(*SystemdUnit(o), kSystemUnit);
  EXPECT_EQ(*SystemdUnit(userOptions()), kUserUnit);
}

TEST(SystemdUnitTest, QuotingOfArguments) {
  struct Case {
    std::string arg, want;
  };
  // Doubling and quoting are independent: 50% is doubled but stays bare, it's is quoted but
  // otherwise unchanged, and % $ x gets both.
  const Case cases[] = {
      {"/plain/path", "/plain/path"},
      {"", "\"\""},
      {"/with space", "\"/with space\""},
      {"50%", "50%%"},
      {"$HOME", "$$HOME"},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"it's", "\"it's\""},
      {"a;b", "\"a;b\""},
      {"tab\there", "\"tab\there\""},
      {"% $ x", "\"%% $$ x\""},
  };
  for (const auto& c : cases) EXPECT_EQ(systemdArg(c.arg), c.want) << c.arg;

  Options o = systemOptions();
  o.Config = "/etc/my runner/50%$.toml";
  std::string unit = *SystemdUnit(o);
  EXPECT_THAT(unit, ::testing::HasSubstr("\nConditionPathExists=/etc/my runner/50%%$.toml\n"));
  // The blanks around the pattern show that the quoted path stands as one argument, with
  // --log-file following it.
  EXPECT_THAT(unit, ::testing::HasSubstr(" --config \"/etc/my runner/50%%$$.toml\" "));
}

TEST(SystemdUnitTest, StopTimeoutLine) {
  struct Case {
    std::chrono::nanoseconds timeout;
    std::string want;
  };
  // 1900 ms is cut to 1 s, not rounded to 2. The largest value, 9223372036854775807 ns, gives
  // 9223372036 s, so long timeouts pass through without a cap.
  const Case cases[] = {
      {seconds(0), "TimeoutStopSec=3700\n"},
      {seconds(3700), "TimeoutStopSec=3700\n"},
      {std::chrono::milliseconds(1900), "TimeoutStopSec=1\n"},
      {std::chrono::nanoseconds::max(), "TimeoutStopSec=9223372036\n"},
  };
  for (const auto& c : cases) {
    Options o = systemOptions();
    o.StopTimeout = c.timeout;
    // The line breaks on both sides pin the whole line; without the last one, a wanted value of 1
    // would also match 10.
    EXPECT_THAT(*SystemdUnit(o), ::testing::HasSubstr("\n" + c.want)) << c.want;
  }
}

TEST(SystemdUnitTest, Refusals) {
  struct Case {
    std::string name;
    std::function<void(Options&)> change;
    std::string want;
  };
  // Each change should trip one check alone. In the last case "r" is a valid user name, so the
  // refusal comes from System being false and not from the name.
  const Case cases[] = {
      {"bad name", [](Options& o) { o.Name = "-x"; },
       "service name \"-x\": use up to 128 letters, digits and ._@-"},
      {"relative executable", [](Options& o) { o.Executable = "bin/runner"; },
       "the executable and configuration paths must be absolute"},
      {"relative config", [](Options& o) { o.Config = "config.toml"; },
       "the executable and configuration paths must be absolute"},
      {"user with a leading dash", [](Options& o) { o.User = "-r"; },
       "user \"-r\" is not a user name"},
      {"user service with a user", [](Options& o) { o.User = "r", o.System = false; },
       "--user needs a system service: run as root"},
  };
  for (const auto& c : cases) {
    Options o = systemOptions();
    c.change(o);
    auto unit = SystemdUnit(o);
    // Must stop the test here, since error() below is meaningful only for a failed result.
    ASSERT_FALSE(unit) << c.name;
    EXPECT_EQ(unit.error().Message(), c.want) << c.name;
  }
  Options machine = systemOptions();
  machine.User = "HOST$";
  // A user name may end in a dollar sign.
  EXPECT_TRUE(SystemdUnit(machine));
  // A relative log file is not this manager's concern.
  machine.LogFile = "relative.log";
  EXPECT_TRUE(SystemdUnit(machine));
}

class SystemdTest : public ::testing::Test {
 protected:
  // Declared before manager_, because members are initialized in this order and the manager copies
  // the pointer. Both then share one fake, so the tests see the manager's calls.
  std::shared_ptr<FakeSystem> sys_ = std::make_shared<FakeSystem>();
  Systemd manager_{sys_};
};

constexpr char kSystemPath[] = "/etc/systemd/system/brelmoth-code-runner.service";
constexpr char kUserPath[] = "/home/ann/.config/systemd/user/brelmoth-code-runner.service";

TEST_F(SystemdTest, InstallWritesTheUnitAndEnablesIt) {
  // An rt::Error is true when it holds an error, so ASSERT_FALSE means success here.
  ASSERT_FALSE(manager_.Install(systemOptions()));
  ASSERT_TRUE(sys_->Files.contains(kSystemPath));
  EXPECT_EQ(sys_->Files[kSystemPath].content, *SystemdUnit(systemOptions()));
  EXPECT_EQ(sys_->Files[kSystemPath].mode, 0644u);
  EXPECT_THAT(sys_->Runs(), ElementsAre("systemctl daemon-reload",
                                        "systemctl enable --now brelmoth-code-runner.service"));

  // A second install changes nothing.
  sys_->Calls.clear();
  rt::Error again = manager_.Install(systemOptions());
  EXPECT_TRUE(rt::Is(again, ErrAlreadyInstalled));
  EXPECT_EQ(again.Message(), std::string("the service is already installed: ") + kSystemPath);
  // The existence check is the only call: the refusal comes before any write or systemctl run.
  EXPECT_THAT(sys_->Calls, ElementsAre(std::string("exists ") + kSystemPath));
}

TEST_F(SystemdTest, UserServiceLivesInTheHomeAndUsesUserSystemctl) {
  Options o = userOptions();
  // A name other than the default shows that the path and the systemctl argument both follow
  // Options.Name.
  o.Name = "second";
  ASSERT_FALSE(manager_.Install(o));
  const std::string path = "/home/ann/.config/systemd/user/second.service";
  EXPECT_TRUE(sys_->Files.contains(path));
  ASSERT_FALSE(manager_.Stop(o));
  ASSERT_FALSE(manager_.Start(o));
  ASSERT_FALSE(manager_.Uninstall(o));
  EXPECT_FALSE(sys_->Files.contains(path));
  // "--user" must stand before the verb in all six runs. The file accesses in between do not show
  // up, since Runs lists program runs only.
  EXPECT_THAT(
      sys_->Runs(),
      ElementsAre("systemctl --user daemon-reload", "systemctl --user enable --now second.service",
                  "systemctl --user stop second.service", "systemctl --user start second.service",
                  "systemctl --user disable --now second.service",
                  "systemctl --user daemon-reload"));

  // A trailing slash on the home folder does not double.
  o.Home = "/home/ann/";
  // Uninstall removed the file, so Status stops at its existence check, and that last recorded
  // call shows the path that was built.
  EXPECT_EQ(manager_.Status(o).value(), "not installed");
  EXPECT_EQ(sys_->Calls.back(), "exists /home/ann/.config/systemd/user/second.service");
}

TEST_F(SystemdTest, UserServiceWithoutAnAbsoluteHomeIsRefused) {
  // Both values fail the same test for a leading slash.
  for (std::string home : {"", "relative/home"}) {
    Options o = userOptions();
    o.Home = home;
    rt::Error err = manager_.Install(o);
    EXPECT_EQ(err.Message(),
              "the current user's home folder is not known (set HOME): a user service lives there")
        << home;
    // The senses are opposite: an rt::Error is true on failure, while the result of Status is
    // false on failure.
    EXPECT_TRUE(manager_.Stop(o));
    EXPECT_FALSE(manager_.Status(o));
  }
  EXPECT_TRUE(sys_->Calls.empty());
}

TEST_F(SystemdTest, OperationsOnAMissingUnitSayNotInstalled) {
  // Install is left out because a missing unit is its normal case. Status, checked below, reports
  // the same condition as a value and not as an error.
  for (auto op : {&Systemd::Start, &Systemd::Stop, &Systemd::Uninstall}) {
    rt::Error err = (manager_.*op)(systemOptions());
    EXPECT_TRUE(rt::Is(err, ErrNotInstalled));
    EXPECT_EQ(err.Message(), std::string("the service is not installed: ") + kSystemPath);
  }
  EXPECT_EQ(manager_.Status(systemOptions()).value(), "not installed");
  EXPECT_TRUE(sys_->Runs().empty());
}

// A name becomes a file name: one that could never be installed touches no file.
TEST_F(SystemdTest, EveryOperationChecksTheName) {
  Options o = systemOptions();
  // Joined unchecked to /etc/systemd/system/, this name would lead to /etc/home/ann/x.service,
  // outside the unit folder.
  o.Name = "../../home/ann/x";
  const std::string want =
      "service name \"../../home/ann/x\": use up to 128 letters, digits and ._@-";
  // Install meets the name check while building the text, the others while resolving the unit;
  // both ways must give the same message.
  for (auto op : {&Systemd::Install, &Systemd::Start, &Systemd::Stop, &Systemd::Uninstall}) {
    EXPECT_EQ((manager_.*op)(o).Message(), want);
  }
  EXPECT_EQ(manager_.Status(o).error().Message(), want);
  EXPECT_TRUE(sys_->Calls.empty());
}

TEST_F(SystemdTest, StatusMapsIsActive) {
  // An empty entry is enough, as Status asks only whether the file exists.
  sys_->Files[kSystemPath] = {};
  struct Case {
    RunResult is_active;
    std::string want;
  };
  // The errors stand for is-active's non-zero exits and must not reach the caller. Output is
  // trimmed before it is compared, so "  failed " comes back as "failed", and states without a
  // word of their own pass through.
  const Case cases[] = {
      {{"active\n", {}}, "running"},
      {{"inactive\n", rt::Error("exit status 3")}, "stopped"},
      {{"", rt::Error("exit status 3")}, "stopped"},
      {{"  failed \n", rt::Error("exit status 3")}, "failed"},
      {{"activating\n", rt::Error("exit status 3")}, "activating"},
  };
  for (const auto& c : cases) {
    // One result for each round, since a Status call runs one program.
    sys_->Results.push_back(c.is_active);
    auto state = manager_.Status(systemOptions());
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, c.want);
    EXPECT_EQ(sys_->Runs().back(), "systemctl is-active brelmoth-code-runner.service");
  }
}

TEST_F(SystemdTest, AFailedStepEndsTheOperation) {
  // enable fails: the unit stays, and a second install reports it.
  sys_->Results = {{}, {"Failed to enable unit\n", rt::Error("systemctl enable: boom")}};
  // The empty first result lets daemon-reload succeed, and the second makes enable fail.
  rt::Error err = manager_.Install(systemOptions());
  EXPECT_EQ(err.Message(), "systemctl enable: boom");
  EXPECT_TRUE(sys_->Files.contains(kSystemPath));
  EXPECT_TRUE(rt::Is(manager_.Install(systemOptions()), ErrAlreadyInstalled));

  // disable fails: the unit is not removed.
  sys_->Results = {{"", rt::Error("disable failed")}};
  // The file left by the failed install lets Uninstall get past its existence check and reach
  // disable.
  EXPECT_EQ(manager_.Uninstall(systemOptions()).Message(), "disable failed");
  EXPECT_TRUE(sys_->Files.contains(kSystemPath));

  // Writing fails: nothing runs.
  sys_->Files.clear();
  sys_->Calls.clear();
  sys_->WriteError = rt::Error("disk full");
  // With the files cleared above, Install passes its existence check and gets as far as the write.
  EXPECT_EQ(manager_.Install(systemOptions()).Message(), "disk full");
  EXPECT_TRUE(sys_->Runs().empty());
}

// The unit passes systemd's own checker, where it is installed.
TEST(SystemdVerifyTest, UnitPassesSystemdAnalyze) {
  OS os;
  // Err is also set when the program cannot be started, so a host without it skips the test
  // instead of failing.
  if (os.Run("systemd-analyze", {"--version"}).Err) {
    GTEST_SKIP() << "systemd-analyze is not installed: the unit is not checked by systemd";
  }
  std::string dir = *rt::MkdirTemp(::testing::TempDir(), "service-unit-");
  for (bool system : {true, false}) {
    Options o = systemOptions();
    // The checker looks for the program that ExecStart names, so this must be one that exists on
    // the host.
    o.Executable = "/bin/true";
    // Blanks, "%", "$", quotes and a backslash in the paths put the escaping in front of systemd's
    // own parser, for both kinds of unit.
    o.Config = dir + "/my 50% $config.toml";
    o.LogFile = dir + "/log \"quoted\"\\.log";
    o.System = system;
    // Only a system unit may name a user; SystemdUnit refuses one for a user service.
    if (system) o.User = "root";
    std::string path = dir + "/brelmoth-code-runner.service";
    ASSERT_FALSE(os.WriteFile(path, *SystemdUnit(o), 0644));
    RunResult verified = os.Run("systemd-analyze", {"verify", path});
    EXPECT_FALSE(verified.Err) << verified.Err.Message();
    // The output must be empty as well, so a complaint that leaves the exit status at 0 still
    // fails the test.
    EXPECT_EQ(verified.Output, "") << (system ? "system" : "user");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace brelmoth::service
