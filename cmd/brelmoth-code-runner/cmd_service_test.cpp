/*
 * Checks the service command from its arguments to the exit code, the printed text and the options
 * a manager receives, without changing a service on the machine. The fixture's run() calls
 * cmdServiceWith with string streams and a factory whose Forwarder passes each operation on to a
 * RecordingManager, and the tests then read the recorded calls. The recorder lives as long as the
 * fixture and keeps its calls between runs, so tests that inspect several runs clear it in
 * between, whereas run() resets the factory count itself. Configurations are real files in a
 * temporary directory that lasts for one test.
 */
#include "cmd/brelmoth-code-runner/cmd_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/brelmoth-code-runner/cli.h"
#include "internal/rt/tempfile.h"
#include "internal/service/systemd.h"

// A namespace of its own: the test program is a unity build, and other tests here give their
// helpers the same names.
namespace brelmoth::cli::cmd_service_test {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kToken = "bcrt_" + std::string(43, 'a');

// Written out again instead of taken from ServiceUsageText(), so that an unintended change to the
// text makes UsageErrors fail.
const std::string kServiceUsage =
    "usage: brelmoth-code-runner service <install|uninstall|start|stop|status> [flags]\n"
    "\n"
    "  install    install the runner as a service started at boot, and start it\n"
    "  uninstall  stop the service (running jobs finish first) and remove it\n"
    "  start      start the service\n"
    "  stop       stop the service; running jobs finish first (up to shutdown_timeout)\n"
    "  status     print running, stopped or not installed\n"
    "\n"
    "Linux: a systemd unit (/etc/systemd/system as root, ~/.config/systemd/user otherwise).\n"
    "macOS: a launchd LaunchDaemon (/Library/LaunchDaemons as root) or LaunchAgent "
    "(~/Library/LaunchAgents).\n"
    "Windows: a Windows service (from an elevated prompt); logs go to brelmoth-code-runner.log "
    "next to\n"
    "the configuration.\n";

// Records each operation with its options and answers as told.
class RecordingManager : public service::Manager {
 public:
  // Holds the options by value, because the command's own options are gone by the time a test
  // looks at the call.
  struct Call {
    std::string operation;
    service::Options options;
  };
  rt::Error Install(const service::Options& o) override { return record("install", o); }
  rt::Error Start(const service::Options& o) override { return record("start", o); }
  // A set `failure` wins over `state`, and the call is recorded in both cases.
  rt::Result<std::string> Status(const service::Options& o) override {
    if (rt::Error err = record("status", o)) return rt::Fail(err);
    return state;
  }
  rt::Error Stop(const service::Options& o) override { return record("stop", o); }
  rt::Error Uninstall(const service::Options& o) override { return record("uninstall", o); }

  std::vector<Call> calls;
  // Empty means success. Once set, it is returned by each operation until a test replaces it.
  rt::Error failure;
  std::string state = "running";

