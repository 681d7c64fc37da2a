/*
 * Feeds a std::istream from a descriptor through a block that underflow refills, and keeps the
 * errno of a failed read.
 */
#include "cmd/brelmoth-code-runner/file_input.h"

#include <unistd.h>

#include <cerrno>

namespace brelmoth::cli {

// The base is built before buffer_ exists, so it starts without a buffer; rdbuf then attaches it
// and clears the badbit that the null buffer set.
FileInput::FileInput(int fd) : std::istream(nullptr), buffer_(fd) { rdbuf(&buffer_); }

FileInput::Buffer::int_type FileInput::Buffer::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  ssize_t n;
  do {
    n = ::read(fd, data, sizeof(data));
  } while (n < 0 && errno == EINTR);
  if (n < 0) error = errno;
  if (n <= 0) return traits_type::eof();
  setg(data, data, data + n);
  return traits_type::to_int_type(*gptr());
}

}  // namespace brelmoth::cli
