// FileInput: the standard-input stream of a command when it is a file of this process, so that
// a command can tell a console from a pipe and control echo. main passes descriptor 0; tests
// pass one end of a pseudo-terminal. Any other std::istream counts as "not a file".
#pragma once

#include <istream>
#include <streambuf>

namespace brelmoth::cli {

class FileInput : public std::istream {
 public:
  // Reads from `fd`, which stays owned by the caller and must outlive this object.
  explicit FileInput(int fd);
  FileInput(const FileInput&) = delete;
  FileInput& operator=(const FileInput&) = delete;

  int Fd() const { return buffer_.fd; }
  // The errno of the read that failed, 0 when none did. A failed read ends the stream (eof),
  // so callers tell it from the end of the input by this.
  int ReadError() const { return buffer_.error; }

 private:
  struct Buffer : std::streambuf {
    explicit Buffer(int f) : fd(f) {}
    int_type underflow() override;
    int fd;
    int error = 0;
    char data[4096];
  };
  Buffer buffer_;
};

}  // namespace brelmoth::cli
