#include <algorithm>
#include <string>
#include <string_view>

#include "internal/shellscript/forms.h"
#include "internal/shellscript/shellscript.h"

namespace brelmoth::shellscript {
namespace {

std::string innerScript(const Script& script) {
  std::string inner;
  if (!script.Dir.empty()) appendLine(inner, "cd -- " + Quote(script.Dir));
  if (script.Trace) appendLine(inner, "set -o xtrace");
  for (const std::string& entry : script.Lines) {
    if (isBlank(entry)) continue;
    // The escapes stay literal: printf turns them into the colour codes.
    appendLine(inner, "printf '\\033[32;1m$ %s\\033[0;m\\n' " + Quote(display(entry)));
    inner += entry;
    if (entry.back() != '\n') inner += '\n';
  }
  return inner;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '\'';
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\"'\"'";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

bool ExportableName(std::string_view name) {
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (name.empty() || !letter(name.front())) return false;
  return std::all_of(name.begin(), name.end(),
                     [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

std::string buildPosix(const Script& script) {
  std::string out;
  if (script.Shell == "bash") {
    appendLine(out, "set -eo pipefail");
  } else {
    appendLine(out, "set -e");
    appendLine(out, "(set -o pipefail) 2>/dev/null && set -o pipefail");
  }
  appendLine(out, "set +o noclobber");
  // The commands run in a subshell whose standard input is empty, so they cannot read the rest
  // of this script. A redirect rather than a pipe from ":", because bash turns the exit code of
  // a command failing under errexit inside an eval'd pipeline element into 1.
  appendLine(out, "( eval " + Quote(innerScript(script)) + " ) < /dev/null");
  appendLine(out, "exit 0");
  return out;
}

}  // namespace brelmoth::shellscript
