// WalkDir: the walk of a host directory, for the host-shell executor's project walk and for the
// container executors' copy of the sources.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/archive/entry.h"
#include "internal/rt/error.h"

namespace brelmoth::archive {

// Given a directory's relative "/" name: whether to visit what lies below it.
using DescendFunc = std::function<bool(std::string_view)>;

// What a walk does with an item below its root that it cannot read: a directory it cannot list,
// an item whose attributes it cannot read, a link whose target it cannot read.
enum class Unreadable {
  kSkip,  // leave the item (a directory: its contents) out and go on
  kFail,  // end the walk with the path error: a copy must not come out incomplete unnoticed
};

// Visits every item below `root` (not the root itself) depth first, each directory's entries
// in byte order of their names, a directory before its contents, links never followed.
// Directories and links (with their target) come without an opener; regular files with one
// that opens them by openNoFollow; other types are left out. A directory for which `descend`
// (when given) answers false is visited but not entered. A root that cannot be read is an
// error; items below it that cannot be read are handled as `unreadable` says. The first error
// of `visit` stops the walk and is returned.
rt::Error WalkDir(const std::string& root, const DescendFunc& descend, const WalkFunc& visit,
                  Unreadable unreadable = Unreadable::kSkip);

}  // namespace brelmoth::archive
