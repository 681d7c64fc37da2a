// Shared helpers of this module's tests: temporary folders and small file operations.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/rt/tempfile.h"

namespace brelmoth::archive::testing {

// A fresh directory for one test, created on construction and removed with all its content on
// destruction.
class TempDir {
 public:
  TempDir() : path_(*rt::MkdirTemp(::testing::TempDir(), "archive-test-*")) {}
  ~TempDir() {
    // The overload taking an error code reports failure there instead of throwing, which a
    // destructor must not do.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

// Creates missing parent directories first and replaces the content of an existing file.
inline void WriteFile(const std::string& path, std::string_view content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Describes a symbolic link itself, not its target. The result includes the file type bits, so 0
// can only mean that lstat failed.
inline mode_t LstatMode(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

// readlink adds no terminating zero, hence the explicit length. A failure, such as a path that is
// not a link, gives an empty string.
inline std::string ReadLinkText(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, n);
}

}  // namespace brelmoth::archive::testing
