// WalkDir: the host-shell executor's walk of a project directory.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/archive/entry.h"
#include "internal/rt/error.h"

namespace brelmoth::archive {

// Given a directory's relative "/" name: whether to visit what lies below it.
using DescendFunc = std::function<bool(std::string_view)>;

// Visits every item below `root` (not the root itself) depth first, each directory's entries
// in byte order of their names, a directory before its contents, links never followed.
// Directories and links (with their target) come without an opener; regular files with one
// that opens them by openNoFollow; other types are left out. A directory for which `descend`
// (when given) answers false is visited but not entered. Only a root that cannot be read is an
// error; items below it that cannot be read are skipped. The first error of `visit` stops the
// walk and is returned.
rt::Error WalkDir(const std::string& root, const DescendFunc& descend, const WalkFunc& visit);

}  // namespace brelmoth::archive
