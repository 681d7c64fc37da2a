// The tar channel through the helper container and the file operations built on it.
#include "internal/executor/kubernetes/transfer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "internal/archive/names.h"
#include "internal/archive/walk_dir.h"
#include "internal/archive/zip_reader.h"
#include "internal/executor/errors.h"
#include "internal/executor/kubernetes/kubernetes_executor.h"
#include "internal/executor/kubernetes/sync_pipe.h"
#include "internal/executor/tail_writer.h"
#include "internal/rt/mkdir.h"
#include "internal/rt/quote.h"
#include "internal/rt/task_group.h"
#include "internal/util/strings.h"

namespace brelmoth::executor::kubernetes {
namespace {

constexpr size_t kCopyBuffer = 64 * 1024;
// How much of a failed command's standard error its error keeps: the end.
constexpr size_t kStderrTail = 16 * 1024;
// How long a command killed in the pod gives the pod's status to tell why, and how often it is
// looked at meanwhile.
constexpr rt::Duration kPodSettle = std::chrono::seconds(5);
constexpr rt::Duration kPodSettleStep = std::chrono::milliseconds(500);

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Copies exactly `size` bytes of `in` into the tar entry; a shorter content is an error, since
// the header has promised the size.
rt::Error copyContent(archive::TarWriter& tar, archive::Reader& in, int64_t size,
                      std::string_view name) {
  std::string buf(kCopyBuffer, '\0');
  while (size > 0) {
    auto n = in.Read(std::span<char>(buf.data(), std::min<size_t>(buf.size(), size)));
    if (!n) return n.error();
    if (*n == 0) return rt::Errorf("{} changed size while it was sent", name);
    if (rt::Error err = tar.WriteData(std::string_view(buf.data(), *n))) return err;
    size -= static_cast<int64_t>(*n);
  }
  return {};
}

// The content of the tar entry being read, as an archive::Reader that only serves during a
// walk's call.
class TarEntryReader : public archive::Reader {
 public:
  explicit TarEntryReader(archive::TarReader& tar) : tar_(tar) {}
  rt::Result<size_t> Read(std::span<char> buf) override { return tar_.Read(buf); }

