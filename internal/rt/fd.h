// UniqueFd owns one file descriptor and closes it once.
#pragma once

#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>

#include "internal/rt/error.h"

namespace brelmoth::rt {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Writes all of `bytes` to `fd`, continuing after short writes and EINTR. The error is the
// system's (OsError), for the caller to put what it was writing in front of.
Error WriteAll(int fd, std::string_view bytes);

enum class Links { kFollow, kRefuse };

// The whole content of the regular file at `path`, read without ever blocking on the open
// (a named pipe or a device is refused, not waited for) and never more than `limit` bytes.
// Errors: the open's PathError; "%s is a symbolic link" (kRefuse); "%s is not a regular file";
// "%s is larger than %d bytes", which has ErrFileTooLarge in its chain.
Result<std::string> ReadRegularFile(const std::string& path, size_t limit,
                                    Links links = Links::kFollow);
extern const Error ErrFileTooLarge;  // "file too large"

}  // namespace brelmoth::rt
