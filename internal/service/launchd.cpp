#include "internal/service/launchd.h"

#include <fmt/format.h>

#include "internal/rt/quote.h"
#include "internal/service/detail.h"

namespace brelmoth::service {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool isAbs(std::string_view path) { return !path.empty() && path.front() == '/'; }

// Decodes one UTF-8 sequence at the front of `s`; returns the code point and its length, or
// -1 and 1 for an invalid byte (overlong forms and surrogates included).
std::pair<int32_t, size_t> decodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t len = 0;
  int32_t rune = 0;
  int32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, rune = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, rune = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, rune = b0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (s.size() < len) return {-1, 1};
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    rune = (rune << 6) | (b & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return {-1, 1};
  return {rune, len};
}

bool xmlAllowed(int32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

void key(std::string& out, std::string_view name) { out += fmt::format("\t<key>{}</key>\n", name); }

void string(std::string& out, std::string_view text) {
  out += "\t<string>" + xmlText(text) + "</string>\n";
}

}  // namespace

std::string xmlText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    auto [rune, len] = decodeRune(text);
    switch (rune) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        if (rune < 0 || !xmlAllowed(rune)) {
          out += kReplacement;
        } else {
          out += text.substr(0, len);
        }
    }
    text.remove_prefix(len);
  }
  return out;
}

rt::Result<std::string> LaunchdPlist(const Options& o) {
  if (rt::Error err = validate(o)) return rt::Fail(err);
  if (!isAbs(o.Executable) || !isAbs(o.Config) || (!o.LogFile.empty() && !isAbs(o.LogFile))) {
    return rt::Fail(rt::Error("the executable, configuration and log paths must be absolute"));
  }
  if (!o.User.empty() && !validUserName(o.User)) {
    return rt::Fail(rt::Errorf("user {} is not a user name", rt::Quote(o.User)));
  }
  if (!o.User.empty() && !o.System) {
    return rt::Fail(rt::Error("--user needs a LaunchDaemon: run as root"));
  }

  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n";
  key(out, "Label");
  string(out, o.Name);
  key(out, "ProgramArguments");
  out += "\t<array>\n";
  out += "\t\t<string>" + xmlText(o.Executable) + "</string>\n";
  for (const auto& arg : runArgs(o)) out += "\t\t<string>" + xmlText(arg) + "</string>\n";
  out += "\t</array>\n";
  if (!o.User.empty()) {
    key(out, "UserName");
    string(out, o.User);
  }
  key(out, "RunAtLoad");
  out += "\t<true/>\n";
  key(out, "KeepAlive");
  out += "\t<dict>\n\t\t<key>SuccessfulExit</key>\n\t\t<false/>\n\t</dict>\n";
  key(out, "ThrottleInterval");
  out += fmt::format("\t<integer>{}</integer>\n", 10);
  key(out, "ExitTimeOut");
  out += fmt::format("\t<integer>{}</integer>\n", stopSeconds(o));
  key(out, "ProcessType");
  string(out, "Standard");
  if (!o.Path.empty()) {
    key(out, "EnvironmentVariables");
    out += "\t<dict>\n\t\t<key>PATH</key>\n";
    out += "\t\t<string>" + xmlText(o.Path) + "</string>\n";
    out += "\t</dict>\n";
  }
  if (!o.LogFile.empty()) {
    key(out, "StandardOutPath");
    string(out, o.LogFile);
    key(out, "StandardErrorPath");
    string(out, o.LogFile);
  }
  out += "</dict>\n</plist>\n";
  return out;
}

rt::Result<Launchd::Paths> Launchd::paths(const Options& o) const {
  if (rt::Error err = checkName(o.Name)) return rt::Fail(err);
  if (o.System) {
    return Paths{"/Library/LaunchDaemons/" + o.Name + ".plist", "system", "system/" + o.Name};
  }
  if (!isAbs(o.Home)) {
    return rt::Fail(rt::Error(
        "the current user's home folder is not known (set HOME): a LaunchAgent lives there"));
  }
  if (o.UID < 0) return rt::Fail(rt::Error("the current user's ID is not known"));
  std::string home = o.Home;
  if (home.back() != '/') home += '/';
  std::string domain = fmt::format("gui/{}", o.UID);
  return Paths{home + "Library/LaunchAgents/" + o.Name + ".plist", domain, domain + "/" + o.Name};
}

bool Launchd::loaded(const Paths& p) const {
  return !Sys->Run("launchctl", {"print", p.service}).Err;
}

rt::Error Launchd::Install(const Options& o) {
  auto text = LaunchdPlist(o);
  if (!text) return text.error();
  auto p = paths(o);
  if (!p) return p.error();
  if (Sys->Exists(p->plist)) return detail::withSubject(ErrAlreadyInstalled, p->plist);
  if (rt::Error err = Sys->WriteFile(p->plist, *text, 0644)) return err;
  return Sys->Run("launchctl", {"bootstrap", p->domain, p->plist}).Err;
}

rt::Error Launchd::Uninstall(const Options& o) {
  auto p = paths(o);
  if (!p) return p.error();
  if (!Sys->Exists(p->plist)) return detail::withSubject(ErrNotInstalled, p->plist);
  if (loaded(*p)) {
    if (rt::Error err = Sys->Run("launchctl", {"bootout", p->service}).Err) return err;
  }
  return Sys->Remove(p->plist);
}

rt::Error Launchd::Start(const Options& o) {
  auto p = paths(o);
  if (!p) return p.error();
  if (!Sys->Exists(p->plist)) return detail::withSubject(ErrNotInstalled, p->plist);
  if (loaded(*p)) return Sys->Run("launchctl", {"kickstart", p->service}).Err;
  return Sys->Run("launchctl", {"bootstrap", p->domain, p->plist}).Err;
}

rt::Error Launchd::Stop(const Options& o) {
  auto p = paths(o);
  if (!p) return p.error();
  if (!Sys->Exists(p->plist)) return detail::withSubject(ErrNotInstalled, p->plist);
  if (!loaded(*p)) return {};
  return Sys->Run("launchctl", {"bootout", p->service}).Err;
}

rt::Result<std::string> Launchd::Status(const Options& o) {
  auto p = paths(o);
  if (!p) return rt::Fail(p.error());
  if (!Sys->Exists(p->plist)) return "not installed";
  RunResult printed = Sys->Run("launchctl", {"print", p->service});
  if (printed.Err) return "stopped";
  std::string_view rest = printed.Output;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == rest.npos ? std::string_view() : rest.substr(nl + 1);
    const std::string trimmed_line = detail::trimSpace(line);
    std::string_view trimmed = trimmed_line;
    size_t eq = trimmed.find('=');
    std::string_view before = trimmed.substr(0, eq);
    if (detail::trimSpace(before) != "state") continue;
    std::string_view after = eq == trimmed.npos ? std::string_view() : trimmed.substr(eq + 1);
    return detail::trimSpace(after) == "running" ? "running" : "stopped";
  }
  return "stopped";
}

}  // namespace brelmoth::service
