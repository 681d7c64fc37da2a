// ReadZip: the zip reader behind every executor's Extract.
#pragma once

#include <functional>
#include <string>

#include "internal/archive/entry.h"
#include "internal/rt/error.h"
#include "internal/rt/scope.h"

namespace brelmoth::archive {

// Receives one warning text per skipped entry.
using WarnFunc = std::function<void(const std::string&)>;

// "archive entry larger than declared": a zip entry whose content passes its declared size.
extern const rt::Error ErrEntryLargerThanDeclared;

// Visits the entries of the zip file at `path` in central-directory order. Names are taken raw
// and cleaned by CleanName; a refused name or an entry that is neither a directory, a link nor
// a regular file is skipped with a warning (`warn` may be empty). Directories get 0700 added to
// their permissions; a link's target is its content (at most 4096 bytes); a regular entry comes
// with an opener whose reader fails with ErrEntryLargerThanDeclared as soon as the content
// passes the declared size. Modes come from the stored external attributes: a Unix mode from
// Unix creators, MS-DOS attributes from all others. The first error of `visit` is returned; the
// archive is closed on every way out. Failure to open: "open archive: <cause>", the cause in
// lower case ("zip: not a valid zip file" for a damaged archive).
// When `scope` ends, the reading stops before the next entry and every content reader fails
// with its Err(); the scope must outlive the openers handed to `visit`.
rt::Error ReadZip(const rt::Scope& scope, const std::string& path, const WarnFunc& warn,
                  const WalkFunc& visit);

}  // namespace brelmoth::archive
