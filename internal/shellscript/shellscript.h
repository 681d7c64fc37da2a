// Stage scripts: the text a job's shell reads from its standard input, and how that shell is
// started on the runner host or inside a container.
//
// Every script echoes each command in green before running it, stops at the first failing
// command with that command's exit code, and exits 0 when all commands succeeded. "bash" and
// "sh" get the POSIX form; "pwsh" and "powershell" the PowerShell form, whose body travels as
// Base64 so that no quoting of the job's commands can reach the reading shell.
//
// Everything here is a pure function of its arguments; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/rt/error.h"

namespace brelmoth::shellscript {

// The commands of one stage.
struct Script {
  std::string Shell;               // "bash", "sh", "pwsh" or "powershell"
  std::string Dir;                 // changed into first; empty: no change of directory
  std::vector<std::string> Lines;  // the commands in order; one entry may hold several lines
  bool Trace = false;              // turn on the shell's own command tracing

  // The complete script; "unsupported shell %q" for any other shell.
  rt::Result<std::string> Build() const;
};

// How a shell starts on the runner host, reading the script from standard input.
struct HostInvocation {
  std::string Program;
  std::vector<std::string> Args;
};

// The program and arguments of `shell` on the host (login: start it as a login shell);
// "unsupported shell %q" for a shell that is not one of the four.
rt::Result<HostInvocation> HostCommand(std::string_view shell, bool login);

// The command that starts the shell inside a container, the script again on standard input:
// "pwsh" for either PowerShell, else "sh -c" with a probe for the first usable shell program
// of the image. Never fails: unknown shells get the plain POSIX probe.
std::vector<std::string> ContainerCommand(std::string_view shell);

// Whether `shell` is "pwsh" or "powershell".
bool IsPowerShell(std::string_view shell);

// `text` as a POSIX single-quoted word: every ' becomes '"'"'.
std::string Quote(std::string_view text);

// Whether a POSIX shell takes `name` as a variable name, and so can export it: an ASCII letter
// or "_", then letters, digits and "_". A shell reads the line NAME=value with any other name
// as a command, and its error shows the value.
bool ExportableName(std::string_view name);

// `text` as a PowerShell single-quoted string: the apostrophe and the typographic single quotes
// U+2018 to U+201B are doubled; all other bytes, valid UTF-8 or not, are copied unchanged.
std::string QuotePowerShell(std::string_view text);

}  // namespace brelmoth::shellscript
