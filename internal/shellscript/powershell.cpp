/*
 * Turns a script into the PowerShell form. An inner script echoes and runs the entries inside one
 * try block; it is Base64-encoded and spread over assignment lines, and a last line decodes it and
 * runs it as a script block. Entries, directory and echo text enter the inner script through one
 * quoting function, which works on bytes.
 */
#include <string>
#include <string_view>
#include <vector>

#include "internal/rt/crypto.h"
#include "internal/shellscript/forms.h"
#include "internal/shellscript/shellscript.h"

namespace brelmoth::shellscript {
namespace {

// One assignment line carries at most this many Base64 characters.
constexpr size_t kPieceSize = 4096;

// The byte itself goes into the script, as a PowerShell single-quoted string expands no escapes.
constexpr std::string_view kEsc = "\x1b";

// U+2018 to U+201B in UTF-8 are E2 80 98 to E2 80 9B. E2 is a lead byte, so wherever it occurs
// a decoder starts a new character there: a plain byte scan finds exactly these characters.
bool isTypographicQuote(std::string_view text, size_t i) {
  return i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
         static_cast<unsigned char>(text[i + 1]) == 0x80 &&
         static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
         static_cast<unsigned char>(text[i + 2]) <= 0x9B;
}

std::string innerPowerShellScript(const Script& script) {
  std::string inner;
  appendLine(inner, "$ErrorActionPreference = 'Stop'");
  appendLine(inner, "$ProgressPreference = 'SilentlyContinue'");
  appendLine(inner,
             "try { $OutputEncoding = [Console]::OutputEncoding = New-Object "
             "System.Text.UTF8Encoding $false } catch { }");
  appendLine(inner, "if ($PSStyle) { $PSStyle.OutputRendering = 'Ansi' }");
  appendLine(inner, "try {");
  if (!script.Dir.empty())
    appendLine(inner, "Set-Location -LiteralPath " + QuotePowerShell(script.Dir));
  if (script.Trace) appendLine(inner, "Set-PSDebug -Trace 1");
  for (const std::string& entry : script.Lines) {
    if (isBlank(entry)) continue;
    std::string echo = std::string(kEsc) + "[32;1m$ " + display(entry) + std::string(kEsc) + "[0;m";
    appendLine(inner, "Write-Host " + QuotePowerShell(echo));
    // Cmdlets leave this variable alone, so without the reset it could be unset or hold a value
    // that does not come from this entry.
    appendLine(inner, "$global:LASTEXITCODE = 0");
    // Dot-sourcing keeps an entry's variables for the next one. The one-pass loop catches a stray
    // break or continue, which could otherwise leave the script early. Create parses the entry at
    // its turn, so a syntax error reaches the catch block after earlier entries ran.
    appendLine(inner,
               "do { . ([ScriptBlock]::Create(" + QuotePowerShell(entry) + ")) } while ($false)");
    appendLine(inner, "if ($global:LASTEXITCODE) { exit $global:LASTEXITCODE }");
  }
  appendLine(inner, "} catch {");
  appendLine(inner, "$Host.UI.WriteErrorLine(($_ | Out-String).TrimEnd())");
  appendLine(inner, "if ($global:LASTEXITCODE) { exit $global:LASTEXITCODE }");
  appendLine(inner, "exit 1");
  appendLine(inner, "}");
  appendLine(inner, "exit 0");
  return inner;
}

}  // namespace

std::string QuotePowerShell(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '\'';
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'') {
      quoted += "''";
    } else if (isTypographicQuote(text, i)) {
      std::string_view quote = text.substr(i, 3);
      quoted += quote;
      quoted += quote;
      i += 2;
    } else {
      quoted += text[i];
    }
  }
  quoted += '\'';
  return quoted;
}

std::string buildPowerShell(const Script& script) {
  std::string encoded = rt::Base64Encode(innerPowerShellScript(script));
  std::string out;
  // A further assignment line adds 21 characters to its piece; the first line's 20 and the launch
  // line's 126 fit in the 160.
  out.reserve(encoded.size() + encoded.size() / kPieceSize * 24 + 160);
  for (size_t start = 0; start == 0 || start < encoded.size(); start += kPieceSize) {
    out += start == 0 ? "$vorlankScript = '" : "$vorlankScript += '";
    out += std::string_view(encoded).substr(start, kPieceSize);
    appendLine(out, "'");
  }
  // The inner script ends by its own exit, so "exit 1" is reached when it could not be decoded or
  // parsed.
  appendLine(out,
             "& ([ScriptBlock]::Create([System.Text.Encoding]::UTF8.GetString([System.Convert]::"
             "FromBase64String($vorlankScript)))); exit 1");
  return out;
}

std::vector<std::string> powerShellArgs(bool login) {
  std::vector<std::string> args;
  if (!login) args.push_back("-NoProfile");
  // The closing "-" makes -Command read standard input, so the pair has to stay last.
  for (const char* arg : {"-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", "-"}) {
    args.push_back(arg);
  }
  return args;
}

}  // namespace brelmoth::shellscript
