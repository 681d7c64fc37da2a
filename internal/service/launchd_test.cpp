#include "internal/service/launchd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/rt/tempfile.h"
#include "internal/service/fake_system.h"

namespace brelmoth::service {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

Options daemonOptions() {
  return Options{.Name = "brelmoth-code-runner",
                 .Executable = "/usr/local/bin/brelmoth-code-runner",
                 .Config = "/etc/brelmoth-runner/config.toml",
                 .LogFile = "/etc/brelmoth-runner/brelmoth-code-runner.log",
                 .User = "_runner",
                 .System = true,
                 .UID = 0,
                 .Path = "/usr/local/bin:/usr/bin:/bin",
                 .StopTimeout = seconds(700)};
}

Options agentOptions() {
  return Options{.Name = "brelmoth-code-runner",
                 .Executable = "/Users/ann/bin/brelmoth-code-runner",
                 .Config = "/Users/ann/.brelmoth-runner/config.toml",
                 .Home = "/Users/ann",
                 .UID = 501};
}

const char kDaemonPlist[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "\t<key>Label</key>\n"
    "\t<string>brelmoth-code-runner</string>\n"
    "\t<key>ProgramArguments</key>\n"
    "\t<array>\n"
    "\t\t<string>/usr/local/bin/brelmoth-code-runner</string>\n"
    "\t\t<string>run</string>\n"
    "\t\t<string>--config</string>\n"
    "\t\t<string>/etc/brelmoth-runner/config.toml</string>\n"
    "\t\t<string>--log-file</string>\n"
    "\t\t<string>/etc/brelmoth-runner/brelmoth-code-runner.log</string>\n"
    "\t</array>\n"
    "\t<key>UserName</key>\n"
    "\t<string>_runner</string>\n"
    "\t<key>RunAtLoad</key>\n"
    "\t<true/>\n"
    "\t<key>KeepAlive</key>\n"
    "\t<dict>\n"
    "\t\t<key>SuccessfulExit</key>\n"
    "\t\t<false/>\n"
    "\t</dict>\n"
    "\t<key>ThrottleInterval</key>\n"
    "\t<integer>10</integer>\n"
    "\t<key>ExitTimeOut</key>\n"
    "\t<integer>700</integer>\n"
    "\t<key>ProcessType</key>\n"
    "\t<string>Standard</string>\n"
    "\t<key>EnvironmentVariables</key>\n"
    "\t<dict>\n"
    "\t\t<key>PATH</key>\n"
    "\t\t<string>/usr/local/bin:/usr/bin:/bin</string>\n"
    "\t</dict>\n"
    "\t<key>StandardOutPath</key>\n"
    "\t<string>/etc/brelmoth-runner/brelmoth-code-runner.log</string>\n"
    "\t<key>StandardErrorPath</key>\n"
    "\t<string>/etc/brelmoth-runner/brelmoth-code-runner.log</string>\n"
    "</dict>\n"
    "</plist>\n";

const char kAgentPlist[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "\t<key>Label</key>\n"
    "\t<string>brelmoth-code-runner</string>\n"
    "\t<key>ProgramArguments</key>\n"
    "\t<array>\n"
    "\t\t<string>/Users/ann/bin/brelmoth-code-runner</string>\n"
    "\t\t<string>run</string>\n"
    "\t\t<string>--config</string>\n"
    "\t\t<string>/Users/ann/.brelmoth-runner/config.toml</string>\n"
    "\t</array>\n"
    "\t<key>RunAtLoad</key>\n"
    "\t<true/>\n"
    "\t<key>KeepAlive</key>\n"
    "\t<dict>\n"
    "\t\t<key>SuccessfulExit</key>\n"
    "\t\t<false/>\n"
    "\t</dict>\n"
    "\t<key>ThrottleInterval</key>\n"
    "\t<integer>10</integer>\n"
    "\t<key>ExitTimeOut</key>\n"
    "\t<integer>3700</integer>\n"
    "\t<key>ProcessType</key>\n"
    "\t<string>Standard</string>\n"
    "</dict>\n"
    "</plist>\n";

TEST(LaunchdPlistTest, DaemonAndAgentByteForByte) {
  EXPECT_EQ(*LaunchdPlist(daemonOptions()), kDaemonPlist);
  EXPECT_EQ(*LaunchdPlist(agentOptions()), kAgentPlist);
}

TEST(LaunchdPlistTest, XmlTextEscapes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain/path", "plain/path"},
      {"a&b<c>d", "a&amp;b&lt;c&gt;d"},
      {"\"'", "&#34;&#39;"},
      {"\t\n\r", "&#x9;&#xA;&#xD;"},
      {std::string("nul\0x", 5), "nul\xEF\xBF\xBDx"},
      {"\x01\x1F", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"bad\xFFtail", "bad\xEF\xBF\xBDtail"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong "/"
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xEF\xBF\xBE", "\xEF\xBF\xBD"},                          // U+FFFE is not allowed
      {"cut\xE2\x82", "cut\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(xmlText(c.in), c.want) << ::testing::PrintToString(c.in);

  Options o = agentOptions();
  o.Executable = "/Users/ann/a&b";
  o.Config = "/Users/ann/<x>.toml";
  auto plist = LaunchdPlist(o);
  ASSERT_TRUE(plist) << plist.error().Message();
  EXPECT_THAT(*plist, HasSubstr("\t\t<string>/Users/ann/a&amp;b</string>\n"));
  EXPECT_THAT(*plist, HasSubstr("\t\t<string>/Users/ann/&lt;x&gt;.toml</string>\n"));
}

TEST(LaunchdPlistTest, Refusals) {
  struct Case {
    std::string name;
    std::function<void(Options&)> change;
    std::string want;
  };
  const std::string relative = "the executable, configuration and log paths must be absolute";
  const Case cases[] = {
      {"bad name", [](Options& o) { o.Name = ".x"; },
       "service name \".x\": use up to 128 letters, digits and ._@-"},
      {"relative executable", [](Options& o) { o.Executable = "x"; }, relative},
      {"relative config", [](Options& o) { o.Config = "x"; }, relative},
      {"relative log", [](Options& o) { o.LogFile = "x.log"; }, relative},
      {"bad user", [](Options& o) { o.User = "-x"; }, "user \"-x\" is not a user name"},
      {"agent with a user", [](Options& o) { o.System = false; },
       "--user needs a LaunchDaemon: run as root"},
  };
  for (const auto& c : cases) {
    Options o = daemonOptions();
    c.change(o);
    auto plist = LaunchdPlist(o);
    ASSERT_FALSE(plist) << c.name;
    EXPECT_EQ(plist.error().Message(), c.want) << c.name;
  }
}

// The property list is well-formed XML.
TEST(LaunchdPlistTest, PassesXmllint) {
  OS os;
  if (os.Run("xmllint", {"--version"}).Err) {
    GTEST_SKIP() << "xmllint is not installed: the property list is not checked";
  }
  std::string dir = *rt::MkdirTemp(::testing::TempDir(), "service-plist-");
  Options o = daemonOptions();
  o.Name = "odd@name";
  o.Executable = "/opt/odd&<name>";
  o.Config = "/etc/\"quoted\" 'dir'/\t\x01\xFF.toml";
  for (const Options& options : {o, agentOptions()}) {
    std::string path = dir + "/runner.plist";
    ASSERT_FALSE(os.WriteFile(path, *LaunchdPlist(options), 0644));
    RunResult linted = os.Run("xmllint", {"--noout", "--nonet", path});
    EXPECT_FALSE(linted.Err) << linted.Err.Message();
    EXPECT_EQ(linted.Output, "");
  }
  std::filesystem::remove_all(dir);
}

class LaunchdTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeSystem> sys_ = std::make_shared<FakeSystem>();
  Launchd manager_{sys_};
};

constexpr char kDaemonPath[] = "/Library/LaunchDaemons/brelmoth-code-runner.plist";
constexpr char kAgentPath[] = "/Users/ann/Library/LaunchAgents/brelmoth-code-runner.plist";
const RunResult kNotLoaded{"Could not find service", rt::Error("exit status 113")};

TEST_F(LaunchdTest, DaemonLifecycle) {
  ASSERT_FALSE(manager_.Install(daemonOptions()));
  EXPECT_EQ(sys_->Files[kDaemonPath].content, kDaemonPlist);
  EXPECT_EQ(sys_->Files[kDaemonPath].mode, 0644u);
  EXPECT_TRUE(rt::Is(manager_.Install(daemonOptions()), ErrAlreadyInstalled));

  ASSERT_FALSE(manager_.Start(daemonOptions()));  // loaded: kickstart
  ASSERT_FALSE(manager_.Stop(daemonOptions()));   // loaded: bootout
  sys_->Results = {kNotLoaded};
  ASSERT_FALSE(manager_.Uninstall(daemonOptions()));  // not loaded: only removed
  EXPECT_FALSE(sys_->Files.contains(kDaemonPath));
  EXPECT_THAT(sys_->Runs(), ElementsAre("launchctl bootstrap system " + std::string(kDaemonPath),
                                        "launchctl print system/brelmoth-code-runner",
                                        "launchctl kickstart system/brelmoth-code-runner",
                                        "launchctl print system/brelmoth-code-runner",
                                        "launchctl bootout system/brelmoth-code-runner",
                                        "launchctl print system/brelmoth-code-runner"));
}

TEST_F(LaunchdTest, AgentUsesTheGuiDomainAndItsHome) {
  Options o = agentOptions();
  ASSERT_FALSE(manager_.Install(o));
  EXPECT_TRUE(sys_->Files.contains(kAgentPath));
  ASSERT_FALSE(manager_.Uninstall(o));  // loaded: bootout, then removed
  EXPECT_THAT(sys_->Runs(), ElementsAre("launchctl bootstrap gui/501 " + std::string(kAgentPath),
                                        "launchctl print gui/501/brelmoth-code-runner",
                                        "launchctl bootout gui/501/brelmoth-code-runner"));
  EXPECT_FALSE(sys_->Files.contains(kAgentPath));
}

TEST_F(LaunchdTest, AgentNeedsAnAbsoluteHomeAndAUserID) {
  Options no_home = agentOptions();
  no_home.Home = "";
  EXPECT_EQ(manager_.Install(no_home).Message(),
            "the current user's home folder is not known (set HOME): a LaunchAgent lives there");
  Options no_uid = agentOptions();
  no_uid.UID = -1;
  EXPECT_EQ(manager_.Stop(no_uid).Message(), "the current user's ID is not known");
  EXPECT_TRUE(sys_->Calls.empty());
}

TEST_F(LaunchdTest, EveryOperationChecksTheName) {
  Options o = agentOptions();
  o.Name = "../x";
  for (auto op : {&Launchd::Install, &Launchd::Start, &Launchd::Stop, &Launchd::Uninstall}) {
    EXPECT_EQ((manager_.*op)(o).Message(),
              "service name \"../x\": use up to 128 letters, digits and ._@-");
  }
  EXPECT_FALSE(manager_.Status(o));
  EXPECT_TRUE(sys_->Calls.empty());
}

TEST_F(LaunchdTest, NotLoadedJobs) {
  sys_->Files[kAgentPath] = {};
  // Stop of a job that is not loaded does nothing else; start bootstraps it.
  sys_->Results = {kNotLoaded};
  ASSERT_FALSE(manager_.Stop(agentOptions()));
  sys_->Results = {kNotLoaded};
  ASSERT_FALSE(manager_.Start(agentOptions()));
  EXPECT_THAT(sys_->Runs(), ElementsAre("launchctl print gui/501/brelmoth-code-runner",
                                        "launchctl print gui/501/brelmoth-code-runner",
                                        "launchctl bootstrap gui/501 " + std::string(kAgentPath)));

  // A failing launchctl call ends the operation with its error.
  sys_->Results = {kNotLoaded, {"", rt::Error("bootstrap failed")}};
  EXPECT_EQ(manager_.Start(agentOptions()).Message(), "bootstrap failed");
}

TEST_F(LaunchdTest, MissingPropertyListSaysNotInstalled) {
  for (auto op : {&Launchd::Start, &Launchd::Stop, &Launchd::Uninstall}) {
    rt::Error err = (manager_.*op)(agentOptions());
    EXPECT_TRUE(rt::Is(err, ErrNotInstalled));
    EXPECT_EQ(err.Message(), std::string("the service is not installed: ") + kAgentPath);
  }
  EXPECT_EQ(manager_.Status(agentOptions()).value(), "not installed");
  EXPECT_TRUE(sys_->Runs().empty());
}

TEST_F(LaunchdTest, StatusReadsTheFirstStateLine) {
  sys_->Files[kAgentPath] = {};
  struct Case {
    RunResult print;
    std::string want;
  };
  const Case cases[] = {
      {{"gui/501/x = {\n\tactive count = 1\n\tstate = running\n}\n", {}}, "running"},
      {{"  state=running  \n", {}}, "running"},
      {{"\tstate = waiting\n\tstate = running\n", {}}, "stopped"},
      {{"\tjob state = running\n\tstates = running\n", {}}, "stopped"},
      {{"no state here\n", {}}, "stopped"},
      {{"", {}}, "stopped"},
      {{"state = running\n", rt::Error("exit status 113")}, "stopped"},
  };
  for (const auto& c : cases) {
    sys_->Results.push_back(c.print);
    auto state = manager_.Status(agentOptions());
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, c.want) << c.print.Output;
  }
}

}  // namespace
}  // namespace brelmoth::service
