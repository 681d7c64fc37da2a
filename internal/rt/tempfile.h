// Unique temporary files and folders whose names end in (or contain, at the last "*") a random
// part, created exclusively: files with mode 0600, folders with mode 0700.
#pragma once

#include <string>
#include <string_view>

#include "internal/rt/error.h"
#include "internal/rt/fd.h"

namespace brelmoth::rt {

struct TempFile {
  UniqueFd fd;       // open for reading and writing, close-on-exec
  std::string path;  // dir joined with the generated name
};

// Creates a new file in `dir` (the system's folder for temporary files, $TMPDIR or /tmp, when
// empty) named by `pattern`: the last "*" is replaced by a random part, or the random part is
// appended when there is no "*".
Result<TempFile> CreateTemp(std::string_view dir, std::string_view pattern);

// Creates a new folder the same way and returns its path.
Result<std::string> MkdirTemp(std::string_view dir, std::string_view pattern);

}  // namespace brelmoth::rt
