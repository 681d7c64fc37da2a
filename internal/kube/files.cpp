/*
 * Reads a small file whole under a size limit, and keeps a bearer token in memory that is reused
 * as long as a stat of its file matches the stamp stored with it.
 */
#include "internal/kube/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/rt/fd.h"
#include "internal/util/strings.h"

namespace brelmoth::kube {

rt::Result<std::string> ReadSmallFile(std::string_view path, size_t limit) {
  std::string p(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return rt::Fail(rt::PathError("open", p, errno));
  rt::UniqueFd guard(fd);
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return rt::Fail(rt::PathError("read", p, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Tested after the append, so the text never grows past `limit` + 8192 bytes, and a file of
    // exactly `limit` bytes passes.
    if (out.size() > limit) return rt::Fail(rt::Errorf("read {}: the file is too large", p));
  }
  return out;
}

rt::Result<std::string> TokenFile::Token() {
  struct stat st {};
  // Taken before the read: a file replaced in between is stored with the older stamp, so the next
  // call reads again.
  bool stat_ok = ::stat(path_.c_str(), &st) == 0;
  std::lock_guard lock(mu_);
  if (have_ && stat_ok && st.st_ino == ino_ && st.st_size == size_ &&
      static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec == mtime_ns_) {
    return token_;
  }
  auto text = ReadSmallFile(path_, 1 << 20);
  if (!text) {
    if (have_) return token_;
    return rt::Fail(rt::Wrap(text.error(), "read the bearer token file"));
  }
  token_ = std::string(util::TrimSpace(*text));
  have_ = true;
  if (stat_ok) {
    ino_ = st.st_ino;
    size_ = st.st_size;
    mtime_ns_ = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  }
  return token_;
}

}  // namespace brelmoth::kube
