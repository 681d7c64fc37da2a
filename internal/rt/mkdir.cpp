/*
 * Makes folders from the top down: mkdirAll recurses to the parent before it makes its own level,
 * so a failure above stops everything below. For "a/b/c" with "a" present, it makes "a/b", then
 * "a/b/c".
 */
#include "internal/rt/mkdir.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

namespace brelmoth::rt {
namespace {

// stat follows symbolic links, so a link to a folder counts as one.
bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Error mkdirAll(const std::string& path, unsigned mode, bool exact) {
  if (isDir(path)) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return PathError("mkdir", path, ENOTDIR);
  std::filesystem::path trimmed(path);
  if (!trimmed.has_filename()) trimmed = trimmed.parent_path();  // a trailing "/"
  const std::string parent = trimmed.parent_path().string();
  // A single relative name has an empty parent, which ends the recursion.
  if (!parent.empty() && parent != "/" && parent != path) {
    if (Error err = mkdirAll(parent, mode, exact)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved first, because the stat in isDir may overwrite errno.
    const int code = errno;
    // Someone else may have made it in the meantime.
    if (code == EEXIST && isDir(path)) return {};
    return PathError("mkdir", path, code);
  }
  // mkdir's mode went through the umask.
  if (exact && ::chmod(path.c_str(), mode) != 0) return PathError("chmod", path, errno);
  return {};
}

}  // namespace

Error MkdirAll(const std::string& path, unsigned mode) { return mkdirAll(path, mode, false); }

Error MkdirAllExact(const std::string& path, unsigned mode) { return mkdirAll(path, mode, true); }

}  // namespace brelmoth::rt
