/*
 * Stores a job log in a temporary file and tracks its length and running CRC-32 beside it. A write
 * is checked against the closed and limit flags, cut to the room left when there is a limit, then
 * appended at the stored length, which moves only once the whole piece is written; reads take
 * ranges below that length. One mutex covers these steps, so append and closeLocked expect their
 * caller to hold it. Closing deletes the file but leaves the counters readable.
 */
#include "internal/trace/buffer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "internal/rt/crypto.h"
#include "internal/rt/tempfile.h"

namespace brelmoth::trace {

const rt::Error ErrBufferClosed("trace buffer closed");

std::string LimitNotice(int64_t limit) {
  return fmt::format(
      "\n\x1b[31;1mJob's log exceeded limit of {} bytes.\n"
      "Job execution will continue but no more output will be collected.\x1b[0;m\n",
      limit);
}

rt::Result<std::unique_ptr<Buffer>> NewBuffer(std::string_view dir, int64_t limit) {
  auto file = rt::CreateTemp(dir, "brelmoth-trace-*.log");
  if (!file) return rt::Fail(rt::Wrap(file.error(), "create trace buffer"));
  if (::fchmod(file->fd.Get(), 0600) != 0) {
    // errno is saved first because closing the descriptor and unlinking can overwrite it.
    const int code = errno;
    file->fd.Reset();
    ::unlink(file->path.c_str());
    return rt::Fail(rt::PathError("chmod", file->path, code));
  }
  return std::unique_ptr<Buffer>(new Buffer(std::move(file->fd), std::move(file->path), limit));
}

Buffer::Buffer(rt::UniqueFd fd, std::string path, int64_t limit)
    : fd_(std::move(fd)),
      path_(std::move(path)),
      limit_(limit),
      notice_(limit > 0 ? LimitNotice(limit) : std::string()) {}

Buffer::~Buffer() {
  std::lock_guard lock(mu_);
  (void)closeLocked();
}

rt::Error Buffer::append(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // Writing at an explicit offset lets an interrupted or short write resume at size_ + done
    // without a shared file position.
    const ssize_t n = ::pwrite(fd_.Get(), bytes.data() + done, bytes.size() - done,
                               static_cast<off_t>(size_ + static_cast<int64_t>(done)));
    if (n < 0) {
      if (errno == EINTR) continue;
      // size_ and crc_ stay as they were: whatever reached the file past size_ is overwritten
      // by the next append and never read.
      return rt::Wrap(rt::OsError(errno), "write trace buffer");
    }
    done += static_cast<size_t>(n);
  }
  size_ += static_cast<int64_t>(bytes.size());
  crc_ = rt::Crc32(crc_, bytes);
  return {};
}

rt::Error Buffer::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (closed_) return ErrBufferClosed;
  // Nothing to store must not count as reaching the limit: an empty write would otherwise cut
  // the log when the limit is smaller than the notice.
  if (limit_hit_ || bytes.empty()) return {};

  bool reached = false;
  if (limit_ > 0) {
    // With limit 1000, a 119-byte notice and 800 bytes stored, room is 81: a 200-byte write keeps
    // its first 81 bytes, and the notice fills the log to exactly 1000.
    const int64_t room = limit_ - static_cast<int64_t>(notice_.size()) - size_;
    // Filling the room exactly does not count as reaching the limit; the next non-empty write
    // finds room 0, stores nothing of its own and brings the notice.
    if (room < static_cast<int64_t>(bytes.size())) {
      bytes = bytes.substr(0, static_cast<size_t>(std::max<int64_t>(room, 0)));
      reached = true;
    }
  }
  if (rt::Error err = append(bytes)) return err;
  if (reached) {
    limit_hit_ = true;
    // The notice is cut, never the limit exceeded, when the limit is smaller than the notice.
    const int64_t fits = std::max<int64_t>(limit_ - size_, 0);
    std::string_view notice = notice_;
    if (static_cast<int64_t>(notice.size()) > fits) notice = notice.substr(0, fits);
    if (rt::Error err = append(notice)) return err;
  }
  return {};
}

int64_t Buffer::Size() const {
  std::lock_guard lock(mu_);
  return size_;
}

LogChecksum Buffer::Checksum() const {
  std::lock_guard lock(mu_);
  return {fmt::format("crc32:{:08x}", crc_), size_};
}

rt::Result<std::string> Buffer::ReadRange(int64_t start, int64_t end) const {
  std::lock_guard lock(mu_);
  if (closed_) return rt::Fail(ErrBufferClosed);
  if (start < 0 || end > size_ || end < start) {
    return rt::Fail(rt::Errorf("trace range {}-{} outside 0-{}", start, end, size_));
  }
  std::string out(static_cast<size_t>(end - start), '\0');
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd_.Get(), out.data() + done, out.size() - done,
                              static_cast<off_t>(start + static_cast<int64_t>(done)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return rt::Fail(rt::PathError("read", path_, errno));
    }
    // If the file were shorter than size_, pread would keep returning 0 and the loop would spin
    // without this exit.
    if (n == 0) return rt::Fail(rt::Errorf("read {}: unexpected end of file", path_));
    done += static_cast<size_t>(n);
  }
  return out;
}

rt::Error Buffer::Close() {
  std::lock_guard lock(mu_);
  return closeLocked();
}

rt::Error Buffer::closeLocked() {
  if (closed_) return {};
  // Set before the system calls, so a failed close or unlink is not tried again.
  closed_ = true;
  rt::Error close_err;
  // Release gives up ownership, so fd_ does not close the number a second time. Linux frees the
  // descriptor even when close reports EINTR, so that is no failure.
  if (::close(fd_.Release()) != 0 && errno != EINTR) {
    close_err = rt::PathError("close", path_, errno);
  }
  if (::unlink(path_.c_str()) != 0 && !close_err) return rt::PathError("remove", path_, errno);
  return close_err;
}

}  // namespace brelmoth::trace