 private:
  archive::TarReader& tar_;
};

// Reads and throws away what is left of `in`, so that the command writing it can finish.
void drain(rt::Reader& in) {
  char buf[16 * 1024];
  for (;;) {
    auto n = in.Read(buf, sizeof buf);
    if (!n || *n == 0) return;
  }
}

archive::Entry dirEntry(std::string name, uint32_t mode, std::optional<archive::Time> time) {
  return archive::Entry{.Name = std::move(name),
                        .Mode = archive::kModeDir | mode,
                        .ModTime = time.value_or(std::chrono::system_clock::now())};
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

bool isMissingPath(const rt::Error& err) {
  if (!err) return false;
  if (const kube::ExitError* exit = rt::As<kube::ExitError>(err); exit && exit->Code == 127) {
    return false;  // the shell found no such command
  }
  const std::string text = lower(err.Message());
  return text.find("no such file") != std::string::npos &&
         text.find("permission denied") == std::string::npos;
}

std::string relativeTo(std::string_view path, std::string_view base) {
  const std::string p = archive::CleanSlashPath(path);
  const std::string b = archive::CleanSlashPath(base) + "/";
  if (p.starts_with(b)) return p.substr(b.size());
  return p;
}

rt::Error writeDirChain(archive::TarWriter& tar, std::string_view path, uint32_t mode) {
  // Each prefix up to a non-empty segment, empty segments included as they stand.
  for (size_t from = 0; from <= path.size();) {
    size_t slash = path.find('/', from);
    if (slash == std::string_view::npos) slash = path.size();
    const bool empty = slash == from;
    from = slash + 1;
    if (empty) continue;
    std::string name(path.substr(0, slash));
    if (rt::Error err = tar.WriteHeader(dirEntry(name + "/", mode, std::nullopt))) return err;
  }
  return {};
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

// --- the channel --------------------------------------------------------------------------

rt::Error Executor::execIn(const rt::Scope& scope, std::string_view container,
                           std::vector<std::string> command, rt::Reader* in, rt::Writer* out,
                           rt::Writer* err, std::function<void()> stop_in) {
  return cs_->Exec(scope, kube::ExecOptions{.Namespace = namespace_,
                                            .Pod = pod_name_,
                                            .Container = std::string(container),
                                            .Command = std::move(command),
                                            .Stdin = in,
                                            .Stdout = out,
                                            .Stderr = err,
                                            .StopStdin = std::move(stop_in)});
}

rt::Error Executor::helperRun(const rt::Scope& scope, std::string script, rt::Reader* in,
                              rt::Writer* out, std::function<void()> stop_in) {
  // A command can complain about every file it meets: only the end of it joins the error.
  TailWriter said(kStderrTail);
  rt::Error err =
      execIn(scope, "helper", {"sh", "-c", std::move(script)}, in, out, &said, std::move(stop_in));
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

rt::Error Executor::copyTarTo(const rt::Scope& scope, std::string_view dir,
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
  rt::Error ran =
      helperRun(scope, script, &pipe.Reader(), &discard, [&] { pipe.CloseRead(finished); });
  pipe.CloseRead(finished);
  producer.Wait();
  if (rt::Error pod = podFailureAfter(scope, ran)) return pod;
  // A producer cut off because the command ended says nothing the command's own error does
  // not say better.
  if (produced && !(ran && rt::Is(produced, finished))) return produced;
  return ran;
}

rt::Error Executor::tarFrom(const rt::Scope& scope, std::string_view dir,
                            const std::vector<std::string>& names,
                            const std::function<rt::Error(archive::TarReader&)>& consume) {
  const std::string script = tarOutScript(dir, names);
  SyncPipe pipe;
  rt::Error ran;
  rt::TaskGroup command;
  command.Spawn("kube-tar-out", [&] {
    ran = helperRun(scope, script, nullptr, &pipe.Writer(), {});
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
  if (rt::Error pod = podFailureAfter(scope, ran)) return pod;
  return consumed ? consumed : ran;
}

rt::Error Executor::podFailureAfter(const rt::Scope& scope, const rt::Error& ran) {
  if (!ran || scope.Done()) return {};
  // A command that was killed (128 + the signal) may end before the pod's status says why;
  // any other failure is judged by one look.
  const kube::ExitError* exit = rt::As<kube::ExitError>(ran);
  const bool killed = exit != nullptr && exit->Code > 128;
  const rt::TimePoint until = rt::Clock::now() + (killed ? kPodSettle : rt::Duration::zero());
  std::optional<rt::TimePoint> lost_since;
  while (!pod_failure_.Gone().IsSet() && !lookAtPod(scope, lost_since, /*services=*/false) &&
         rt::Clock::now() < until) {
    if (rt::Sleep(scope, kPodSettleStep)) break;
  }
  return pod_failure_.Gone().IsSet() ? pod_failure_.Error() : rt::Error();
}

std::string Executor::projectRel() const { return relativeTo(job_.ProjectDir, job_.BuildsDir); }

// --- the file operations ------------------------------------------------------------------

std::string Executor::SourcesDir() const { return job_.HostSourcesDir; }

rt::Error Executor::ImportSources(const rt::Scope& scope) {
  if (rt::Error err = rt::MkdirAll(job_.HostSourcesDir, 0755)) return err;
  const std::string project = projectRel();
  return copyTarTo(scope, job_.BuildsDir, [&](archive::TarWriter& tar) -> rt::Error {
    if (rt::Error err = writeDirChain(tar, project, 0777)) return err;
    return archive::WalkDir(
        job_.HostSourcesDir, nullptr,
        [&](const archive::Entry& e, const archive::OpenFunc& open) -> rt::Error {
          if (rt::Error err = scope.Err()) return err;
          archive::Entry h{.Name = project + "/" + e.Name, .ModTime = e.ModTime};
          if (e.IsDir()) {
            h.Name += "/";
            h.Mode = archive::kModeDir | 0777;
            return tar.WriteHeader(h);
          }
          if (e.IsSymlink()) {
            h.Mode = archive::kModeSymlink | (e.Mode & archive::kModePerm);
            h.LinkTarget = e.LinkTarget;
            std::replace(h.LinkTarget.begin(), h.LinkTarget.end(), '\\', '/');
            return tar.WriteHeader(h);
          }
          if (!e.IsRegular() || !open) return {};
          auto in = open();
          if (!in) return in.error();
          h.Mode = (e.Mode & archive::kModePerm) | 0666;
          h.Size = e.Size;
          if (rt::Error err = tar.WriteHeader(h)) return err;
          return copyContent(tar, **in, e.Size, e.Name);
        });
  });
}

rt::Error Executor::WriteFiles(const rt::Scope& scope, std::span<const File> files) {
  if (files.empty()) return {};
  const std::string tmp = relativeTo(job_.TmpDir, job_.BuildsDir);
  const std::string tmp_prefix = archive::CleanSlashPath(job_.TmpDir) + "/";
  return copyTarTo(scope, job_.BuildsDir, [&](archive::TarWriter& tar) -> rt::Error {
    const size_t slash = tmp.rfind('/');
    if (slash != std::string::npos) {
      if (rt::Error err = writeDirChain(tar, tmp.substr(0, slash), 0777)) return err;
    }
    if (rt::Error err = tar.WriteHeader(dirEntry(tmp + "/", 0777, std::nullopt))) return err;
    for (const File& f : files) {
      std::string rest = archive::CleanSlashPath(f.Path);
      if (rest.starts_with(tmp_prefix)) rest.erase(0, tmp_prefix.size());
      if (rest.empty() || rest == "." || rest.find('/') != std::string::npos) {
        return rt::Error("refusing to write outside the job temporary directory");
      }
      const uint32_t mode = f.Mode == 0 ? 0600 : (f.Mode & 0777);
      if (rt::Error err =
              tar.WriteHeader(archive::Entry{.Name = tmp + "/" + rest,
                                             .Mode = mode,
                                             .ModTime = std::chrono::system_clock::now(),
                                             .Size = static_cast<int64_t>(f.Content.size())})) {
        return err;
      }
      if (rt::Error err = tar.WriteData(f.Content)) return err;
    }
    return {};
  });
}

rt::Error Executor::Extract(const rt::Scope& scope, const std::string& zip_path,
                            const WarnFunc& warn) {
  const std::string project = projectRel();
  archive::LinkGuard guard;
  return copyTarTo(scope, job_.BuildsDir, [&](archive::TarWriter& tar) -> rt::Error {
    if (rt::Error err = writeDirChain(tar, project, 0777)) return err;
    return archive::ReadZip(
        scope, zip_path, warn,
        [&](const archive::Entry& e, const archive::OpenFunc& open) -> rt::Error {
          archive::Entry h{.Name = project + "/" + e.Name, .ModTime = e.ModTime};
          if (e.IsDir()) {
            h.Name += "/";
            h.Mode = archive::kModeDir | (e.Mode & 0777) | 0700;
            return tar.WriteHeader(h);
          }
          if (e.IsSymlink()) {
            if (!guard.Allow(e.Name, e.LinkTarget)) {
              if (warn) {
                warn(fmt::format(
                    "skipping symlink {}: target {} points outside the project directory or "
                    "through another symlink",
                    rt::Quote(e.Name), rt::Quote(e.LinkTarget)));
              }
              return {};
            }
            h.Mode = archive::kModeSymlink | 0777;
            h.LinkTarget = e.LinkTarget;
            return tar.WriteHeader(h);
          }
          if (!e.IsRegular() || !open) return {};
          auto in = open();
          if (!in) return in.error();
          h.Mode = (e.Mode & 0777) | 0600;
          h.Size = e.Size;
          if (rt::Error err = tar.WriteHeader(h)) return err;
          return copyContent(tar, **in, e.Size, e.Name);
        });
  });
}

namespace {

// A walk's handling of one header of the pod's archive.
struct PodWalk {
  const DescendFunc& descend;
  const archive::WalkFunc& visit;
  std::vector<std::string> refused;

  rt::Error entry(archive::TarReader& tar, archive::Entry e) {
    std::string_view name = e.Name;
    if (name.size() > 1 && name.starts_with("./")) name.remove_prefix(2);
    if (name.ends_with('/')) name.remove_suffix(1);
    if (name.empty() || name == ".") return {};
    auto clean = archive::CleanName(name);
    if (!clean) return {};
    for (const std::string& dir : refused) {
      if (clean->starts_with(dir) && clean->size() > dir.size() && (*clean)[dir.size()] == '/') {
        return {};
      }
    }
    e.Name = *clean;
    if (e.IsRegular()) {
      archive::OpenFunc open = [&]() -> rt::Result<std::unique_ptr<archive::Reader>> {
        return std::make_unique<TarEntryReader>(tar);
      };
      return visit(e, open);
    }
    if (e.IsSymlink()) return visit(e, {});
    if (e.IsDir()) {
      if (descend && !descend(e.Name)) refused.push_back(e.Name);
      return visit(e, {});
    }
    return {};
  }
};

}  // namespace

rt::Error Executor::Walk(const rt::Scope& scope, const DescendFunc& descend,
                         const archive::WalkFunc& visit) {
  PodWalk walk{.descend = descend, .visit = visit};
  rt::Error err = tarFrom(scope, job_.ProjectDir, {"."}, [&](archive::TarReader& tar) {
    for (;;) {
      auto next = tar.Next();
      if (!next) return next.error();
      if (!*next) return rt::Error();
      if (rt::Error err = walk.entry(tar, std::move(**next))) return err;
    }
  });
  if (isMissingPath(err)) return rt::ErrNotExist;
  return err;
}

rt::Result<std::string> Executor::ReadFile(const rt::Scope& scope, std::string_view name,
                                           int64_t limit) {
  auto clean = archive::CleanName(name);
  if (!clean) return rt::Fail(clean.error());
  std::string content;
  bool found = false;
  rt::Error outcome;
  rt::Error err = tarFrom(scope, job_.ProjectDir, {*clean}, [&](archive::TarReader& tar) {
    auto next = tar.Next();
    if (!next) return next.error();
    if (!*next) return rt::Error();  // the command's error tells why
    if (!(*next)->IsRegular()) {
      outcome = rt::Error("not a regular file");
      return rt::Error();
    }
    if ((*next)->Size > limit) {
      outcome = ErrFileTooLarge;
      return rt::Error();
    }
    found = true;
    TarEntryReader in(tar);
    content.reserve(static_cast<size_t>((*next)->Size));
    return archive::ReadAll(in, content);
  });
  if (outcome) return rt::Fail(outcome);
  if (isMissingPath(err)) return rt::Fail(rt::ErrNotExist);
  if (err) return rt::Fail(err);
  if (!found) return rt::Fail(rt::ErrNotExist);
  return content;
}

}  // namespace brelmoth::executor::kubernetes
