/*
 * Reads a whole regular file under a byte limit and writes a whole buffer to a descriptor. Both
 * loop because one system call may transfer only part of the data or be interrupted by a signal.
 */
#include "internal/rt/fd.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace brelmoth::rt {

const Error ErrFileTooLarge("file too large");

Result<std::string> ReadRegularFile(const std::string& path, size_t limit, Links links) {
  // O_NONBLOCK keeps the open of a named pipe from waiting for a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (links == Links::kRefuse) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd.Valid()) {
    if (errno == ELOOP && links == Links::kRefuse)
      return Fail(Errorf("{} is a symbolic link", path));
    return Fail(PathError("open", path, errno));
  }
  struct stat st;
  // Checking the open descriptor, not the path, ensures that the file examined is the one read.
  if (::fstat(fd.Get(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("{} is not a regular file", path));
  auto tooLarge = [&] {
    return Error::WithCause(fmt::format("{} is larger than {} bytes", path, limit),
                            ErrFileTooLarge);
  };
  if (static_cast<uint64_t>(st.st_size) > limit) return Fail(tooLarge());
  std::string content;
  content.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  // The file may grow while it is read: the limit bounds the read, not the size seen above.
  while (content.size() <= limit) {
    // Asking for one byte beyond the limit tells a full file from an oversized one. With a limit
    // of 10, a 10-byte file then reads 0 and is returned, while an eleventh byte ends the loop
    // with an error.
    ssize_t n = ::read(fd.Get(), buffer, std::min(sizeof(buffer), limit + 1 - content.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(PathError("read", path, errno));
    if (n == 0) return content;
    content.append(buffer, static_cast<size_t>(n));
  }
  return Fail(tooLarge());
}

Error WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsError(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace brelmoth::rt
