/*
 * Tests the option checks, the values derived from options and the choice of a manager by
 * operating system name. The validation cases start from one valid set of options, change what
 * they test and compare the complete error text, so rewording a message in the service code breaks
 * them. The last test needs a platform without a service control manager, since it expects the
 * Windows manager's connection attempt to fail.
 */
#include <gtest/gtest.h>

#include "internal/service/launchd.h"
#include "internal/service/service.h"
#include "internal/service/systemd.h"
#include "internal/service/windows.h"

namespace brelmoth::service {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Sets just the three fields that validate requires and leaves the others at their defaults.
Options valid() {
  return Options{.Name = "brelmoth-code-runner",
                 .Executable = "/usr/bin/brelmoth-code-runner",
                 .Config = "/etc/brelmoth-runner/config.toml"};
}

TEST(ValidateTest, NamesPathsAndLineBreaks) {
  struct Case {
    std::string name;
    Options options;
    std::string want;  // empty: valid
  };
  // Applies the change to a fresh copy of the valid options, so no case sees another's change.
  auto with = [](auto change) {
    Options o = valid();
    change(o);
    return o;
  };
  const std::string name_error = ": use up to 128 letters, digits and ._@-";
  // 128 and 129 characters sit on either side of the length limit. The NUL case passes its length,
  // 3, because construction from a C string would stop after the u. In the last case two fields
  // are bad and the executable is reported, as validate looks at it before the path.
  const Case cases[] = {
      {"default", valid(), ""},
      {"128 characters", with([](Options& o) { o.Name = std::string(128, 'a'); }), ""},
      {"all allowed characters", with([](Options& o) { o.Name = "9a_b.c@d-e"; }), ""},
      {"129 characters", with([](Options& o) { o.Name = std::string(129, 'a'); }),
       "service name \"" + std::string(129, 'a') + "\"" + name_error},
      {"leading dot", with([](Options& o) { o.Name = ".x"; }), "service name \".x\"" + name_error},
      {"leading dash", with([](Options& o) { o.Name = "-x"; }), "service name \"-x\"" + name_error},
      {"empty name", with([](Options& o) { o.Name = ""; }), "service name \"\"" + name_error},
      {"slash", with([](Options& o) { o.Name = "a/b"; }), "service name \"a/b\"" + name_error},
      {"trailing newline", with([](Options& o) { o.Name = "a\n"; }),
       "service name \"a\\n\"" + name_error},
      {"no executable", with([](Options& o) { o.Executable = ""; }),
       "the executable and configuration paths are required"},
      {"no config", with([](Options& o) { o.Config = ""; }),
       "the executable and configuration paths are required"},
      {"config with LF", with([](Options& o) { o.Config = "/a\nb"; }),
       "\"/a\\nb\" contains a line break or NUL"},
      {"log with CR", with([](Options& o) { o.LogFile = "/l\r"; }),
       "\"/l\\r\" contains a line break or NUL"},
      {"user with NUL", with([](Options& o) { o.User = std::string("u\0x", 3); }),
       "\"u\\x00x\" contains a line break or NUL"},
      {"path with LF", with([](Options& o) { o.Path = "/bin\n"; }),
       "\"/bin\\n\" contains a line break or NUL"},
      {"first offender wins", with([](Options& o) { o.Executable = "/e\n", o.Path = "/p\n"; }),
       "\"/e\\n\" contains a line break or NUL"},
  };
  for (const auto& c : cases) {
    // A success has an empty message, so one comparison covers both outcomes.
    EXPECT_EQ(validate(c.options).Message(), c.want) << c.name;
  }
}

TEST(OptionsTest, StopSecondsAndRunArgs) {
  struct Case {
    std::chrono::nanoseconds timeout;
    int64_t want;
  };
  // Anything below one second gives the default, and 1900 ms is truncated to 1. The largest
  // nanosecond count, 9223372036854775807, must come out as 9223372036 seconds.
  const Case cases[] = {
      {seconds(0), 3700},
      {milliseconds(999), 3700},
      {seconds(-5), 3700},
      {milliseconds(1900), 1},
      {seconds(3700), 3700},
      {seconds(700), 700},
      {std::chrono::nanoseconds::max(), 9223372036},
  };
  for (const auto& c : cases) {
    Options o = valid();
    o.StopTimeout = c.timeout;
    EXPECT_EQ(stopSeconds(o), c.want) << c.timeout.count();
  }

  Options o = valid();
  EXPECT_EQ(runArgs(o),
            (std::vector<std::string>{"run", "--config", "/etc/brelmoth-runner/config.toml"}));
  o.LogFile = "/var/log/r.log";
  EXPECT_EQ(runArgs(o),
            (std::vector<std::string>{"run", "--config", "/etc/brelmoth-runner/config.toml",
                                      "--log-file", "/var/log/r.log"}));
}

TEST(OptionsTest, UserNameRule) {
  // The 64 letters fill the limit exactly, and the dollar sign is accepted at the end.
  for (std::string ok :
       std::vector<std::string>{"runner", "_svc", "a.b-c", "MACHINE$", "9", std::string(64, 'u')}) {
    EXPECT_TRUE(validUserName(ok)) << ok;
  }
  // A 65th character passes only as a final dollar sign, so 65 letters fail. The ü fails because
  // the rule lists ASCII characters only.
  for (std::string bad : std::vector<std::string>{"", "-runner", ".x", "a$$", "a$b", "dom\\user",
                                                  "a b", "ü", std::string(65, 'u')}) {
    EXPECT_FALSE(validUserName(bad)) << bad;
  }
}

TEST(NewTest, SelectsTheManagerByOperatingSystem) {
  auto sys = std::make_shared<OS>();
  auto linux_manager = New("linux", sys);
  ASSERT_TRUE(linux_manager);
  // The cast yields null for any other type, so the next check proves which manager New picked;
  // the one after it proves that the manager shares this OS object.
  auto* systemd = dynamic_cast<Systemd*>(linux_manager->get());
  ASSERT_NE(systemd, nullptr);
  EXPECT_EQ(systemd->Sys, sys);

  auto darwin = New("darwin", sys);
  ASSERT_TRUE(darwin);
  EXPECT_NE(dynamic_cast<Launchd*>(darwin->get()), nullptr);

  auto windows = New("windows", sys);
  ASSERT_TRUE(windows);
  auto* scm_manager = dynamic_cast<Windows*>(windows->get());
  ASSERT_NE(scm_manager, nullptr);
  EXPECT_EQ(scm_manager->Poll, seconds(1));
  // This system has no service control manager.
  auto status = scm_manager->Status(valid());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(),
            "connect to the service control manager (run as administrator): the service control "
            "manager is not available on this system");

  // Names are matched exactly: "Linux" with a capital letter is refused like an unknown system,
  // and the message repeats the name as given.
  for (const char* os : {"freebsd", "Linux", ""}) {
    auto other = New(os, sys);
    ASSERT_FALSE(other) << os;
    EXPECT_EQ(other.error().Message(),
              std::string("services are not supported on ") + os +
                  ": start \"brelmoth-code-runner run\" with your init system");
  }
}

}  // namespace
}  // namespace brelmoth::service
