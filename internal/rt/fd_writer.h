// FdWriter writes to a file descriptor it does not own (standard error, a log file).
//
// Each Write hands its bytes to one write(2) call, so a line written whole by one Write stays
// whole among other writers of an O_APPEND file or a pipe (up to PIPE_BUF). When the system
// takes fewer bytes, the rest follows at once in further calls; EINTR is retried. Write is
// thread-safe: a lock keeps one Write's bytes together within this process.
#pragma once

#include <mutex>
#include <string_view>

#include "internal/rt/error.h"
#include "internal/rt/io.h"

namespace brelmoth::rt {

class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Error Write(std::string_view bytes) override;
  int Fd() const { return fd_; }

 private:
  const int fd_;
  std::mutex mu_;  // one Write at a time
};

}  // namespace brelmoth::rt
