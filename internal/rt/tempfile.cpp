#include "internal/rt/tempfile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "internal/rt/crypto.h"

namespace brelmoth::rt {
namespace {

constexpr int kAttempts = 100;

std::string candidate(std::string_view dir, std::string_view pattern) {
  std::string random = RandomHex(8);
  std::string name;
  size_t star = pattern.rfind('*');
  if (star == std::string_view::npos) {
    name = std::string(pattern) + random;
  } else {
    name = std::string(pattern.substr(0, star)) + random + std::string(pattern.substr(star + 1));
  }
  std::string path(dir.empty() ? "." : dir);
  if (path.back() != '/') path.push_back('/');
  return path + name;
}

Error badPattern(std::string_view pattern) {
  return Errorf("pattern contains path separator: {}", pattern);
}

}  // namespace

Result<TempFile> CreateTemp(std::string_view dir, std::string_view pattern) {
  if (pattern.find('/') != std::string_view::npos) return Fail(badPattern(pattern));
  for (int i = 0; i < kAttempts; ++i) {
    std::string path = candidate(dir, pattern);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return TempFile{UniqueFd(fd), std::move(path)};
    if (errno != EEXIST) return Fail(PathError("open", path, errno));
  }
  return Fail(Errorf("create temporary file in {}: too many attempts", dir));
}

Result<std::string> MkdirTemp(std::string_view dir, std::string_view pattern) {
  if (pattern.find('/') != std::string_view::npos) return Fail(badPattern(pattern));
  for (int i = 0; i < kAttempts; ++i) {
    std::string path = candidate(dir, pattern);
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) return Fail(PathError("mkdir", path, errno));
  }
  return Fail(Errorf("create temporary folder in {}: too many attempts", dir));
}

}  // namespace brelmoth::rt
