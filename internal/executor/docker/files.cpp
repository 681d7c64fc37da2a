// File transfer through the files-holder container: tar streams into the builds volume and
// out of it, never held whole in memory or on disk.
#include <fmt/format.h>
#include <sys/stat.h>

#include "internal/archive/names.h"
#include "internal/archive/walk_dir.h"
#include "internal/archive/zip_reader.h"
#include "internal/executor/docker/docker_executor.h"
#include "internal/executor/docker/owner.h"
#include "internal/executor/errors.h"
#include "internal/gitsrc/gitsrc.h"
#include "internal/rt/mkdir.h"
#include "internal/rt/quote.h"

namespace brelmoth::executor::docker {
namespace {

// Sends sources, single files and unzipped archives as tar streams through copyTar, which stamps
// the entries with owner_, and reads files and trees back through CopyFromContainer.
// prepareProjectDir has to run before the other writes if their files are to belong to the step's
// user, since it calls resolveOwner, which sets owner_. Names written into a stream are relative
// to the builds directory, whereas Walk and ReadFile deal in names relative to the project
// directory. Read errors pass through holderReadError, which tells a missing path from a missing
// container.
constexpr int64_t kAccountFileLimit = 4 << 20;  // /etc/passwd and /etc/group of an image
// Links followed from an account file to the file itself: the kernel's limit for one path.
constexpr int kMaxAccountFileLinks = 40;
// Bounds the memory used for one file's content in copyContent, whatever the size of the file.
constexpr size_t kCopyBuffer = 64 * 1024;

const rt::Error ErrOutsideTmpDir("refusing to write outside the job temporary directory");
// Returned by readHolderFile for directories and links, and also when the stream has no entry.
const rt::Error ErrNotRegular("not a regular file");

// "a/b" joined to "c" with one "/"; `b` alone when `a` is "." or empty.
std::string join(std::string_view a, std::string_view b) {
  // An empty or "." prefix is dropped so that entry names do not begin with "/" or "./".
  if (a.empty() || a == ".") return std::string(b);
  return fmt::format("{}/{}", a, b);
}

// Copies exactly `size` bytes of `in` into the tar entry just started.
rt::Error copyContent(archive::Reader& in, archive::TarWriter& tar, int64_t size) {
  // The header with this size is already in the stream, so the body must match it. A file that
  // grew is cut at `size`, and one that shrank is an error, since the entry cannot be completed.
  // For 150000 bytes the reads ask for at most 65536, 65536 and 18928.
  std::string buf(kCopyBuffer, '\0');
  while (size > 0) {
    auto n = in.Read(std::span<char>(buf.data(), std::min<int64_t>(size, buf.size())));
    if (!n) return n.error();
    if (*n == 0) return rt::Error("the file ended before its size");
    if (rt::Error err = tar.WriteData(std::string_view(buf.data(), *n))) return err;
    size -= static_cast<int64_t>(*n);
  }
  return {};
}

// Where the link `link` (an absolute path) with `target` points, cleaned lexically with ".." at
// the root staying there, so that it never leaves the image's root.
std::string linkDestination(std::string_view link, std::string_view target) {
  // A relative target starts from the link's directory: "/etc/passwd" pointing to
  // "../usr/lib/passwd" gives "/etc/../usr/lib/passwd" and then "/usr/lib/passwd". An absolute
  // target replaces the link's path altogether.
  std::string joined(target);
  if (!target.starts_with('/')) {
    joined = fmt::format("{}/{}", link.substr(0, link.rfind('/')), target);
  }
  // The parts are views into joined, which must not change while they are in use.
  std::vector<std::string_view> parts;
  for (size_t from = 0; from <= joined.size();) {
    size_t slash = joined.find('/', from);
    if (slash == std::string::npos) slash = joined.size();
    std::string_view part = std::string_view(joined).substr(from, slash - from);
    from = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // With nothing left to drop, ".." is ignored, so "/etc/passwd" pointing to "../../../x" ends
      // at "/x".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view part : parts) fmt::format_to(std::back_inserter(out), "/{}", part);
  return out.empty() ? "/" : out;
}

// The content of the current entry of a TarReader, for an OpenFunc.
class EntryReader : public archive::Reader {
 public:
  // Borrows the TarReader, so it is usable only until the next call of Next moves on to another
  // entry.
  explicit EntryReader(archive::TarReader& tar) : tar_(tar) {}
  rt::Result<size_t> Read(std::span<char> buf) override { return tar_.Read(buf); }

 private:
  archive::TarReader& tar_;
};

}  // namespace

std::string DockerExecutor::buildsRel(std::string_view path) const {
  std::string cleaned = archive::CleanSlashPath(path);
  // The added "/" makes the match end at a whole component: with "/builds", the path
  // "/builds/group/app" becomes "group/app", but "/builds2/app" is left as it is. The builds
  // directory itself does not match either and comes back as its cleaned full path.
  std::string builds = archive::CleanSlashPath(job_.BuildsDir) + "/";
  if (cleaned.starts_with(builds)) return cleaned.substr(builds.size());
  return cleaned;
}

std::string DockerExecutor::projectRel() const { return buildsRel(job_.ProjectDir); }

rt::Error DockerExecutor::copyTar(
    const rt::Scope& scope, const std::function<rt::Error(archive::TarWriter& tar)>& produce) {
  // The entries carry their owner themselves (owner.h), so the Engine keeps the stream's.
  const engine::CopyToOptions options{.NoOverwriteDirNonDir = true, .CopyUIDGID = false};
  // The stream is unpacked at the builds directory, which is why the producers use names relative
  // to it.
  return cli_->CopyToContainer(scope, helper_id_, job_.BuildsDir, options,
                               [&](rt::Writer& out) -> rt::Error {
                                 archive::TarWriter tar(out, owner_);
                                 // Finish is reached only if the producer succeeded. After an
                                 // error the archive is left without its end, and the error goes
                                 // back through CopyToContainer.
                                 if (rt::Error err = produce(tar)) return err;
                                 return tar.Finish();
                               });
}

rt::Error DockerExecutor::prepareProjectDir(const rt::Scope& scope) {
  // Must come first: copyTar hands owner_ to the TarWriter, so the directories made below would
  // otherwise get the earlier owner.
  if (rt::Error err = resolveOwner(scope)) return err;
  return copyTar(scope, [&](archive::TarWriter& tar) {
    return archive::WriteDirChain(tar, projectRel(), 0755);
  });
}

rt::Error DockerExecutor::resolveOwner(const rt::Scope& scope) {
  // A configured user takes precedence over the one in the image. If neither is set, owner_ keeps
  // its present value and no file is read.
  std::string user = user_;
  if (user.empty() && image_info_.Config.present())
    user = image_info_.Config.value.User.or_else("");
  if (user.empty()) return {};
  std::string files[2];
  const char* paths[2] = {"/etc/passwd", "/etc/group"};
  bool unreadable = false;  // a file is there but cannot be read as one
  for (int i = 0; i < 2; ++i) {
    auto text = readAccountFile(scope, paths[i]);
    if (!text) {
      // An image may have no such file; its text then stays empty and ResolveOwner works with what
      // is left.
      if (rt::Is(text.error(), rt::ErrNotExist)) continue;
      return rt::Wrapf(text.error(), "read {} of the image", paths[i]);
    }
    if (!*text) {
      unreadable = true;
      continue;
    }
    files[i] = std::move(**text);
  }
  auto owner = ResolveOwner(user, files[0], files[1]);
  // Whether the user exists is then the container runtime's to say when a step starts; the
  // unpacked files keep owner 0.
  if (!owner && unreadable) return {};
  if (!owner) return owner.error();
  owner_ = *owner;
  return {};
}

// Has three outcomes: the text, nullopt if something is there that cannot be read as a file, or an
// error. A path missing at the first step is the error ErrNotExist, which the caller treats as an
// absent file. The path must be absolute, as linkDestination builds on it.
rt::Result<std::optional<std::string>> DockerExecutor::readAccountFile(const rt::Scope& scope,
                                                                       std::string path) {
  // Counts from 0 up to and including the limit: one read of the path itself and up to 40 more
  // after links.
  for (int links = 0; links <= kMaxAccountFileLinks; ++links) {
    auto stream = cli_->CopyFromContainer(scope, helper_id_, path);
    if (!stream) {
      rt::Error err = holderReadError(scope, stream.error());
      // After at least one link, a missing path means a dangling link, so the account file exists
      // but is unreadable. That must not look like an absent file.
      if (links > 0 && rt::Is(err, rt::ErrNotExist)) return std::nullopt;  // leads nowhere
      // The Engine follows the links of the path itself to describe it, and fails on a loop.
      const auto* answer = rt::As<engine::EngineError>(err);
      if (answer && answer->Message.find("too many links") != std::string::npos) {
        return std::nullopt;
      }
      return rt::Fail(err);
    }
    archive::TarReader tar(**stream);
    auto entry = tar.Next();
    if (!entry) return rt::Fail(entry.error());
    if (!*entry) return std::nullopt;
    // The Engine returns a link in the last component as a link entry without content, so it is
    // followed here by asking again for its destination.
    if ((*entry)->IsSymlink()) {
      path = linkDestination(path, (*entry)->LinkTarget);
      continue;
    }
    if (!(*entry)->IsRegular()) return std::nullopt;
    // The size is checked in the header because readEntry stops at the limit without an error; a
    // larger file would otherwise be cut short unnoticed.
    if ((*entry)->Size > kAccountFileLimit) return rt::Fail(ErrFileTooLarge);
    auto content = readEntry(tar, kAccountFileLimit);
    if (!content) return rt::Fail(content.error());
    return std::optional<std::string>(std::move(*content));
  }
  return std::nullopt;  // too many links, likely a loop
}

rt::Error DockerExecutor::holderReadError(const rt::Scope& scope, rt::Error err) {
  // A 404 can mean that the path is missing or that the container is, and inspecting the container
  // settles which. Other errors pass through unchanged, with no second request.
  if (!engine::IsNotFound(err)) return err;
  auto holder = cli_->InspectContainer(scope, helper_id_);
  if (holder) return rt::ErrNotExist;
  // With the container itself gone the transfer cannot work at all, so this is reported as a
  // system failure and not as a missing file.
  if (engine::IsNotFound(holder.error())) return WithReason(kSystemFailure, err);
  return rt::Wrap(holder.error(), "inspect the file transfer container");
}

rt::Result<std::string> DockerExecutor::readHolderFile(const rt::Scope& scope,
                                                       const std::string& path, int64_t limit) {
  auto stream = cli_->CopyFromContainer(scope, helper_id_, path);
  if (!stream) return rt::Fail(holderReadError(scope, stream.error()));
  archive::TarReader tar(**stream);
  auto entry = tar.Next();
  if (!entry) return rt::Fail(entry.error());
  // Unlike readAccountFile, this does not follow a link in the last component; ReadFile relies on
  // that to stay inside the project directory.
  if (!*entry || !(*entry)->IsRegular()) return rt::Fail(ErrNotRegular);
  if ((*entry)->Size > limit) return rt::Fail(ErrFileTooLarge);
  return readEntry(tar, limit);
}

rt::Result<std::string> DockerExecutor::readEntry(archive::TarReader& tar, int64_t limit) {
  std::string content;
  std::string buf(kCopyBuffer, '\0');
  // Reads to the end of the entry or to the limit, whichever comes first, and does not report a
  // cut. The callers here compare the entry's size with the limit beforehand; a file of exactly
  // the limit is read whole.
  while (static_cast<int64_t>(content.size()) < limit) {
    // Asking for no more than what remains keeps the result within the limit: with 100000, the
    // requests are for at most 65536 and then 34464 bytes.
    size_t want = std::min<int64_t>(buf.size(), limit - static_cast<int64_t>(content.size()));
    auto n = tar.Read(std::span<char>(buf.data(), want));
    if (!n) return rt::Fail(n.error());
    if (*n == 0) break;
    content.append(buf.data(), *n);
  }
  return content;
}

rt::Error DockerExecutor::ImportSources(const rt::Scope& scope) {
  // Creates the host directory if it is missing, so that the walk below has a directory to start
  // from.
  if (rt::Error err = rt::MkdirAllExact(job_.HostSourcesDir, 0755)) return err;
  const std::string rel = projectRel();
  return copyTar(scope, [&](archive::TarWriter& tar) -> rt::Error {
    if (rt::Error err = archive::WriteDirChain(tar, rel, 0755)) return err;
    // The walk streams each file as it comes to it. With kFail an entry that cannot be read fails
    // the import instead of being left out.
    return archive::WalkDir(
        job_.HostSourcesDir, nullptr,
        [&](const archive::Entry& e, const archive::OpenFunc& open) -> rt::Error {
          archive::Entry out = e;
          // Names from the walk are relative to the sources directory and are moved under the
          // project directory; the closing "/" is how tar names a directory.
          out.Name = join(rel, e.Name) + (e.IsDir() ? "/" : "");
          if (e.IsSymlink()) std::replace(out.LinkTarget.begin(), out.LinkTarget.end(), '\\', '/');
          // Has to come before WriteHeader, as a header that announces content must be followed by
          // that content.
          if (!e.IsDir() && !e.IsSymlink() && !open) return {};  // special files stay behind
          if (rt::Error err = tar.WriteHeader(out)) return err;
          if (!open) return {};
          auto reader = open();
          if (!reader) return reader.error();
          return copyContent(**reader, tar, e.Size);
        },
        archive::Unreadable::kFail);
  });
}

rt::Error DockerExecutor::WriteFiles(const rt::Scope& scope, std::span<const File> files) {
  // Without files no request is sent, so the temporary directory is not created either.
  if (files.empty()) return {};
  const std::string tmp = archive::CleanSlashPath(job_.TmpDir);
  const std::string rel = buildsRel(job_.TmpDir);
  const std::string parent = archive::CleanSlashPath(join(rel, ".."));
  return copyTar(scope, [&](archive::TarWriter& tar) -> rt::Error {
    // The chain covers only the directories above the temporary one, which gets its own header
    // with 0700 below; including it here would give it 0755. For "app.tmp" directly in the builds
    // directory the parent is "." and there is nothing to create.
    if (parent != "." && parent != "..") {
      if (rt::Error err = archive::WriteDirChain(tar, parent, 0755)) return err;
    }
    if (rt::Error err = tar.WriteHeader({.Name = rel + "/", .Mode = archive::kModeDir | 0700})) {
      return err;
    }
    for (const File& file : files) {
      std::string name = archive::CleanSlashPath(file.Path);
      // Accepts a full path in the temporary directory or a bare name: with "/builds/app.tmp",
      // both "/builds/app.tmp/VAR" and "VAR" become "VAR". A slash that remains afterwards means a
      // subdirectory or another place and is refused.
      if (name.starts_with(tmp + "/")) name.erase(0, tmp.size() + 1);
      if (name.empty() || name.find('/') != std::string::npos) return ErrOutsideTmpDir;
      const int64_t size = static_cast<int64_t>(file.Content.size());
      // With 0600 only the entry's owner has access, so a step running as another user than
      // owner_, root aside, cannot read the file.
      if (rt::Error err = tar.WriteHeader({.Name = join(rel, name), .Mode = 0600, .Size = size})) {
        return err;
      }
      if (rt::Error err = tar.WriteData(file.Content)) return err;
    }
    return {};
  });
}

rt::Error DockerExecutor::Extract(const rt::Scope& scope, const std::string& zip_path,
                                  const WarnFunc& warn) {
  const std::string rel = projectRel();
  // Lives outside the callback because it judges a link against the ones seen before, so a single
  // guard must serve the whole archive.
  archive::LinkGuard guard;
  return copyTar(scope, [&](archive::TarWriter& tar) -> rt::Error {
    if (rt::Error err = archive::WriteDirChain(tar, rel, 0755)) return err;
    return archive::ReadZip(
        scope, zip_path, warn,
        [&](const archive::Entry& e, const archive::OpenFunc& open) -> rt::Error {
          // Only the name and time are taken over as they are. The mode is set below for each kind
          // of entry, and the owner comes from the TarWriter.
          archive::Entry out{.Name = join(rel, e.Name), .ModTime = e.ModTime};
          if (e.IsDir()) {
            out.Name += "/";
            // Keeps just the permission bits and adds full access for the owner, who has to be
            // able to create files in the directory: 0555 becomes 0755.
            out.Mode = archive::kModeDir | (e.Mode & archive::kModePerm) | 0700;
            return tar.WriteHeader(out);
          }
          if (e.IsSymlink()) {
            // The guard gets the names as they stand in the zip, relative to the project
            // directory, not the ones with rel in front.
            if (!guard.Allow(e.Name, e.LinkTarget)) {
              if (warn) {
                warn(
                    fmt::format("skipping symlink {}: target {} points outside the project "
                                "directory or through another symlink",
                                rt::Quote(e.Name), rt::Quote(e.LinkTarget)));
              }
              // A refused link is left out and extraction goes on; without a warn callback this
              // happens silently.
              return {};
            }
            out.Mode = archive::kModeSymlink | 0777;
            out.LinkTarget = e.LinkTarget;
            return tar.WriteHeader(out);
          }
          if (!e.IsRegular() || !open) return {};
          auto reader = open();
          if (!reader) return reader.error();
          out.Mode = e.Mode & archive::kModePerm;
          out.Size = e.Size;
          if (rt::Error err = tar.WriteHeader(out)) return err;
          // Must pass the same size as the header above, or the entries that follow would be
          // misplaced in the stream.
          return copyContent(**reader, tar, e.Size);
        });
  });
}

rt::Error DockerExecutor::Walk(const rt::Scope& scope, const DescendFunc& descend,
                               const archive::WalkFunc& visit) {
  auto stream = cli_->CopyFromContainer(scope, helper_id_, job_.ProjectDir);
  if (!stream) return holderReadError(scope, stream.error());
  archive::TarReader tar(**stream);
  // Works because a directory's entry comes before its contents in the stream: once refused, the
  // later entries under it are skipped.
  std::vector<std::string> refused;  // directories not to descend into, each with a "/"
  for (;;) {
    auto next = tar.Next();
    if (!next) return next.error();
    if (!*next) return {};
    archive::Entry entry = std::move(**next);
    // Names begin with the project directory's own name, so "app/src/main.c" becomes "src/main.c".
    // The entry "app/" for the root leaves nothing and is skipped.
    size_t slash = entry.Name.find('/');
    if (slash == std::string::npos) continue;
    std::string_view rest = std::string_view(entry.Name).substr(slash + 1);
    if (rest.ends_with('/')) rest.remove_suffix(1);
    if (rest.empty()) continue;
    auto name = archive::CleanName(rest);
    if (!name) continue;
    // The stored "/" limits the match to the directory's contents: refusing "out" skips "out/a.o"
    // but not "output.txt".
    if (std::any_of(refused.begin(), refused.end(),
                    [&](const std::string& dir) { return name->starts_with(dir); })) {
      continue;
    }
    entry.Name = *name;
    if (entry.IsRegular()) {
      // The opener reads from the shared stream, so the visitor must use it before returning;
      // afterwards Next moves on. A visitor may also leave the content unread.
      archive::OpenFunc open = [&]() -> rt::Result<std::unique_ptr<archive::Reader>> {
        return std::make_unique<EntryReader>(tar);
      };
      if (rt::Error err = visit(entry, open)) return err;
    } else if (entry.IsSymlink() || entry.IsDir()) {
      // A refused directory is still visited itself; only what lies below it is left out. Without
      // a descend callback nothing is refused.
      if (entry.IsDir() && descend && !descend(entry.Name)) refused.push_back(entry.Name + "/");
      if (rt::Error err = visit(entry, nullptr)) return err;
    }
  }
}

rt::Result<std::string> DockerExecutor::ReadFile(const rt::Scope& scope, std::string_view name,
                                                 int64_t limit) {
  auto cleaned = archive::CleanName(name);
  if (!cleaned) return rt::Fail(cleaned.error());
  // The Engine follows links in every component but the last, so each directory on the way
  // must be a real one for the path to stay inside the project directory.
  for (size_t slash = cleaned->find('/'); slash != std::string::npos;
       slash = cleaned->find('/', slash + 1)) {
    auto dir = cli_->CopyFromContainer(scope, helper_id_,
                                       join(job_.ProjectDir, cleaned->substr(0, slash)));
    if (!dir) return rt::Fail(holderReadError(scope, dir.error()));
    archive::TarReader tar(**dir);
    auto entry = tar.Next();
    if (!entry) return rt::Fail(entry.error());
    if (!*entry || !(*entry)->IsDir()) {
      return rt::Fail(rt::Errorf("{}: not a directory", cleaned->substr(0, slash)));
    }
  }
  // The last component is not checked by the loop; readHolderFile refuses it if it is a link or a
  // directory.
  return readHolderFile(scope, join(job_.ProjectDir, *cleaned), limit);
}

archive::TrackedSet DockerExecutor::Tracked(const rt::Scope& scope) {
  // Asks git about the sources directory on the host, so the files-holder container is not
  // involved.
  return gitsrc::ListTracked(scope, job_.GitBinary, job_.HostSourcesDir);
}

}  // namespace brelmoth::executor::docker
