#include "internal/archive/dir_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/archive/host_fs.h"
#include "internal/rt/fd.h"
#include "internal/rt/quote.h"

namespace brelmoth::archive {

const rt::Error ErrParentIsSymlink("a parent directory is a symlink");
const rt::Error ErrDirectoryExists("a directory exists at this path");

namespace {

constexpr size_t kFileCopyBuffer = 128 * 1024;

std::vector<std::string_view> splitSlash(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

rt::Error writeAll(int fd, const char* data, size_t size) {
  return rt::WriteAll(fd, std::string_view(data, size));
}

// Removes what is at `base` unless it is a directory.
rt::Error removeNonDir(int parent, const std::string& base, const std::string& hostPath) {
  struct stat st;
  if (::fstatat(parent, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return rt::PathError("lstat", hostPath, errno);
  }
  if (S_ISDIR(st.st_mode)) return ErrDirectoryExists;
  if (::unlinkat(parent, base.c_str(), 0) != 0 && errno != ENOENT) {
    return rt::PathError("remove", hostPath, errno);
  }
  return {};
}

}  // namespace

void DirSink::warn(const std::string& text) const {
  if (Warn) Warn(text);
}

std::string DirSink::hostPath(std::string_view name) const {
  std::string path = Root;
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

rt::Error DirSink::openRoot() {
  if (root_.Valid()) return {};
  int fd = ::open(Root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return rt::PathError("open", Root, errno);
  root_.Reset(fd);
  return {};
}

rt::Result<int> DirSink::ensureParents(std::string_view name) {
  std::vector<std::string_view> dirs = splitSlash(name);
  dirs.pop_back();  // the entry itself

  size_t keep = 0;
  while (keep < chain_.size() && keep < dirs.size() && chain_[keep].name == dirs[keep]) ++keep;
  chain_.resize(keep);
  if (!chain_.empty() && !chain_.back().fd.Valid()) {
    if (rt::Error err = reopenChain()) {
      chain_.clear();
      return rt::Fail(err);
    }
  }

  std::string walked;
  for (size_t i = 0; i < keep; ++i) walked.append(dirs[i]).push_back('/');
  for (size_t i = keep; i < dirs.size(); ++i) {
    const int parent = chain_.empty() ? root_.Get() : chain_.back().fd.Get();
    const std::string seg(dirs[i]);
    walked.append(seg);
    const std::string path = hostPath(walked);
    walked.push_back('/');

    struct stat st;
    bool exists = ::fstatat(parent, seg.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) return rt::Fail(rt::PathError("lstat", path, errno));
    if (exists && isLink(st)) return rt::Fail(ErrParentIsSymlink);
    if (exists && !S_ISDIR(st.st_mode)) {
      if (::unlinkat(parent, seg.c_str(), 0) != 0) {
        return rt::Fail(rt::PathError("remove", path, errno));
      }
      exists = false;
    }
    if (!exists && ::mkdirat(parent, seg.c_str(), 0755) != 0 && errno != EEXIST) {
      return rt::Fail(rt::PathError("mkdir", path, errno));
    }
    int fd = ::openat(parent, seg.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ELOOP) return rt::Fail(ErrParentIsSymlink);
      return rt::Fail(rt::PathError("open", path, errno));
    }
    chain_.push_back(OpenDir{seg, rt::UniqueFd(fd)});
    closeShallowest();
  }
  return chain_.empty() ? root_.Get() : chain_.back().fd.Get();
}

rt::Error DirSink::reopenChain() {
  const size_t first_kept = chain_.size() > kMaxOpenDirs ? chain_.size() - kMaxOpenDirs : 0;
  rt::UniqueFd passing;  // a directory on the way that keeps no descriptor
  int parent = root_.Get();
  std::string walked;
  for (size_t i = 0; i < chain_.size(); ++i) {
    walked.append(chain_[i].name);
    int fd =
        ::openat(parent, chain_[i].name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ELOOP) return ErrParentIsSymlink;
      return rt::PathError("open", hostPath(walked), errno);
    }
    walked.push_back('/');
    if (i >= first_kept) {
      chain_[i].fd.Reset(fd);
      passing.Reset();
    } else {
      passing.Reset(fd);
    }
    parent = fd;
  }
  return {};
}

void DirSink::closeShallowest() {
  if (chain_.size() > kMaxOpenDirs) chain_[chain_.size() - kMaxOpenDirs - 1].fd.Reset();
}

rt::Error DirSink::Put(const Entry& entry, const OpenFunc& open) {
  if (scope_.Done()) return scope_.Err();
  auto cleaned = CleanName(entry.Name);
  if (!cleaned) {
    warn(fmt::format("skipping {}: {}", rt::Quote(entry.Name), cleaned.error()));
    return {};
  }
  const std::string& name = *cleaned;
  if (!entry.IsDir() && !entry.IsSymlink() && !entry.IsRegular()) return {};

  if (rt::Error err = openRoot()) return err;
  auto parent = ensureParents(name);
  if (!parent) {
    warn(fmt::format("skipping {}: {}", rt::Quote(name), parent.error()));
    return {};
  }
  size_t slash = name.rfind('/');
  std::string_view base =
      slash == std::string::npos ? name : std::string_view(name).substr(slash + 1);

  if (entry.IsDir()) return putDir(*parent, base, name, entry);
  if (entry.IsSymlink()) return putLink(*parent, base, name, entry);
  return putFile(*parent, base, name, entry, open);
}

rt::Error DirSink::putDir(int parent, std::string_view base, const std::string& name,
                          const Entry& entry) {
  const std::string seg(base);
  const std::string path = hostPath(name);
  struct stat st;
  if (::fstatat(parent, seg.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    if (::unlinkat(parent, seg.c_str(), 0) != 0) return rt::PathError("remove", path, errno);
  } else if (errno != ENOENT) {
    return rt::PathError("lstat", path, errno);
  }
  if (::mkdirat(parent, seg.c_str(), (entry.Mode & kModePerm) | 0700) != 0) {
    return rt::PathError("mkdir", path, errno);
  }
  return {};
}

rt::Error DirSink::putLink(int parent, std::string_view base, const std::string& name,
                           const Entry& entry) {
  if (!link_test_set_) {
    link_test_set_ = true;
    const int root = root_.Get();
    links_.IsLink = [root](std::string_view path) {
      struct stat st;
      return ::fstatat(root, std::string(path).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
             isLink(st);
    };
  }
  const std::string& target = entry.LinkTarget;
  if (target.find(':') != std::string::npos || !links_.Allow(name, target)) {
    warn(fmt::format(
        "skipping symlink {}: target {} points outside the project directory or through another "
        "symlink",
        rt::Quote(name), rt::Quote(target)));
    return {};
  }
  const std::string seg(base);
  const std::string path = hostPath(name);
  if (rt::Error err = removeNonDir(parent, seg, path)) {
    warn(fmt::format("skipping symlink {}: {}", rt::Quote(name), err));
    return {};
  }
  if (::symlinkat(target.c_str(), parent, seg.c_str()) != 0) {
    rt::Error err = rt::PathError("symlink", path, errno);
    warn(fmt::format(
        "skipping symlink {}: {} (creating symlinks needs Developer Mode or the \"Create symbolic "
        "links\" right)",
        rt::Quote(name), err));
  }
  return {};
}

rt::Error DirSink::putFile(int parent, std::string_view base, const std::string& name,
                           const Entry& entry, const OpenFunc& open) {
  const std::string seg(base);
  const std::string path = hostPath(name);
  if (rt::Error err = removeNonDir(parent, seg, path)) {
    warn(fmt::format("skipping {}: {}", rt::Quote(name), err));
    return {};
  }
  if (!open) return rt::Errorf("{}: no content", name);
  auto content = open();
  if (!content) return content.error();

  int fd = ::openat(parent, seg.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    (entry.Mode & kModePerm) | 0600);
  if (fd < 0) return rt::PathError("open", path, errno);
  rt::UniqueFd file(fd);

  if (!copy_buffer_) copy_buffer_.reset(new char[kFileCopyBuffer]);
  char* buf = copy_buffer_.get();
  for (;;) {
    if (scope_.Done()) return rt::Wrapf(scope_.Err(), "{}", name);
    auto n = (*content)->Read(std::span<char>(buf, kFileCopyBuffer));
    if (!n) return rt::Wrapf(n.error(), "{}", name);
    if (*n == 0) break;
    if (rt::Error err = writeAll(file.Get(), buf, *n)) {
      return rt::Wrapf(rt::PathError("write", path, rt::ErrnoOf(err)), "{}", name);
    }
  }
  if (entry.ModTime) {
    auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(entry.ModTime->time_since_epoch())
            .count();
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = ns / 1000000000;
    times[0].tv_nsec = times[1].tv_nsec = ns % 1000000000;
    if (times[0].tv_nsec < 0) {
      times[0].tv_nsec += 1000000000;
      times[1].tv_nsec += 1000000000;
      --times[0].tv_sec;
      --times[1].tv_sec;
    }
    (void)::futimens(file.Get(), times);  // best effort: the content matters, the time less
  }
  if (::close(file.Release()) != 0) return rt::PathError("close", path, errno);
  return {};
}

}  // namespace brelmoth::archive
