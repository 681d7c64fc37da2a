/*
 * Hands bytes from a writer thread to a reader thread through a view of the writer's own memory.
 * Write publishes its argument in pending_ and sleeps; Read copies from the view, shrinks it and
 * wakes the writer once it is empty. Closing either end wakes the other.
 */
#include "internal/executor/docker/pipe.h"

#include <algorithm>
#include <cstring>

namespace brelmoth::executor::docker {

const rt::Error ErrClosedPipe("read/write on closed pipe");

rt::Error Pipe::Write(std::string_view bytes) {
  std::unique_lock lock(mu_);
  if (write_closed_) return ErrClosedPipe;
  if (read_closed_) return read_err_;
  if (bytes.empty()) return {};
  pending_ = bytes;
  changed_.notify_all();
  changed_.wait(lock, [&] { return pending_.empty() || read_closed_; });
  // After CloseRead the view may still hold unread bytes. It is dropped because the caller's
  // memory need not outlive this call.
  pending_ = {};
  return read_closed_ ? read_err_ : rt::Error();
}

void Pipe::CloseWrite(rt::Error err) {
  std::lock_guard lock(mu_);
  if (write_closed_) return;
  write_closed_ = true;
  write_err_ = std::move(err);
  changed_.notify_all();
}

rt::Result<size_t> Pipe::Read(std::span<char> buf) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return !pending_.empty() || write_closed_ || read_closed_; });
  if (read_closed_) return rt::Fail(ErrClosedPipe);
  if (pending_.empty()) {
    if (write_err_) return rt::Fail(write_err_);
    return 0;
  }
  size_t n = std::min(buf.size(), pending_.size());
  std::memcpy(buf.data(), pending_.data(), n);
  pending_.remove_prefix(n);
  if (pending_.empty()) changed_.notify_all();
  return n;
}

void Pipe::CloseRead(rt::Error err) {
  std::lock_guard lock(mu_);
  if (read_closed_) return;
  read_closed_ = true;
  // Write returns read_err_ as its failure, so an empty one would look like success.
  read_err_ = err ? std::move(err) : ErrClosedPipe;
  changed_.notify_all();
}

}  // namespace brelmoth::executor::docker
