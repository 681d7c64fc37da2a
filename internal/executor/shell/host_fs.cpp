/*
 * Handles host paths in two ways, as text and as folders on disk. The lexical side splits a path
 * into names, resolves "." and ".." and joins or compares the rest without touching the file
 * system, so links play no part. The removal side tries a plain unlink first, and only then opens
 * the entry as a folder, empties it through its descriptor and removes it. Entries that vanish
 * meanwhile count as removed; the first other error stops the work with the rest still in place.
 */
#include "internal/executor/shell/host_fs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/rt/fd.h"
#include "internal/rt/mkdir.h"

namespace brelmoth::executor::shell {
namespace {

// Empty names are skipped, so "/a//b/" gives "a" and "b". The views point into `path`, which must
// outlive them.
std::vector<std::string_view> splitNames(std::string_view path) {
  std::vector<std::string_view> names;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) names.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return names;
}

// Removes everything inside the open folder `dir` (shown as `path` in errors).
rt::Error removeContents(int dir, const std::string& path) {
  // Names first, removal after: the listing stays consistent while entries go.
  std::vector<std::string> names;
  {
    // closedir closes the descriptor its stream was made from, so the stream gets a duplicate and
    // `dir` stays open for the removals below.
    int listed = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (listed < 0) return rt::PathError("open", path, errno);
    DIR* stream = ::fdopendir(listed);
    if (stream == nullptr) {
      int code = errno;
      ::close(listed);
      return rt::PathError("open", path, code);
    }
    errno = 0;
    while (const dirent* entry = ::readdir(stream)) {
      std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
      // readdir returns null both at the end and on failure; only an errno cleared before each
      // call tells them apart.
      errno = 0;
    }
    int code = errno;
    ::closedir(stream);
    if (code != 0) return rt::PathError("readdirent", path, code);
  }
  for (const std::string& name : names) {
    std::string child = path + "/" + name;
    if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    // These two codes are how unlink refuses a folder, so only they lead on to the folder path.
    if (errno != EISDIR && errno != EPERM) return rt::PathError("unlinkat", child, errno);
    // O_NOFOLLOW and O_DIRECTORY make the open fail if the name has become a link or a file since
    // the unlink, so the removal never leaves the tree.
    rt::UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.Valid()) {
      if (errno == ENOENT) continue;
      return rt::PathError("open", child, errno);
    }
    if (rt::Error err = removeContents(sub.Get(), child)) return err;
    sub.Reset();
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return rt::PathError("unlinkat", child, errno);
    }
  }
  return {};
}

}  // namespace

std::string cleanPath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> kept;
  for (std::string_view name : splitNames(path)) {
    if (name == ".") continue;
    if (name == "..") {
      // "a/../../b" becomes "../b": the first ".." takes "a" away, the second has nothing to
      // remove and stays. "/../b" becomes "/b".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(name);  // a relative path may climb; a rooted one stops at the root
      }
      continue;
    }
    kept.push_back(name);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

std::string parentDir(std::string_view path) {
  std::string clean = cleanPath(path);
  size_t slash = clean.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

bool within(std::string_view base, std::string_view target) {
  // Kept in named strings because the name lists below are views into them.
  std::string clean_base = cleanPath(base);
  std::string clean_target = cleanPath(target);
  if (clean_base.starts_with('/') != clean_target.starts_with('/')) return false;
  std::vector<std::string_view> base_names = splitNames(clean_base);
  std::vector<std::string_view> target_names = splitNames(clean_target);
  // A cleaned "." stands for no names at all, so base "." holds "a" but not "../a".
  if (base_names.size() == 1 && base_names[0] == ".") base_names.clear();
  if (target_names.size() == 1 && target_names[0] == ".") target_names.clear();
  if (target_names.size() < base_names.size()) return false;
  for (size_t i = 0; i < base_names.size(); ++i) {
    // Whole names are compared, so "/a/bc" is not within "/a/b" although the text begins the same.
    if (base_names[i] != target_names[i]) return false;
  }
  // What remains is the relative path; in a cleaned path ".." can only lead it.
  return target_names.size() == base_names.size() || target_names[base_names.size()] != "..";
}

rt::Error mkdirAll(const std::string& path, unsigned mode) { return rt::MkdirAll(path, mode); }

rt::Error removeAll(const std::string& path) {
  // An empty path removes nothing and is no error.
  if (path.empty()) return {};
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return rt::PathError("unlinkat", path, errno);
  rt::UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.Valid()) {
    if (errno == ENOENT) return {};
    return rt::PathError("open", path, errno);
  }
  if (rt::Error err = removeContents(dir.Get(), path)) return err;
  // Closes the emptied folder before it is removed by path.
  dir.Reset();
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return rt::PathError("unlinkat", path, errno);
  return {};
}

}  // namespace brelmoth::executor::shell
