#include "internal/rt/fd_writer.h"

#include <unistd.h>

#include <cerrno>

namespace brelmoth::rt {

Error FdWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wrap(OsError(errno), "write");
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace brelmoth::rt
