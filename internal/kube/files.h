// Small files the client reads: CA bundles, client certificates and keys, token files
// (internal to module kube).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/rt/error.h"

namespace brelmoth::kube {

// The whole file, refused when larger than `limit` bytes. Errors name the path
// ("open /x: no such file or directory"), never the content.
rt::Result<std::string> ReadSmallFile(std::string_view path, size_t limit);

// A bearer token kept from a file and read again whenever the file's size, modification time
// or inode changes, so that a rotated token is picked up. Thread-safe (guarded by mu_).
class TokenFile {
 public:
  explicit TokenFile(std::string path) : path_(std::move(path)) {}
  // The token with surrounding white space removed. A file that cannot be read after it was
  // read once keeps the last token (a rotation in progress); the first read's failure is
  // returned.
  rt::Result<std::string> Token();

 private:
  const std::string path_;
  std::mutex mu_;
  bool have_ = false;      // guarded by mu_
  std::string token_;      // guarded by mu_
  ino_t ino_ = 0;          // guarded by mu_
  off_t size_ = -1;        // guarded by mu_
  int64_t mtime_ns_ = -1;  // guarded by mu_
};

}  // namespace brelmoth::kube