 private:
  // Records before answering, so failed operations show up in `calls` as well.
  rt::Error record(std::string operation, const service::Options& o) {
    calls.push_back({std::move(operation), o});
    return failure;
  }
};

// Also serves as the expected value in tables such as {3, "", "text"}, so the order of the fields
// matters.
struct Outcome {
  int code;
  std::string out, err;
};

class ServiceCommandTest : public ::testing::Test {
 protected:
  // A new directory for each test keeps one test's config.toml away from another's.
  void SetUp() override { dir_ = *rt::MkdirTemp(::testing::TempDir(), "service-cmd-"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // command under test opens the file. An existing file is replaced.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // `extra` goes ahead of [[runners]] because in TOML a key after that header would belong to the
  // runner and not to the top level. The file name is fixed, so a second call replaces the first
  // configuration under the same path.
  std::string validConfig(const std::string& extra = "") {
    return write("config.toml", extra +
                                    "[[runners]]\nname = \"r\"\nurl = \"https://ci.example\"\n"
                                    "token = \"" +
                                    kToken + "\"\nexecutor = \"shell\"\n");
  }

  // Runs one command line with `input` as its standard input. The factory count restarts here and
  // so describes the latest run, while manager_.calls keeps growing until a test clears it.
  Outcome run(const std::vector<std::string>& args, const std::string& input = "") {
    std::istringstream in(input);
    std::ostringstream out, err;
    factory_calls_ = 0;
    ServiceManagerFactory factory = [this]() -> rt::Result<std::unique_ptr<service::Manager>> {
      ++factory_calls_;
      // The call is counted before this check, so a failing factory still shows up in
      // factory_calls_.
      if (factory_error_) return rt::Fail(factory_error_);
      return std::unique_ptr<service::Manager>(std::make_unique<Forwarder>(manager_));
    };
    int code = cmdServiceWith(factory, args, in, out, err);
    return {code, out.str(), err.str()};
  }

  // The command owns the manager it gets; this one forwards to the test's recorder.
  class Forwarder : public service::Manager {
   public:
    explicit Forwarder(RecordingManager& m) : m_(m) {}
    rt::Error Install(const service::Options& o) override { return m_.Install(o); }
    rt::Error Start(const service::Options& o) override { return m_.Start(o); }
    rt::Result<std::string> Status(const service::Options& o) override { return m_.Status(o); }
    rt::Error Stop(const service::Options& o) override { return m_.Stop(o); }
    rt::Error Uninstall(const service::Options& o) override { return m_.Uninstall(o); }

   private:
    // Refers to the fixture's recorder, so the calls stay readable after the command has destroyed
    // this forwarder together with its unique_ptr.
    RecordingManager& m_;
  };

  std::string dir_;
  RecordingManager manager_;
  // While empty, the factory succeeds; when set, the command gets no manager at all.
  rt::Error factory_error_;
  int factory_calls_ = 0;
};

TEST_F(ServiceCommandTest, UsageErrors) {
  EXPECT_EQ(ServiceUsageText(), kServiceUsage);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // No subcommand, or a flag in its place, gives the bare usage; an unknown word is named first.
  // "Status" shows that upper and lower case are told apart.
  const Case cases[] = {
      {{}, kServiceUsage},
      {{"--config", "x", "status"}, kServiceUsage},
      {{"-h"}, kServiceUsage},
      {{"restart"}, "unknown service command \"restart\"\n\n" + kServiceUsage},
      {{"Status"}, "unknown service command \"Status\"\n\n" + kServiceUsage},
  };
  for (const auto& c : cases) {
    Outcome got = run(c.args);
    EXPECT_EQ(got.code, 2) << ::testing::PrintToString(c.args);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.err) << ::testing::PrintToString(c.args);
  }
  Outcome bad_flag = run({"start", "--bogus"});
  EXPECT_EQ(bad_flag.code, 2);
  // The flag is typed with two dashes, but the message and the flag list write one.
  EXPECT_THAT(bad_flag.err,
              StartsWith("flag provided but not defined: -bogus\nUsage of service start:\n"));
  // cmdServiceWith declares the first three itself; -config comes with CommandFlags.
  for (const char* flag : {"-name string", "-password-stdin", "-user string", "-config string"}) {
    EXPECT_THAT(bad_flag.err, HasSubstr(flag));
  }
  // The count covers the bad-flag run alone, since run() resets it; the empty call list below
  // covers all the runs above.
  EXPECT_EQ(factory_calls_, 0);
  EXPECT_TRUE(manager_.calls.empty());

  // The command line reaches the service command.
  std::istringstream in;
  std::ostringstream out, err;
  EXPECT_EQ(cli::Run({"service"}, in, out, err), 2);
  EXPECT_EQ(err.str(), kServiceUsage);
}

TEST_F(ServiceCommandTest, OperationsPrintTheirResult) {
  std::string config = validConfig("shutdown_timeout = 600\n");
  struct Case {
    std::string subcommand;
    std::string out;
  };
  const Case cases[] = {
      {"start", "Service \"svc\" started.\n"},
      {"stop", "Service \"svc\" stopped.\n"},
      {"uninstall",
       "Service \"svc\" stopped and removed. The configuration " + config + " is kept.\n"},
      {"status", "svc: running\n"},
  };
  for (const auto& c : cases) {
    // Without this the calls of earlier rows would add up and the size check below would fail from
    // the second row on.
    manager_.calls.clear();
    Outcome got = run({c.subcommand, "--config", config, "--name", "svc", "--user", "ci"});
    EXPECT_EQ(got.code, 0) << c.subcommand << got.err;
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, "");
    ASSERT_EQ(manager_.calls.size(), 1u);
    const RecordingManager::Call& call = manager_.calls[0];
    EXPECT_EQ(call.operation, c.subcommand);
    EXPECT_EQ(call.options.Name, "svc");
    EXPECT_EQ(call.options.Config, config);
    EXPECT_EQ(call.options.User, "ci");
    // 600 s from the configuration plus the 100 s margin.
    EXPECT_EQ(call.options.StopTimeout, seconds(700));
    // Worked out from the current process, so the test holds for root and for ordinary users
    // alike.
    EXPECT_EQ(call.options.System, ::geteuid() == 0);
    EXPECT_EQ(call.options.UID, static_cast<int64_t>(::getuid()));
    EXPECT_EQ(call.options.Executable, "");  // only install needs it
  }
}

TEST_F(ServiceCommandTest, ConfigurationPathIsMadeAbsoluteAndAnUnreadableOneIsIgnored) {
  std::string cwd = std::filesystem::current_path().string();
  // Neither the directory "no" nor the file has to exist, because the path is cleaned up as text.
  Outcome got = run({"stop", "--config", "./no/../missing.toml"});
  EXPECT_EQ(got.code, 0) << got.err;
  ASSERT_EQ(manager_.calls.size(), 1u);
  EXPECT_EQ(manager_.calls[0].options.Config, cwd + "/missing.toml");
  // The file does not load, so the default stays in place and no error is reported.
  EXPECT_EQ(manager_.calls[0].options.StopTimeout, seconds(3700));
  EXPECT_EQ(manager_.calls[0].options.Name, "brelmoth-code-runner");
}

TEST_F(ServiceCommandTest, StatusAndFailureExitCodes) {
  std::string config = validConfig();
  struct Case {
    std::string subcommand;
    std::string state;
    rt::Error failure;
    Outcome want;
  };
  // Carries ErrNotInstalled as its cause. Exit code 3 hangs on that cause and not on the message,
  // which the "start" row shows by wrapping the error once more.
  const rt::Error not_installed = rt::Error::WithCause(
      "the service is not installed: /etc/systemd/system/x.service", service::ErrNotInstalled);
  // The first three rows succeed as operations, with the state on standard output and nothing on
  // standard error, yet exit with 3. A status query that itself fails exits with 1.
  const Case cases[] = {
      {"status", "not installed", {}, {3, "brelmoth-code-runner: not installed\n", ""}},
      {"status", "stopped", {}, {3, "brelmoth-code-runner: stopped\n", ""}},
      {"status", "failed", {}, {3, "brelmoth-code-runner: failed\n", ""}},
      {"status", "", rt::Error("access is denied"), {1, "", "access is denied\n"}},
      {"stop",
       "",
       not_installed,
       {3, "", "the service is not installed: /etc/systemd/system/x.service\n"}},
      {"start",
       "",
       rt::Wrap(not_installed, "outer"),
       {3, "", "outer: " + not_installed.Message() + "\n"}},
      {"uninstall", "", rt::Error("systemctl disable: boom"), {1, "", "systemctl disable: boom\n"}},
  };
  for (const auto& c : cases) {
    manager_.state = c.state;
    manager_.failure = c.failure;
    Outcome got = run({c.subcommand, "--config", config});
    EXPECT_EQ(got.code, c.want.code) << c.subcommand << " " << c.state;
    EXPECT_EQ(got.out, c.want.out);
    EXPECT_EQ(got.err, c.want.err);
  }

  // manager_ still holds the last row's failure, so seeing the factory's message instead shows
  // that the run ended before any operation.
  factory_error_ = rt::Error("services are not supported on plan9: start ...");
  Outcome got = run({"status", "--config", config});
  EXPECT_EQ(got.code, 1);
  EXPECT_EQ(got.err, "services are not supported on plan9: start ...\n");
}

TEST_F(ServiceCommandTest, InstallFillsTheOptions) {
  std::string config = validConfig("shutdown_timeout = 600\n");
  Outcome got = run({"install", "--config", config});
  ASSERT_EQ(got.code, 0) << got.err;
  ASSERT_EQ(manager_.calls.size(), 1u);
  const service::Options& o = manager_.calls[0].options;
  char self[PATH_MAX];
  // /proc/self/exe names the test program here, because install records whichever program is
  // running.
  ASSERT_NE(::realpath("/proc/self/exe", self), nullptr);
  EXPECT_EQ(o.Executable, self);
  EXPECT_EQ(o.LogFile, dir_ + "/brelmoth-code-runner.log");
  EXPECT_EQ(o.StopTimeout, seconds(700));
  // Without --password-stdin, standard input is not read and the password stays empty.
  EXPECT_EQ(o.Password, "");
  EXPECT_EQ(got.out, "Service \"brelmoth-code-runner\" installed and started (configuration " +
                         config + ").\nLogs: " + dir_ + "/brelmoth-code-runner.log\n");

  // A huge shutdown_timeout saturates instead of wrapping around.
  manager_.calls.clear();
  // Rewrites the file that `config` already names. The value is the largest signed 64-bit number,
  // far more seconds than a nanosecond count can hold, and adding the margin must not push the
  // result past the maximum either.
  validConfig("shutdown_timeout = 9223372036854775807\n");
  ASSERT_EQ(run({"install", "--config", config}).code, 0);
  EXPECT_EQ(manager_.calls[0].options.StopTimeout, std::chrono::nanoseconds::max());
}

TEST_F(ServiceCommandTest, InstallNeedsARegisteredRunner) {
  // Loads without error and is then refused for having no runners, unlike the missing file below,
  // which fails to load and gets the load error followed by a line of advice.
  std::string empty = write("empty.toml", "");
  Outcome got = run({"install", "--config", empty});
  EXPECT_EQ(got.code, 1);
  EXPECT_EQ(got.err, "no runners are configured in " + empty +
                         ": register one before installing the service\n");

  std::string missing = dir_ + "/missing.toml";
  got = run({"install", "--config", missing});
  EXPECT_EQ(got.code, 1);
  EXPECT_THAT(got.err, HasSubstr("no such file or directory\n"));
  EXPECT_THAT(got.err, ::testing::EndsWith("\nregister a runner (brelmoth-code-runner register "
                                           "--config " +
                                           missing + ") before installing the service\n"));
  // prepareInstall fails before the factory is asked, so no manager is ever made.
  EXPECT_EQ(factory_calls_, 0);
  EXPECT_TRUE(manager_.calls.empty());
}

TEST_F(ServiceCommandTest, PasswordFromStandardInput) {
  std::string config = validConfig();
  struct Case {
    std::string input, want;
  };
  // Just the carriage returns and line feeds at the end are dropped; blanks and tabs belong to the
  // password. Reading stops at the first line feed, 5000 bytes are cut to 4096 without an error,
  // and empty input gives an empty password.
  const Case cases[] = {
      {"secret\r\n", "secret"},
      {"  inner  blanks \t\nsecond line\n", "  inner  blanks \t"},
      {"no line end", "no line end"},
      {"ends\r\r\n", "ends"},
      {"", ""},
      {std::string(5000, 'p'), std::string(4096, 'p')},
  };
  for (const auto& c : cases) {
    manager_.calls.clear();
    Outcome got = run({"install", "--config", config, "--password-stdin", "--user", "ci"}, c.input);
    ASSERT_EQ(got.code, 0) << got.err;
    EXPECT_EQ(manager_.calls.at(0).options.Password, c.want);
    // An empty string is found in any text, so the row with an empty password searches for a byte
    // that the output does not contain.
    EXPECT_EQ(got.out.find(c.want.empty() ? "\x01" : c.want), std::string::npos)
        << "the password was printed";
  }
}

TEST(NewServiceManagerTest, ThisSystemUsesSystemd) {
  auto manager = newServiceManager();
  ASSERT_TRUE(manager) << manager.error().Message();
  // The cast gives null for any other kind of manager. No operation is called on this one, so the
  // system's services are left alone.
  EXPECT_NE(dynamic_cast<service::Systemd*>(manager->get()), nullptr);
}

}  // namespace
}  // namespace brelmoth::cli::cmd_service_test
