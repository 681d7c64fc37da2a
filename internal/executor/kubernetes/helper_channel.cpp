#include "internal/executor/kubernetes/helper_channel.h"

#include <fmt/format.h>

#include "internal/executor/kubernetes/sync_pipe.h"
#include "internal/executor/tail_writer.h"
#include "internal/rt/task_group.h"
#include "internal/util/strings.h"

namespace brelmoth::executor::kubernetes {
namespace {

// How much of a failed command's standard error its error keeps: the end.
constexpr size_t kStderrTail = 16 * 1024;

// Reads and throws away what is left of `in`, so that the command writing it can finish.
void drain(rt::Reader& in) {
  char buf[16 * 1024];
  for (;;) {
    auto n = in.Read(buf, sizeof buf);
    if (!n || *n == 0) return;
  }
}

// Shell lines that end the script when `path` cannot be reached, saying why in the words
// isMissingPath looks for. `[ -e ]` is false both for a missing path and for one below a
// directory that may not be searched; the nearest ancestor that exists tells the two apart. A
// relative path needs no ancestor beyond the working directory, which the script is in.
std::string mustReach(std::string_view path) {
  const std::string quoted = quoteSh(path);
  std::string nearest;
  for (size_t slash = path.rfind('/'); slash != std::string_view::npos;
       slash = slash == 0 ? std::string_view::npos : path.rfind('/', slash - 1)) {
    const std::string above = quoteSh(slash == 0 ? "/" : path.substr(0, slash));
    nearest +=
        (nearest.empty() ? "if [ -e " : "elif [ -e ") + above + " ]; then up=" + above + "; ";
  }
  if (!nearest.empty()) nearest += "fi; ";
  return "[ -e " + quoted + " ] || [ -L " + quoted + " ] || { up=; " + nearest +
         "if [ -n \"$up\" ] && [ -d \"$up\" ] && [ ! -x \"$up\" ]; then printf '%s\\n' " + quoted +
         "': Permission denied' >&2; else printf '%s\\n' " + quoted +
         "': No such file or directory' >&2; fi; exit 2; }; ";
}

// Shell lines that end the script when a directory above `name` is a symbolic link, which tar
// would follow out of the directory the name is relative to.
std::string noLinkAbove(std::string_view name) {
  std::string lines;
  for (size_t slash = name.find('/'); slash != std::string_view::npos;
       slash = name.find('/', slash + 1)) {
    const std::string parent = quoteSh(name.substr(0, slash));
    lines +=
        "[ -L " + parent + " ] && { echo " + parent + "': is a symbolic link' >&2; exit 2; }; ";
  }
  return lines;
}

}  // namespace

std::string quoteSh(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string tarOutScript(std::string_view dir, const std::vector<std::string>& names) {
  // Shells and tars word a missing path each their own way (some do not give the reason at
  // all), so the script says it itself, in the words isMissingPath looks for.
  std::string script = mustReach(dir) + "cd " + quoteSh(dir) + " && ";
  for (const std::string& name : names) script += noLinkAbove(name) + mustReach(name);
  // "--": a name that begins with "-" is a file, never an option of tar.
  script += "exec tar -cf - --";
  for (const std::string& name : names) script += " " + quoteSh(name);
  return script;
}

rt::Error HelperChannel::Run(const rt::Scope& scope, std::string script, rt::Reader* in,
                             rt::Writer* out, std::function<void()> stop_in) {
  // A command can complain about every file it meets: only the end of it joins the error.
  TailWriter said(kStderrTail);
  // A failed pod may never end the stream of a command it was running.
  const rt::Scope command = scope.Child();
  rt::Scope::Callback ends_with_pod;
  if (!failure_.Gone().IsSet()) {
    ends_with_pod = failure_.Gone().AsScope().OnDone([command] { command.Cancel(); });
  }
  rt::Error err =
      pod_.client.Exec(command, kube::ExecOptions{.Namespace = pod_.ns,
                                                  .Pod = pod_.name,
                                                  .Container = "helper",
                                                  .Command = {"sh", "-c", std::move(script)},
                                                  .Stdin = in,
                                                  .Stdout = out,
                                                  .Stderr = &said,
                                                  .StopStdin = std::move(stop_in)});
  if (!err) return {};
  std::string text = said.Text();
  if (said.Cut()) {
    // The tail starts with the last whole line it holds.
    const size_t lf = text.find('\n');
    text = "...\n" + (lf == std::string::npos ? text : text.substr(lf + 1));
  }
  text = std::string(util::TrimSpace(text));
  if (text.empty()) return err;
  return rt::Error::WithCause(fmt::format("{}: {}", err.Message(), text), err);
}

rt::Error HelperChannel::CopyTarTo(const rt::Scope& scope, std::string_view dir,
                                   const std::function<rt::Error(archive::TarWriter&)>& fill) {
  SyncPipe pipe;
  rt::Error produced;
  rt::TaskGroup producer;
  producer.Spawn("kube-tar-in", [&] {
    archive::TarWriter tar(pipe.Writer(), archive::Owner{});
    rt::Error err = fill(tar);
    if (!err) err = tar.Finish();
    pipe.CloseWrite(err);
    produced = err;
  });
  const std::string script =
      "umask 0000; mkdir -p " + quoteSh(dir) + " && exec tar -xf - -C " + quoteSh(dir);
  Discard discard;
  const rt::Error finished("transfer finished");
  rt::Error ran = Run(scope, script, &pipe.Reader(), &discard, [&] { pipe.CloseRead(finished); });
  pipe.CloseRead(finished);
  producer.Wait();
  if (rt::Error pod = failure_after_(scope, ran)) return pod;
  // A producer cut off because the command ended says nothing the command's own error does
  // not say better.
  if (produced && !(ran && rt::Is(produced, finished))) return produced;
  return ran;
}

rt::Error HelperChannel::TarFrom(const rt::Scope& scope, std::string_view dir,
                                 const std::vector<std::string>& names,
                                 const std::function<rt::Error(archive::TarReader&)>& consume) {
  const std::string script = tarOutScript(dir, names);
  SyncPipe pipe;
  rt::Error ran;
  rt::TaskGroup command;
  command.Spawn("kube-tar-out", [&] {
    ran = Run(scope, script, nullptr, &pipe.Writer());
    pipe.CloseWrite(ran);
  });
  rt::Error consumed;
  {
    archive::TarReader tar(pipe.Reader());
    consumed = consume(tar);
  }
  drain(pipe.Reader());
  pipe.CloseRead(rt::Error("transfer finished"));
  command.Wait();
  // The stream that `consume` saw end early ended with the command.
  if (rt::Error pod = failure_after_(scope, ran)) return pod;
  return consumed ? consumed : ran;
}

}  // namespace brelmoth::executor::kubernetes
