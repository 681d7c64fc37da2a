// Files between the runner host and the job pod. The pod shares no volume with the host, so
// every file travels as a tar stream on the standard input or output of `sh -c` in the pod's
// helper container, which mounts the builds volume; nothing is staged on disk or held whole in
// memory. The executor's file operations (kubernetes.h) are built on these helpers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/archive/tar.h"
#include "internal/rt/error.h"
#include "internal/rt/io.h"

namespace brelmoth::executor::kubernetes {

// The text as one sh word: in single quotes, each quote inside written as '"'"'.
std::string quoteSh(std::string_view text);

// A writer that drops what it is given: for a command whose output nobody reads.
class Discard : public rt::Writer {
 public:
  rt::Error Write(std::string_view) override { return {}; }
};

// Whether a failed command in the pod tells of a missing file or directory. A refused
// permission ("Permission denied"), a missing command ("tar: not found", exit code 127) and a
// missing pod are not a missing path.
bool isMissingPath(const rt::Error& err);

// `path` relative to `base` when it lies below it ("/b/p" under "/b" gives "p"), else `path`
// itself; both are cleaned lexically first.
std::string relativeTo(std::string_view path, std::string_view base);

// The helper's script that writes the tar stream of `names` (relative to `dir`) to its
// standard output. A path that cannot be reached ends it with exit code 2 and a line on
// standard error that ends in "No such file or directory" for a missing path and in
// "Permission denied" for one below a directory that may not be searched.
std::string tarOutScript(std::string_view dir, const std::vector<std::string>& names);

// One directory header per segment of `path` ("a/b" gives "a/" and "a/b/"), each with `mode`
// and the current time.
rt::Error writeDirChain(archive::TarWriter& tar, std::string_view path, uint32_t mode);

}  // namespace brelmoth::executor::kubernetes
