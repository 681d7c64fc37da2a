// Private to the module: the two script forms and the pieces they share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/shellscript/shellscript.h"

namespace brelmoth::shellscript {

// Appends `line` and a line feed: every line of both forms ends with one.
inline void appendLine(std::string& out, std::string_view line) {
  out += line;
  out += '\n';
}

// True when nothing is left of `entry` after trimming white space; such entries produce nothing.
bool isBlank(std::string_view entry);

// How an entry is echoed: its first line without trailing white space, with
// " # collapsed multi-line command" when more than white space follows that line.
std::string display(std::string_view entry);

// The POSIX form, for "bash" (pipefail set outright) and "sh" (pipefail where supported).
std::string buildPosix(const Script& script);

// The PowerShell form, for "pwsh" and "powershell".
std::string buildPowerShell(const Script& script);

// The PowerShell host arguments; a login shell keeps its profile.
std::vector<std::string> powerShellArgs(bool login);

}  // namespace brelmoth::shellscript
