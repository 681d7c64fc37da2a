// The sink of every collector: a file, its SHA-256 and byte count, and an optional size limit.
// Internal to the archive module.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/rt/crypto.h"
#include "internal/rt/error.h"
#include "internal/rt/io.h"

namespace brelmoth::archive {

class CountingHashWriter : public rt::Writer {
 public:
  // Writes to `fd` (not owned); `limit` 0 means none.
  CountingHashWriter(int fd, int64_t limit) : fd_(fd), limit_(limit) {}

  // Writes all bytes or sets the sticky error: ErrArchiveTooLarge when they would pass the
  // limit (nothing of them is written), the system error when writing fails.
  rt::Error Write(std::string_view bytes) override;

  // Stops writing to the file for good: later writes fail without touching it.
  void Detach() {
    fd_ = -1;
    if (!err_) err_ = rt::Error("archive closed");
  }

  rt::Error Err() const { return err_; }
  int64_t Count() const { return n_; }
  std::string SumHex() { return hash_.FinishHex(); }

 private:
  int fd_;
  int64_t limit_;
  int64_t n_ = 0;
  rt::Sha256 hash_;
  rt::Error err_;
};

// Gathers small writes into blocks of a fixed size before passing them on; a write at least as
// large as the block goes straight through when nothing is gathered.
class BufferedWriter : public rt::Writer {
 public:
  BufferedWriter(rt::Writer& out, size_t size) : out_(out), buf_(new char[size]), size_(size) {}
  rt::Error Write(std::string_view bytes) override;
  rt::Error Flush();

 private:
  rt::Writer& out_;
  std::unique_ptr<char[]> buf_;
  size_t size_;
  size_t used_ = 0;
};

}  // namespace brelmoth::archive
