/*
 * Compares the programs and arguments chosen for each shell, on the host and in a container. The
 * two sides treat unknown names differently: HostCommand and Build return an error, while
 * ContainerCommand falls back to a search for sh.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/shellscript/shellscript.h"

namespace brelmoth::shellscript {
namespace {

using Args = std::vector<std::string>;

TEST(HostCommandTest, ProgramAndArgumentsPerShell) {
  struct Case {
    std::string shell;
    bool login;
    std::string program;
    Args args;
  };
  // The final "-" makes PowerShell read its commands from standard input, as -s does for the POSIX
  // shells.
  const Args pwsh = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                     "Bypass",     "-Command",        "-"};
  // A login shell differs only in the missing -NoProfile, so the profile is loaded.
  const Args pwsh_login = {"-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", "-"};
  for (const Case& c : std::vector<Case>{
           {"bash", false, "bash", {"--noprofile", "--norc", "-s"}},
           {"bash", true, "bash", {"--login", "-s"}},
           {"sh", false, "sh", {"-s"}},
           {"sh", true, "sh", {"-l", "-s"}},
           {"pwsh", false, "pwsh", pwsh},
           {"pwsh", true, "pwsh", pwsh_login},
           {"powershell", false, "powershell.exe", pwsh},
           {"powershell", true, "powershell.exe", pwsh_login},
       }) {
    // Names the shell and the login mode in any failure message of this round.
    SCOPED_TRACE(c.shell + (c.login ? " login" : ""));
    auto invocation = HostCommand(c.shell, c.login);
    ASSERT_TRUE(invocation.has_value());
    EXPECT_EQ(invocation->Program, c.program);
    EXPECT_EQ(invocation->Args, c.args);
  }
}

TEST(HostCommandTest, UnknownShellsFail) {
  // Names must match exactly: "Bash" fails because of its capital letter, and an empty name has no
  // default.
  for (const char* shell : {"zsh", "", "Bash", "cmd"}) {
    auto invocation = HostCommand(shell, false);
    ASSERT_FALSE(invocation.has_value());
    EXPECT_EQ(invocation.error().Message(), fmt::format("unsupported shell \"{}\"", shell));
  }
}

TEST(BuildTest, UnknownShellFailsWithQuotedName) {
  auto text = Script{.Shell = "z\"sh", .Lines = {"echo"}}.Build();
  ASSERT_FALSE(text.has_value());
  // The quote inside the name is escaped in the message.
  EXPECT_EQ(text.error().Message(), "unsupported shell \"z\\\"sh\"");
}

TEST(ContainerCommandTest, PosixShellsProbeForAUsableShell) {
  // Starts after the keyword, so the same text can follow "if" for sh and "elif" for bash.
  const std::string sh_probe =
      " [ -x /usr/local/bin/sh ]; then exec /usr/local/bin/sh -s;"
      " elif [ -x /usr/bin/sh ]; then exec /usr/bin/sh -s;"
      " elif [ -x /bin/sh ]; then exec /bin/sh -s;"
      " elif [ -x /busybox/sh ]; then exec /busybox/sh -s;"
      " else echo 'ERROR: no usable shell found in the image' >&2; exit 1; fi";
  EXPECT_EQ(ContainerCommand("sh"), (Args{"sh", "-c", "if" + sh_probe}));
  // An unknown shell gets the sh search instead of an error.
  EXPECT_EQ(ContainerCommand("zsh"), (Args{"sh", "-c", "if" + sh_probe}));
  // The bash paths are tried first; an image without bash still gets the sh search.
  EXPECT_EQ(ContainerCommand("bash"),
            (Args{"sh", "-c",
                  "if [ -x /usr/local/bin/bash ]; then exec /usr/local/bin/bash -s;"
                  " elif [ -x /usr/bin/bash ]; then exec /usr/bin/bash -s;"
                  " elif [ -x /bin/bash ]; then exec /bin/bash -s; elif" +
                      sh_probe}));
}

TEST(ContainerCommandTest, PowerShellAlwaysStartsPwshWithoutProfile) {
  // Here the program is the first element of the list, where HostCommand returns it separately.
  const Args expected = {"pwsh",     "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                         "-Command", "-"};
  EXPECT_EQ(ContainerCommand("pwsh"), expected);
  // Both names start pwsh in a container, while on the host "powershell" starts powershell.exe.
  EXPECT_EQ(ContainerCommand("powershell"), expected);
}

TEST(IsPowerShellTest, OnlyTheTwoPowerShells) {
  EXPECT_TRUE(IsPowerShell("pwsh"));
  EXPECT_TRUE(IsPowerShell("powershell"));
  // The test is for the shell's name in the options, not for the program file that HostCommand
  // picks.
  EXPECT_FALSE(IsPowerShell("powershell.exe"));
  EXPECT_FALSE(IsPowerShell("bash"));
  EXPECT_FALSE(IsPowerShell(""));
}

}  // namespace
}  // namespace brelmoth::shellscript
