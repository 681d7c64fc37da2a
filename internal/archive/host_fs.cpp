/*
 * Opens host files, translates their stat type bits into archive mode bits and reads file content
 * through a descriptor. openNoFollow hands back an owned descriptor, which an FdReader can take
 * over, and failures carry the path with their cause.
 */
#include "internal/archive/host_fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace brelmoth::archive {

rt::Result<rt::UniqueFd> openNoFollow(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) return rt::UniqueFd(fd);
  if (errno == ELOOP) {
    return rt::Fail(rt::Error::WithCause(fmt::format("open {}: {}", path, ErrSymlinkOrJunction),
                                         ErrSymlinkOrJunction));
  }
  return rt::Fail(rt::PathError("open", path, errno));
}

FileMode modeOf(const struct stat& st) {
  FileMode mode = st.st_mode & kModePerm;
  switch (st.st_mode & S_IFMT) {
    case S_IFDIR:
      return mode | kModeDir;
    case S_IFLNK:
      return mode | kModeSymlink;
    case S_IFBLK:
      return mode | kModeDevice;
    case S_IFCHR:
      // Character devices carry both bits, so a test for kModeDevice alone matches block and
      // character devices.
      return mode | kModeDevice | kModeCharDevice;
    case S_IFIFO:
      return mode | kModeNamedPipe;
    case S_IFSOCK:
      return mode | kModeSocket;
    case S_IFREG:
      return mode;
    default:
      return mode | kModeIrregular;
  }
}

bool isLink(const struct stat& st) { return S_ISLNK(st.st_mode); }

rt::Result<size_t> FdReader::Read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd_.Get(), buf.data(), buf.size());
    // Short counts, and zero at end of file, are passed on as they are; only an interrupted read
    // is retried.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return rt::Fail(rt::PathError("read", path_, errno));
  }
}

}  // namespace brelmoth::archive
