/*
 * Builds the unit file's text from Options and drives systemctl through System. Each operation
 * resolves the unit's path, name and leading arguments with unit() before it touches the system,
 * and takes the presence of the unit file as the sign of being installed. Install, Uninstall,
 * Start and Stop end at the first step that fails.
 */
#include "internal/service/systemd.h"

#include <fmt/format.h>

#include "internal/rt/quote.h"
#include "internal/service/detail.h"

namespace brelmoth::service {
namespace {

// One pass over the input, so inserted text is not scanned again and a "%" can safely become "%%".
std::string replaceAll(std::string_view s, char from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == from) {
      out += to;
    } else {
      out += c;
    }
  }
  return out;
}

bool isAbs(std::string_view path) { return !path.empty() && path.front() == '/'; }

}  // namespace

std::string systemdArg(std::string_view arg) {
  // Doubling comes first, and the quoting below works on its result: a\$b becomes a\$$b, whose
  // backslash then calls for quotes and gives "a\\$$b".
  std::string s = replaceAll(replaceAll(arg, '%', "%%"), '$', "$$");
  // An empty argument must still be written as a pair of quotes, or it would vanish from the
  // command line.
  if (!s.empty() && s.find_first_of(" \t\"'\\;") == s.npos) return s;
  std::string quoted = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

rt::Result<std::string> SystemdUnit(const Options& o) {
  if (rt::Error err = validate(o)) return rt::Fail(err);
  if (!isAbs(o.Executable) || !isAbs(o.Config)) {
    return rt::Fail(rt::Error("the executable and configuration paths must be absolute"));
  }
  if (!o.User.empty() && !validUserName(o.User)) {
    return rt::Fail(rt::Errorf("user {} is not a user name", rt::Quote(o.User)));
  }
  if (!o.User.empty() && !o.System) {
    return rt::Fail(rt::Error("--user needs a system service: run as root"));
  }

  std::string exec = systemdArg(o.Executable);
  for (const auto& arg : runArgs(o)) exec += " " + systemdArg(arg);

  std::string text = "[Unit]\nDescription=BRELMOTH Code runner\n";
  // This line is a path and not a command line, so only "%" is doubled and blanks and "$" stay:
  // 50%$.toml becomes 50%%$.toml here but 50%%$$.toml in ExecStart.
  text += "ConditionPathExists=" + replaceAll(o.Config, '%', "%%") + "\n";
  if (o.System) text += "Wants=network-online.target\nAfter=network-online.target docker.service\n";
  text += "\n[Service]\n";
  if (!o.User.empty()) text += "User=" + o.User + "\n";
  text += "ExecStart=" + exec + "\n";
  text += fmt::format("SyslogIdentifier={}\n", kProgramName);
  text += "KillSignal=SIGTERM\n";
  // Only the runner gets the stop signal, so that running jobs can finish; whatever is left
  // when the timeout ends is killed.
  text += "KillMode=mixed\n";
  text += "# Longer than shutdown_timeout so running jobs can finish.\n";
  text += fmt::format("TimeoutStopSec={}\n", stopSeconds(o));
  text += "Restart=on-failure\n";
  text += fmt::format("RestartSec={}\n", 10);
  text += "NoNewPrivileges=true\n";
  if (o.System) text += "PrivateTmp=true\n";
  text += "\n[Install]\n";
  text += o.System ? "WantedBy=multi-user.target\n" : "WantedBy=default.target\n";
  return text;
}

rt::Result<Systemd::Unit> Systemd::unit(const Options& o) const {
  // Comes before the name is put into a path; for every operation but Install this is the only
  // check of the name.
  if (rt::Error err = checkName(o.Name)) return rt::Fail(err);
  std::string name = o.Name + ".service";
  if (o.System) return Unit{"/etc/systemd/system/" + name, name, {}};
  if (!isAbs(o.Home)) {
    return rt::Fail(rt::Error(
        "the current user's home folder is not known (set HOME): a user service lives there"));
  }
  std::string home = o.Home;
  // back() needs a non-empty string, which the isAbs check above guarantees.
  if (home.back() != '/') home += '/';
  return Unit{home + ".config/systemd/user/" + name, name, {"--user"}};
}

RunResult Systemd::systemctl(const Unit& unit, std::vector<std::string> args) const {
  std::vector<std::string> all = unit.prefix;
  all.insert(all.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return Sys->Run("systemctl", all);
}

rt::Error Systemd::Install(const Options& o) {
  auto text = SystemdUnit(o);
  if (!text) return text.error();
  auto u = unit(o);
  if (!u) return u.error();
  // Checked before writing, so an existing unit file is not overwritten.
  if (Sys->Exists(u->path)) return detail::withSubject(ErrAlreadyInstalled, u->path);
  if (rt::Error err = Sys->WriteFile(u->path, *text, 0644)) return err;
  // systemd must read the new file before it can enable the unit. When this or the next step fails
  // the file stays, and another Install reports ErrAlreadyInstalled until Uninstall succeeds.
  if (rt::Error err = systemctl(*u, {"daemon-reload"}).Err) return err;
  return systemctl(*u, {"enable", "--now", u->name}).Err;
}

rt::Error Systemd::Uninstall(const Options& o) {
  auto u = unit(o);
  if (!u) return u.error();
  if (!Sys->Exists(u->path)) return detail::withSubject(ErrNotInstalled, u->path);
  // The file must still be there, because systemctl reads its [Install] section to undo the
  // enabling. A failure keeps the file, so Uninstall can be repeated; the reload comes last so
  // that systemd drops the removed unit.
  if (rt::Error err = systemctl(*u, {"disable", "--now", u->name}).Err) return err;
  if (rt::Error err = Sys->Remove(u->path)) return err;
  return systemctl(*u, {"daemon-reload"}).Err;
}

rt::Error Systemd::control(std::string_view verb, const Options& o) {
  auto u = unit(o);
  if (!u) return u.error();
  if (!Sys->Exists(u->path)) return detail::withSubject(ErrNotInstalled, u->path);
  return systemctl(*u, {std::string(verb), u->name}).Err;
}

rt::Error Systemd::Start(const Options& o) { return control("start", o); }

rt::Error Systemd::Stop(const Options& o) { return control("stop", o); }

rt::Result<std::string> Systemd::Status(const Options& o) {
  auto u = unit(o);
  if (!u) return rt::Fail(u.error());
  if (!Sys->Exists(u->path)) return "not installed";
  // is-active exits non-zero for any state but active; its output alone decides.
  std::string state = detail::trimSpace(systemctl(*u, {"is-active", u->name}).Output);
  if (state == "active") return "running";
  if (state == "inactive" || state.empty()) return "stopped";
  return state;
}

}  // namespace brelmoth::service
