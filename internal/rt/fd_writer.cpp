/*
 * Holds the lock until WriteAll has finished, and puts "write" before its error.
 */
#include "internal/rt/fd_writer.h"

#include <unistd.h>

#include <cerrno>

#include "internal/rt/fd.h"

namespace brelmoth::rt {

Error FdWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  return Wrap(WriteAll(fd_, bytes), "write");
}

}  // namespace brelmoth::rt
