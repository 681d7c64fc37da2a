// Host-side file access shared by WalkDir, DirSink and the host-shell executor: opening a file
// without following a link at its last component, and file modes from host attributes.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include "internal/archive/entry.h"
#include "internal/rt/error.h"
#include "internal/rt/fd.h"

namespace brelmoth::archive {

// Opens `path` for reading without following a link at its last component. A link there
// fails with the path error "open <path>: is a symlink or junction" (ErrSymlinkOrJunction in
// the chain). The descriptor is non-blocking, so a file swapped for a pipe cannot stall a walk.
rt::Result<rt::UniqueFd> openNoFollow(const std::string& path);

// The file mode of attributes read without following links.
FileMode modeOf(const struct stat& st);

// Whether attributes read without following links describe a link.
bool isLink(const struct stat& st);

// A Reader over an open descriptor, which it owns.
class FdReader : public Reader {
 public:
  explicit FdReader(rt::UniqueFd fd, std::string path)
      : fd_(std::move(fd)), path_(std::move(path)) {}
  rt::Result<size_t> Read(std::span<char> buf) override;

 private:
  rt::UniqueFd fd_;
  std::string path_;  // for error texts
};

}  // namespace brelmoth::archive
