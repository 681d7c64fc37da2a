/*
 * Chooses between the two script forms by shell name and builds the command lines that start each
 * shell on standard input. A host gets fixed arguments per shell; a container asked for a POSIX
 * shell gets a small probe that looks for one in the image. Build and HostCommand refuse unknown
 * names with the same error, while ContainerCommand falls back to the sh probe.
 */
#include <string>
#include <string_view>
#include <vector>

#include "internal/rt/quote.h"
#include "internal/shellscript/forms.h"
#include "internal/shellscript/shellscript.h"

namespace brelmoth::shellscript {
namespace {

rt::Error unsupportedShell(std::string_view shell) {
  return rt::Errorf("unsupported shell {}", rt::Quote(shell));
}

// Where images keep their shells; bash ones are tried first when the job asks for bash.
constexpr std::string_view kBashPaths[] = {"/usr/local/bin/bash", "/usr/bin/bash", "/bin/bash"};
constexpr std::string_view kShPaths[] = {"/usr/local/bin/sh", "/usr/bin/sh", "/bin/sh",
                                         "/busybox/sh"};

// For "sh" the text begins "if [ -x /usr/local/bin/sh ]; then exec /usr/local/bin/sh -s; elif".
// The probe arrives as an argument of sh -c, so standard input is still unread when exec hands it
// to the chosen shell. For "bash" the four sh paths follow the three bash ones as a fallback.
std::string shellProbe(std::string_view shell) {
  std::vector<std::string_view> candidates;
  if (shell == "bash") candidates.assign(std::begin(kBashPaths), std::end(kBashPaths));
  candidates.insert(candidates.end(), std::begin(kShPaths), std::end(kShPaths));
  std::string probe = "if";
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (i > 0) probe += " elif";
    probe += " [ -x ";
    probe += candidates[i];
    probe += " ]; then exec ";
    probe += candidates[i];
    probe += " -s;";
  }
  probe += " else echo 'ERROR: no usable shell found in the image' >&2; exit 1; fi";
  return probe;
}

}  // namespace

rt::Result<std::string> Script::Build() const {
  if (IsPowerShell(Shell)) return buildPowerShell(*this);
  if (Shell == "bash" || Shell == "sh") return buildPosix(*this);
  return rt::Fail(unsupportedShell(Shell));
}

bool IsPowerShell(std::string_view shell) { return shell == "pwsh" || shell == "powershell"; }

rt::Result<HostInvocation> HostCommand(std::string_view shell, bool login) {
  if (shell == "bash") {
    if (login) return HostInvocation{"bash", {"--login", "-s"}};
    // Without a login, the two options keep bash from reading its profile and rc files.
    return HostInvocation{"bash", {"--noprofile", "--norc", "-s"}};
  }
  if (shell == "sh") {
    if (login) return HostInvocation{"sh", {"-l", "-s"}};
    return HostInvocation{"sh", {"-s"}};
  }
  if (shell == "pwsh") return HostInvocation{"pwsh", powerShellArgs(login)};
  if (shell == "powershell") return HostInvocation{"powershell.exe", powerShellArgs(login)};
  return rt::Fail(unsupportedShell(shell));
}

std::vector<std::string> ContainerCommand(std::string_view shell) {
  if (IsPowerShell(shell)) {
    std::vector<std::string> command = {"pwsh"};
    for (std::string& arg : powerShellArgs(false)) command.push_back(std::move(arg));
    return command;
  }
  return {"sh", "-c", shellProbe(shell)};
}

}  // namespace brelmoth::shellscript
