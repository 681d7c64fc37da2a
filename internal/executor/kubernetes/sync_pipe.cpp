#include "internal/executor/kubernetes/sync_pipe.h"

#include <algorithm>
#include <cstring>

namespace brelmoth::executor::kubernetes {

void SyncPipe::CloseWrite(rt::Error err) {
  std::lock_guard lock(mu_);
  if (writeClosed_) return;
  writeClosed_ = true;
  writeErr_ = std::move(err);
  cv_.notify_all();
}

void SyncPipe::CloseRead(rt::Error err) {
  std::lock_guard lock(mu_);
  if (readClosed_) return;
  readClosed_ = true;
  readErr_ = std::move(err);
  cv_.notify_all();
}

rt::Error SyncPipe::write(std::string_view bytes) {
  std::unique_lock lock(mu_);
  if (readClosed_) return readErr_;
  if (writeClosed_) return rt::Error("write on a closed pipe");
  pending_ = bytes;
  cv_.notify_all();
  cv_.wait(lock, [&] { return pending_.empty() || readClosed_; });
  if (!pending_.empty()) {
    pending_ = {};
    return readErr_;
  }
  return {};
}

rt::Result<size_t> SyncPipe::read(char* buf, size_t n) {
  if (n == 0) return 0;
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !pending_.empty() || writeClosed_ || readClosed_; });
  if (readClosed_) return rt::Fail(readErr_);
  if (pending_.empty()) {
    if (writeErr_) return rt::Fail(writeErr_);
    return 0;
  }
  const size_t take = std::min(n, pending_.size());
  std::memcpy(buf, pending_.data(), take);
  pending_.remove_prefix(take);
  if (pending_.empty()) cv_.notify_all();
  return take;
}

}  // namespace brelmoth::executor::kubernetes
