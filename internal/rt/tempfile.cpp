/*
 * Creates files and folders under fresh names by guessing a random part and letting the kernel
 * refuse a name that is taken. Both public functions reject a pattern with a slash, then loop:
 * candidate() builds a full path, open or mkdir tries to claim it, and only EEXIST leads to
 * another guess. No state is shared between calls, so concurrent callers are kept apart by the
 * exclusive creation alone.
 */
#include "internal/rt/tempfile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "internal/rt/crypto.h"

namespace brelmoth::rt {
namespace {

constexpr int kAttempts = 100;

// The system's folder for temporary files: $TMPDIR, else /tmp.
std::string defaultDir() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

Result<std::string> candidate(std::string_view dir, std::string_view pattern) {
  auto random_part = RandomHex(8);
  if (!random_part) return random_part;
  const std::string& random = *random_part;
  std::string name;
  // Only the last star is replaced: "a*b*c" splits into "a*b" and "c", and the earlier star stays
  // in the name.
  size_t star = pattern.rfind('*');
  if (star == std::string_view::npos) {
    name = std::string(pattern) + random;
  } else {
    name = std::string(pattern.substr(0, star)) + random + std::string(pattern.substr(star + 1));
  }
  std::string path(dir.empty() ? defaultDir() : dir);
  // back() needs a non-empty path, which holds because defaultDir() falls back to "/tmp" when
  // TMPDIR is unset or empty.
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
    auto candidate_path = candidate(dir, pattern);
    if (!candidate_path) return Fail(candidate_path.error());
    std::string& path = *candidate_path;
    // O_EXCL fails with EEXIST if the name exists in any form, even as a dangling symbolic link,
    // so success means this call made the file.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return TempFile{UniqueFd(fd), std::move(path)};
    if (errno != EEXIST) return Fail(PathError("open", path, errno));
  }
  return Fail(Errorf("create temporary file in {}: too many attempts", dir));
}

Result<std::string> MkdirTemp(std::string_view dir, std::string_view pattern) {
  if (pattern.find('/') != std::string_view::npos) return Fail(badPattern(pattern));
  for (int i = 0; i < kAttempts; ++i) {
    auto path = candidate(dir, pattern);
    if (!path) return path;
    if (::mkdir(path->c_str(), 0700) == 0) return path;
    if (errno != EEXIST) return Fail(PathError("mkdir", *path, errno));
  }
  return Fail(Errorf("create temporary folder in {}: too many attempts", dir));
}

}  // namespace brelmoth::rt
