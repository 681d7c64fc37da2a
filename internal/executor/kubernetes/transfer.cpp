/*
 * Moves a job's files between the host and the pod as tar streams, without unpacking anything to
 * an intermediate place on the host. The writing methods hand the helper a callback that fills a
 * tar unpacked in the builds directory, so their entry names are relative to it and the parent
 * directories go in first. The reading methods ask the helper for a tar of the project directory
 * and take its entries in stream order, where an entry's content must be read before the next
 * header. Errors are returned as values, and a nonzero one ends the callback at once.
 */
#include "internal/executor/kubernetes/transfer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "internal/archive/names.h"
#include "internal/archive/walk_dir.h"
#include "internal/archive/zip_reader.h"
#include "internal/executor/errors.h"
#include "internal/rt/mkdir.h"
#include "internal/rt/quote.h"
#include "internal/util/strings.h"

namespace brelmoth::executor::kubernetes {
namespace {

constexpr size_t kCopyBuffer = 64 * 1024;

// Copies exactly `size` bytes of `in` into the tar entry; a shorter content is an error, since
// the header has promised the size.
rt::Error copyContent(archive::TarWriter& tar, archive::Reader& in, int64_t size,
                      std::string_view name) {
  std::string buf(kCopyBuffer, '\0');
  while (size > 0) {
    // The request is capped at what is still owed, so a file that grew cannot overrun its entry:
    // 100 KiB is asked for as 64 KiB and then 36 KiB. Short reads are fine, since only the bytes
    // received are subtracted.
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

// The name must already end in a slash; without a time the entry is stamped with the current one.
archive::Entry dirEntry(std::string name, uint32_t mode, std::optional<archive::Time> time) {
  return archive::Entry{.Name = std::move(name),
                        .Mode = archive::kModeDir | mode,
                        .ModTime = time.value_or(std::chrono::system_clock::now())};
}

}  // namespace

bool isMissingPath(const rt::Error& err) {
  if (!err) return false;
  // Exit code 127 is ruled out before the text is looked at, because a shell may word a missing
  // command as "no such file" too.
  if (const kube::ExitError* exit = rt::As<kube::ExitError>(err); exit && exit->Code == 127) {
    return false;  // the shell found no such command
  }
  // Lowercasing makes the match independent of case. A message that also mentions a denied
  // permission does not count as missing, so an access problem is not mistaken for absence.
  const std::string text = util::ToLower(err.Message());
  return text.find("no such file") != std::string::npos &&
         text.find("permission denied") == std::string::npos;
}

std::string relativeTo(std::string_view path, std::string_view base) {
  const std::string p = archive::CleanSlashPath(path);
  // The added slash keeps the match on a segment boundary: with base /builds, /builds/group/app
  // gives group/app, while /builds2/app is not taken as lying inside. A path equal to the base, or
  // outside it, comes back whole.
  const std::string b = archive::CleanSlashPath(base) + "/";
  if (p.starts_with(b)) return p.substr(b.size());
  return p;
}

// Parents come before children: a/b/c yields a/, a/b/ and a/b/c/, each with the given mode, so
// that mode does not depend on what the unpacking side picks for implied directories.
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

std::string PodFiles::projectRel() const { return relativeTo(job_.ProjectDir, job_.BuildsDir); }

rt::Error PodFiles::ImportSources(const rt::Scope& scope) {
  if (rt::Error err = rt::MkdirAllExact(job_.HostSourcesDir, 0755)) return err;
  const std::string project = projectRel();
  return helper_.CopyTarTo(scope, job_.BuildsDir, [&](archive::TarWriter& tar) -> rt::Error {
    if (rt::Error err = writeDirChain(tar, project, 0777)) return err;
    return archive::WalkDir(
        job_.HostSourcesDir, nullptr,
        [&](const archive::Entry& e, const archive::OpenFunc& open) -> rt::Error {
          // Checked per entry, so a cancelled scope stops a large tree between two files.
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
            // The pod resolves links with forward slashes, so a host target such as ..\lib\a is
            // sent as ../lib/a.
            std::replace(h.LinkTarget.begin(), h.LinkTarget.end(), '\\', '/');
            return tar.WriteHeader(h);
          }
          // Devices, sockets and other special entries are left out without an error.
          if (!e.IsRegular() || !open) return {};
          auto in = open();
          if (!in) return in.error();
          // Read and write are opened to everyone while execute bits are kept: 0644 becomes 0666,
          // and 0755 becomes 0777.
          h.Mode = (e.Mode & archive::kModePerm) | 0666;
          h.Size = e.Size;
          if (rt::Error err = tar.WriteHeader(h)) return err;
          return copyContent(tar, **in, e.Size, e.Name);
        },
        archive::Unreadable::kFail);
  });
}

rt::Error PodFiles::WriteFiles(const rt::Scope& scope, std::span<const File> files) {
  // With nothing to write, no helper command is started and the temporary directory is not
  // created.
  if (files.empty()) return {};
  const std::string tmp = relativeTo(job_.TmpDir, job_.BuildsDir);
  const std::string tmp_prefix = archive::CleanSlashPath(job_.TmpDir) + "/";
  return helper_.CopyTarTo(scope, job_.BuildsDir, [&](archive::TarWriter& tar) -> rt::Error {
    const size_t slash = tmp.rfind('/');
    if (slash != std::string::npos) {
      if (rt::Error err = writeDirChain(tar, tmp.substr(0, slash), 0777)) return err;
    }
    if (rt::Error err = tar.WriteHeader(dirEntry(tmp + "/", 0777, std::nullopt))) return err;
    for (const File& f : files) {
      std::string rest = archive::CleanSlashPath(f.Path);
      // A path may be given in full or as a bare name: with /builds/app.tmp as the directory,
      // /builds/app.tmp/env and env both leave env. A remainder that still holds a slash is
      // refused.
      if (rest.starts_with(tmp_prefix)) rest.erase(0, tmp_prefix.size());
      if (rest.empty() || rest == "." || rest.find('/') != std::string::npos) {
        return rt::Error("refusing to write outside the job temporary directory");
      }
      // Zero stands for "not set" and gives an owner-only file; otherwise just the permission bits
      // are kept.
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

rt::Error PodFiles::Extract(const rt::Scope& scope, const std::string& zip_path,
                            const WarnFunc& warn) {
  const std::string project = projectRel();
  // One guard serves the whole extraction rather than one per link, since its verdict also
  // concerns targets that pass through another symlink.
  archive::LinkGuard guard;
  return helper_.CopyTarTo(scope, job_.BuildsDir, [&](archive::TarWriter& tar) -> rt::Error {
    if (rt::Error err = writeDirChain(tar, project, 0777)) return err;
    return archive::ReadZip(
        scope, zip_path, warn,
        [&](const archive::Entry& e, const archive::OpenFunc& open) -> rt::Error {
          archive::Entry h{.Name = project + "/" + e.Name, .ModTime = e.ModTime};
          if (e.IsDir()) {
            h.Name += "/";
            // The owner always keeps full access, so later entries can be created inside: 0555
            // becomes 0755.
            h.Mode = archive::kModeDir | (e.Mode & 0777) | 0700;
            return tar.WriteHeader(h);
          }
          if (e.IsSymlink()) {
            // A rejected link is reported if there is a warning callback and then skipped; the
            // extraction goes on and can still succeed.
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
          // Unlike imported sources, archive files keep their own mode and gain only owner read
          // and write: 0444 becomes 0644.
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
  // Cleaned names of the directories the caller declined to descend into; it grows as headers
  // arrive, so it works only because a directory's header precedes its contents.
  std::vector<std::string> refused;

  rt::Error entry(archive::TarReader& tar, archive::Entry e) {
    std::string_view name = e.Name;
    // Brings names to one form before they are compared: ./src/ becomes src, and the root entry,
    // ./ or a lone dot, ends up dropped.
    if (name.size() > 1 && name.starts_with("./")) name.remove_prefix(2);
    if (name.ends_with('/')) name.remove_suffix(1);
    if (name.empty() || name == ".") return {};
    auto clean = archive::CleanName(name);
    if (!clean) return {};
    for (const std::string& dir : refused) {
      // The slash test keeps siblings apart: refusing node hides node/a but not node2/a. Hidden
      // entries still travel in the stream and are merely passed over, and descend is not asked
      // about directories below a refused one.
      if (clean->starts_with(dir) && clean->size() > dir.size() && (*clean)[dir.size()] == '/') {
        return {};
      }
    }
    e.Name = *clean;
    if (e.IsRegular()) {
      // Nothing is buffered: the reader pulls straight from the shared stream, so a second open
      // within one visit continues where the first stopped.
      archive::OpenFunc open = [&]() -> rt::Result<std::unique_ptr<archive::Reader>> {
        return std::make_unique<TarEntryReader>(tar);
      };
      return visit(e, open);
    }
    if (e.IsSymlink()) return visit(e, {});
    if (e.IsDir()) {
      // Refusal covers only the contents; the directory itself is still visited.
      if (descend && !descend(e.Name)) refused.push_back(e.Name);
      return visit(e, {});
    }
    return {};
  }
};

}  // namespace

rt::Error PodFiles::Walk(const rt::Scope& scope, const DescendFunc& descend,
                         const archive::WalkFunc& visit) {
  PodWalk walk{.descend = descend, .visit = visit};
  rt::Error err = helper_.TarFrom(scope, job_.ProjectDir, {"."}, [&](archive::TarReader& tar) {
    for (;;) {
      auto next = tar.Next();
      if (!next) return next.error();
      // A null entry marks the end of the archive and finishes the walk successfully.
      if (!*next) return rt::Error();
      if (rt::Error err = walk.entry(tar, std::move(**next))) return err;
    }
  });
  // Turns the command's wording into one error value that callers can test for.
  if (isMissingPath(err)) return rt::ErrNotExist;
  return err;
}

rt::Result<std::string> PodFiles::ReadFile(const rt::Scope& scope, std::string_view name,
                                           int64_t limit) {
  auto clean = archive::CleanName(name);
  if (!clean) return rt::Fail(clean.error());
  std::string content;
  bool found = false;
  // Holds a verdict reached inside the callback, which then returns without an error. It is kept
  // apart from the command's own result and checked first, because the content is left unread and
  // the command's error could otherwise hide the real reason.
  rt::Error outcome;
  rt::Error err = helper_.TarFrom(scope, job_.ProjectDir, {*clean}, [&](archive::TarReader& tar) {
    auto next = tar.Next();
    if (!next) return next.error();
    if (!*next) return rt::Error();  // the command's error tells why
    if (!(*next)->IsRegular()) {
      outcome = rt::Error("not a regular file");
      return rt::Error();
    }
    // A file of exactly the limit is accepted. The size is tested before the reservation below, so
    // an oversized file costs no memory.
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
  // Tells an absent entry from an empty file: the latter sets found and returns an empty string.
  if (!found) return rt::Fail(rt::ErrNotExist);
  return content;
}

}  // namespace brelmoth::executor::kubernetes
