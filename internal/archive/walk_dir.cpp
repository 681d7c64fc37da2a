/*
 * Lists a directory, sorts the names and hands each item to a visitor as an Entry. WalkDir lists
 * the root itself, then Walker recurses between two methods: walkContents loops over names, and
 * walkItem examines one item and goes back to walkContents for a directory. A non-empty error from
 * either one unwinds the whole recursion, while an empty one means go on with the next name.
 */
#include "internal/archive/walk_dir.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "internal/archive/host_fs.h"

namespace brelmoth::archive {
namespace {

rt::Result<std::vector<std::string>> readNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return rt::Fail(rt::PathError("open", dir, errno));
  std::vector<std::string> names;
  // A null from readdir means either the end or a failure, and only errno tells them apart, so it
  // is cleared before each call.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  // Saved first, because closedir may overwrite errno.
  int err = errno;
  ::closedir(d);
  if (err != 0) return rt::Fail(rt::PathError("readdir", dir, err));
  std::sort(names.begin(), names.end());
  return names;
}

rt::Result<std::string> readLink(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return rt::Fail(rt::PathError("readlink", path, errno));
    // readlink cuts a long target without an error, so a full buffer may hold only part of it. A
    // 256-byte target fills the first buffer and is read again with 512 bytes.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

class Walker {
 public:
  Walker(const DescendFunc& descend, const WalkFunc& visit, Unreadable unreadable)
      : descend_(descend), visit_(visit), unreadable_(unreadable) {}

  // Walks the contents of `dir`, whose relative name is `rel` ("" for the root).
  rt::Error walkContents(const std::string& dir, const std::string& rel,
                         const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      std::string path = dir + "/" + name;
      std::string childRel = rel.empty() ? name : rel + "/" + name;
      if (rt::Error err = walkItem(path, childRel)) return err;
    }
    return {};
  }

 private:
  rt::Error walkItem(const std::string& path, const std::string& rel) {
    struct stat st;
    // lstat describes a link itself, so a link to a directory never counts as a directory here.
    if (::lstat(path.c_str(), &st) != 0) return cannotRead(rt::PathError("lstat", path, errno));
    Entry entry{.Name = rel,
                .Mode = modeOf(st),
                .ModTime = TimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec),
                .Size = static_cast<int64_t>(st.st_size)};
    if (entry.IsDir()) {
      if (descend_ && !descend_(rel)) return visit_(entry, OpenFunc());
      // The visit comes before the listing: with kSkip, a directory that cannot be listed has
      // still been visited and only its contents are missing.
      if (rt::Error err = visit_(entry, OpenFunc())) return err;
      auto names = readNames(path);
      if (!names) return cannotRead(names.error());
      return walkContents(path, rel, *names);
    }
    if (entry.IsSymlink()) {
      auto target = readLink(path);
      if (!target) return cannotRead(target.error());
      entry.LinkTarget = std::move(*target);
      return visit_(entry, OpenFunc());
    }
    if (!entry.IsRegular()) return {};
    // Captures the path by value, since the opener may be called after this frame is gone. No file
    // is opened until then.
    OpenFunc open = [path]() -> rt::Result<std::unique_ptr<Reader>> {
      auto fd = openNoFollow(path);
      if (!fd) return rt::Fail(fd.error());
      return std::make_unique<FdReader>(std::move(*fd), path);
    };
    return visit_(entry, open);
  }

  rt::Error cannotRead(rt::Error err) const {
    return unreadable_ == Unreadable::kFail ? err : rt::Error();
  }

  const DescendFunc& descend_;
  const WalkFunc& visit_;
  const Unreadable unreadable_;
};

}  // namespace

rt::Error WalkDir(const std::string& root, const DescendFunc& descend, const WalkFunc& visit,
                  Unreadable unreadable) {
  auto names = readNames(root);
  if (!names) return names.error();
  Walker walker(descend, visit, unreadable);
  return walker.walkContents(root, "", *names);
}

}  // namespace brelmoth::archive
