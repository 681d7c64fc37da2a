/*
 * Passes bytes from writer to reader without a buffer: write publishes a view of its caller's
 * memory and sleeps, and read copies pieces out of it until it is empty, which wakes the writer.
 * Both sides share one condition variable, so each waiter checks its own condition again.
 */
#include "internal/executor/kubernetes/sync_pipe.h"

#include <algorithm>
#include <cstring>

namespace brelmoth::executor::kubernetes {

void SyncPipe::CloseWrite(rt::Error err) {
  std::lock_guard lock(mu_);
  if (write_closed_) return;
  write_closed_ = true;
  write_err_ = std::move(err);
  cv_.notify_all();
}

void SyncPipe::CloseRead(rt::Error err) {
  std::lock_guard lock(mu_);
  if (read_closed_) return;
  read_closed_ = true;
  read_err_ = std::move(err);
  cv_.notify_all();
}

rt::Error SyncPipe::write(std::string_view bytes) {
  std::unique_lock lock(mu_);
  if (read_closed_) return read_err_;
  if (write_closed_) return rt::Error("write on a closed pipe");
  pending_ = bytes;
  cv_.notify_all();
  // A 10-byte write met by 4-byte reads returns after three of them (4, 4 and 2). An empty write
  // returns at once.
  cv_.wait(lock, [&] { return pending_.empty() || read_closed_; });
  if (!pending_.empty()) {
    // The view must not outlive this call, since the caller may free the bytes.
    pending_ = {};
    return read_err_;
  }
  return {};
}

rt::Result<size_t> SyncPipe::read(char* buf, size_t n) {
  if (n == 0) return 0;
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !pending_.empty() || write_closed_ || read_closed_; });
  if (read_closed_) return rt::Fail(read_err_);
  // Bytes still pending go first, even when the write side is closed.
  if (pending_.empty()) {
    if (write_err_) return rt::Fail(write_err_);
    return 0;
  }
  const size_t take = std::min(n, pending_.size());
  std::memcpy(buf, pending_.data(), take);
  pending_.remove_prefix(take);
  if (pending_.empty()) cv_.notify_all();
  return take;
}

}  // namespace brelmoth::executor::kubernetes
