/*
 * Checks the PowerShell form byte by byte without starting a PowerShell. A parser takes the outer
 * script apart, verifies the text around each Base64 piece and decodes the joined pieces; the
 * tests then compare the inner script, the sizes of the pieces or the whole outer text. Further
 * cases cover the 4096-character boundary, an entry long enough for many pieces, and the quoting
 * of apostrophes and malformed UTF-8.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/rt/crypto.h"
#include "internal/shellscript/shellscript.h"

namespace brelmoth::shellscript {
namespace {

// The last line of the outer script with its line feed, so that parseOuter can require it to be
// all that is left after the pieces.
constexpr std::string_view kLauncher =
    "& ([ScriptBlock]::Create([System.Text.Encoding]::UTF8.GetString([System.Convert]::"
    "FromBase64String($vorlankScript)))); exit 1\n";

struct Outer {
  std::vector<std::string> pieces;  // the Base64 pieces in order
  std::string inner;                // the decoded script
};

// Splits the outer script into its assignment lines, checking every byte around the pieces.
Outer parseOuter(const std::string& text) {
  Outer outer;
  std::string_view rest = text;
  std::string encoded;
  while (rest.starts_with("$vorlankScript ")) {
    // The first line assigns and the later ones append; a second plain assignment would throw away
    // the pieces before it.
    std::string_view head = outer.pieces.empty() ? "$vorlankScript = '" : "$vorlankScript += '";
    EXPECT_TRUE(rest.starts_with(head)) << rest.substr(0, 40);
    rest.remove_prefix(head.size());
    // Base64 has no apostrophe, so the first one closes the piece.
    size_t end = rest.find("'\n");
    EXPECT_NE(end, std::string_view::npos);
    outer.pieces.emplace_back(rest.substr(0, end));
    // Pieces are joined before decoding, as padding belongs at the end of the whole text.
    encoded += outer.pieces.back();
    rest.remove_prefix(end + 2);
  }
  EXPECT_EQ(rest, kLauncher);
  auto decoded = rt::Base64Decode(encoded);
  EXPECT_TRUE(decoded.has_value());
  if (decoded) outer.inner = *decoded;
  return outer;
}

TEST(PowerShellFormTest, InnerScriptBytes) {
  // Both names must give the same bytes, since the shell name does not reach the script.
  for (const char* shell : {"pwsh", "powershell"}) {
    SCOPED_TRACE(shell);
    // The blank second entry leaves nothing behind. The third is echoed by its trimmed first line,
    // yet reaches Create with its spaces and \r\n unchanged.
    Script script{.Shell = shell,
                  .Dir = "C:\\it's",
                  .Lines = {"echo 'hi'", " \t\n", "a  \r\nb"},
                  .Trace = true};
    auto text = script.Build();
    ASSERT_TRUE(text.has_value());
    Outer outer = parseOuter(*text);
    EXPECT_EQ(outer.pieces.size(), 1u);
    EXPECT_EQ(outer.inner,
              "$ErrorActionPreference = 'Stop'\n"
              "$ProgressPreference = 'SilentlyContinue'\n"
              "try { $OutputEncoding = [Console]::OutputEncoding = New-Object "
              "System.Text.UTF8Encoding $false } catch { }\n"
              "if ($PSStyle) { $PSStyle.OutputRendering = 'Ansi' }\n"
              "try {\n"
              "Set-Location -LiteralPath 'C:\\it''s'\n"
              "Set-PSDebug -Trace 1\n"
              "Write-Host '\x1b[32;1m$ echo ''hi''\x1b[0;m'\n"
              "$global:LASTEXITCODE = 0\n"
              "do { . ([ScriptBlock]::Create('echo ''hi''')) } while ($false)\n"
              "if ($global:LASTEXITCODE) { exit $global:LASTEXITCODE }\n"
              "Write-Host '\x1b[32;1m$ a # collapsed multi-line command\x1b[0;m'\n"
              "$global:LASTEXITCODE = 0\n"
              "do { . ([ScriptBlock]::Create('a  \r\nb')) } while ($false)\n"
              "if ($global:LASTEXITCODE) { exit $global:LASTEXITCODE }\n"
              "} catch {\n"
              "$Host.UI.WriteErrorLine(($_ | Out-String).TrimEnd())\n"
              "if ($global:LASTEXITCODE) { exit $global:LASTEXITCODE }\n"
              "exit 1\n"
              "}\n"
              "exit 0\n");
  }
}

TEST(PowerShellFormTest, MinimalScriptOuterBytes) {
  // With no directory, trace or entries the try block is empty, and Build still succeeds.
  Script script{.Shell = "pwsh"};
  auto text = script.Build();
  ASSERT_TRUE(text.has_value());
  std::string inner =
      "$ErrorActionPreference = 'Stop'\n"
      "$ProgressPreference = 'SilentlyContinue'\n"
      "try { $OutputEncoding = [Console]::OutputEncoding = New-Object System.Text.UTF8Encoding "
      "$false } catch { }\n"
      "if ($PSStyle) { $PSStyle.OutputRendering = 'Ansi' }\n"
      "try {\n"
      "} catch {\n"
      "$Host.UI.WriteErrorLine(($_ | Out-String).TrimEnd())\n"
      "if ($global:LASTEXITCODE) { exit $global:LASTEXITCODE }\n"
      "exit 1\n"
      "}\n"
      "exit 0\n";
  EXPECT_EQ(*text, "$vorlankScript = '" + rt::Base64Encode(inner) + "'\n" + std::string(kLauncher));
}

// Padded Base64 grows four characters at a time, so the boundary is between an inner script of
// 4096 characters (one line) and one of 4100 (a second line of four).
TEST(PowerShellFormTest, SplitsBase64IntoPiecesOf4096) {
  // The sums below need n to be at least 1: an empty directory drops the whole Set-Location line,
  // not just one byte.
  auto buildWithDir = [](size_t n) {
    auto text = Script{.Shell = "powershell", .Dir = std::string(n, 'd')}.Build();
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
  };
  // Each character of the directory adds one byte to the inner script; 3072 bytes encode to
  // exactly 4096 characters.
  size_t base = parseOuter(buildWithDir(1)).inner.size();
  ASSERT_LT(base, 3072u);
  // With a base of 600 bytes, say, n is 2474: a directory of n - 1 characters gives 600 + 2472 =
  // 3072 bytes, and one of n gives 3073, the first size that needs 4100 characters.
  size_t n = 1 + (3072 - base) + 1;

  Outer last_single = parseOuter(buildWithDir(n - 1));
  ASSERT_EQ(last_single.pieces.size(), 1u);
  EXPECT_EQ(last_single.pieces[0].size(), 4096u);

  std::string first_double_text = buildWithDir(n);
  Outer first_double = parseOuter(first_double_text);
  ASSERT_EQ(first_double.pieces.size(), 2u);
  EXPECT_EQ(first_double.pieces[0].size(), 4096u);
  EXPECT_EQ(first_double.pieces[1].size(), 4u);
  EXPECT_NE(first_double_text.find("\n$vorlankScript += '"), std::string::npos);
}

TEST(PowerShellFormTest, LargeScriptRoundTrips) {
  Script script{.Shell = "pwsh"};
  std::string entry;
  // About 74 KB of text, which makes more than twenty pieces.
  for (int i = 0; i < 3000; ++i) entry += "Write-Output 'line " + std::to_string(i) + "'\n";
  entry += "\xff\xfe \xe2\x80\x99 end";  // invalid UTF-8 and a typographic quote
  script.Lines = {entry};
  auto text = script.Build();
  ASSERT_TRUE(text.has_value());
  Outer outer = parseOuter(*text);
  ASSERT_GT(outer.pieces.size(), 2u);
  // The last piece is left out, since it holds the remainder and may be shorter.
  for (size_t i = 0; i + 1 < outer.pieces.size(); ++i) EXPECT_EQ(outer.pieces[i].size(), 4096u);
  // Finding the quoted entry in the decoded script shows that the bytes FF FE, which are not
  // UTF-8, came through unchanged.
  EXPECT_NE(outer.inner.find("do { . ([ScriptBlock]::Create(" + QuotePowerShell(entry) +
                             ")) } while ($false)\n"),
            std::string::npos);
}

TEST(PowerShellFormTest, QuotePowerShell) {
  struct Case {
    std::string_view in, out;
  };
  // A typographic quote is doubled as a unit, so E2 80 98 becomes six bytes; doubling byte by byte
  // would break the character.
  for (const Case& c : std::vector<Case>{
           {"", "''"},
           {"plain text", "'plain text'"},
           {"it's", "'it''s'"},
           {"\xe2\x80\x98x\xe2\x80\x99", "'\xe2\x80\x98\xe2\x80\x98x\xe2\x80\x99\xe2\x80\x99'"},
           {"\xe2\x80\x9a\xe2\x80\x9b", "'\xe2\x80\x9a\xe2\x80\x9a\xe2\x80\x9b\xe2\x80\x9b'"},
           {"\xe2\x80\x9c\"", "'\xe2\x80\x9c\"'"},  // double quotes are not special
           {"\xff'\xe2\x80", "'\xff''\xe2\x80'"},   // invalid bytes stay, cut sequence too
           {"\xf0\xe2\x80\x98", "'\xf0\xe2\x80\x98\xe2\x80\x98'"},  // after a stray lead byte
       }) {
    EXPECT_EQ(QuotePowerShell(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace brelmoth::shellscript
