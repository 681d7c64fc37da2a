// Making folders with their missing ancestors.
#pragma once

#include <string>

#include "internal/rt/error.h"

namespace brelmoth::rt {

// Makes `path` and every missing ancestor with `mode` (before the umask); folders that exist keep
// their mode. A path that exists as something other than a folder fails with
// "mkdir <path>: not a directory".
Error MkdirAll(const std::string& path, unsigned mode);

// As MkdirAll, but every folder it makes gets exactly `mode`, whatever the umask.
Error MkdirAllExact(const std::string& path, unsigned mode);

}  // namespace brelmoth::rt
