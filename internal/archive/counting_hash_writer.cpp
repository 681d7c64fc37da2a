#include "internal/archive/counting_hash_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/archive/collector.h"

namespace brelmoth::archive {

rt::Error CountingHashWriter::Write(std::string_view bytes) {
  if (err_) return err_;
  if (limit_ > 0 && static_cast<uint64_t>(n_) + bytes.size() > static_cast<uint64_t>(limit_)) {
    err_ = ErrArchiveTooLarge;
    return err_;
  }
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err_ = rt::Wrap(rt::OsError(errno), "write archive");
      return err_;
    }
    hash_.Update(bytes.substr(0, static_cast<size_t>(n)));
    n_ += n;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

rt::Error BufferedWriter::Write(std::string_view bytes) {
  if (bytes.empty()) return {};
  while (bytes.size() > size_ - used_) {
    if (used_ == 0) return out_.Write(bytes);
    size_t take = size_ - used_;
    std::memcpy(buf_.get() + used_, bytes.data(), take);
    used_ += take;
    bytes.remove_prefix(take);
    if (rt::Error err = Flush()) return err;
  }
  std::memcpy(buf_.get() + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
  return {};
}

rt::Error BufferedWriter::Flush() {
  if (used_ == 0) return {};
  rt::Error err = out_.Write(std::string_view(buf_.get(), used_));
  used_ = 0;
  return err;
}

}  // namespace brelmoth::archive
