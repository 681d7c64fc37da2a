// Rules that keep archive contents inside the project directory.
//
// Names crossing this module are relative "/" paths whatever the host. CleanName refuses any
// name that could leave the project directory; SafeLinkTarget and LinkGuard decide which
// symbolic links may be made during one extraction.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "internal/rt/error.h"

namespace brelmoth::archive {

// The lexically cleaned form of an entry name ("./a//b/" gives "a/b"), or ErrPathEscapes for
// an empty name, a backslash or NUL byte, an absolute name, any ".." segment, or a name that
// cleans to nothing.
rt::Result<std::string> CleanName(std::string_view name);

// Whether the link `name` pointing at `target` stays inside the project directory: the target
// is relative, holds no backslash or NUL byte, and joined to the link's directory it does not
// climb above the root (resolving to the root itself is fine).
bool SafeLinkTarget(std::string_view name, std::string_view target);

// The symbolic-link guard of one extraction: a link made through it neither passes through nor
// points at another link, whichever of the two comes first in the archive. Default-constructed
// it is ready for use; one guard serves one extraction on one task.
class LinkGuard {
 public:
  // Optional: whether something already on disk at a "/" path relative to the root is a link.
  std::function<bool(std::string_view)> IsLink;

  // Answers whether the link may be made, and records it when the answer is true (also when
  // making it then fails, so that later links cannot rely on it not being there).
  bool Allow(std::string_view name, std::string_view target);

 private:
  bool isKnownLink(const std::string& path) const;

  std::unordered_set<std::string> links_;
  // Every path that the target of an accepted link passes through or points at: a later link
  // made at one of them would redirect that earlier link.
  std::unordered_set<std::string> traversed_;
};

// Lexical cleaning by "/" rules: repeated separators become one, "." segments go, ".." removes
// the segment before it where there is one. Gives "." for an empty result.
std::string CleanSlashPath(std::string_view path);

}  // namespace brelmoth::archive
