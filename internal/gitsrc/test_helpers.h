// Shared by this module's tests only.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/rt/tempfile.h"

namespace brelmoth::gitsrc::testhelp {

// A fresh folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    auto dir = rt::MkdirTemp(::testing::TempDir(), "gitsrc-test-");
    EXPECT_TRUE(dir.has_value());
    path_ = dir.value_or("");
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool pathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// An executable shell script at dir/name with `body` after the #! line; returns its path.
inline std::string writeScript(const std::string& dir, const std::string& name,
                               const std::string& body) {
  std::string path = dir + "/" + name;
  writeFile(path, "#!/bin/sh\n" + body, 0755);
  return path;
}

}  // namespace brelmoth::gitsrc::testhelp
