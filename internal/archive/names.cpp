/*
 * Decides whether entry names and link targets stay under the root. CleanName and SafeLinkTarget
 * both rely on CleanSlashPath, which keeps a leading ".." in a relative path so that climbsOut can
 * see it. LinkGuard adds memory to that check: it walks a target segment by segment and tests the
 * paths on the way against links already accepted and, when IsLink is set, against the disk.
 */
#include "internal/archive/names.h"

#include <vector>

#include "internal/archive/entry.h"

namespace brelmoth::archive {
namespace {

// Empty segments are passed to f too: "a//b/" gives "a", "", "b", "". The <= in the loop yields
// the one after a final slash, and a single empty segment for an empty path.
template <typename F>
void forEachSegment(std::string_view path, F&& f) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    f(path.substr(start, slash - start));
    start = slash + 1;
  }
}

bool hasDotDotSegment(std::string_view path) {
  bool found = false;
  forEachSegment(path, [&](std::string_view seg) { found = found || seg == ".."; });
  return found;
}

bool climbsOut(std::string_view cleaned) { return cleaned == ".." || cleaned.starts_with("../"); }

// path.Dir by "/" rules: "a/b" gives "a", "b" gives ".".
std::string_view dirOf(std::string_view name) {
  size_t slash = name.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return name.substr(0, slash);
}

std::string joinSegments(const std::vector<std::string_view>& segments) {
  std::string out;
  for (std::string_view s : segments) {
    if (!out.empty()) out.push_back('/');
    out.append(s);
  }
  return out;
}

}  // namespace

std::string CleanSlashPath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> out;
  size_t leadingDotDots = 0;  // ".." kept at the front of a relative path
  forEachSegment(path, [&](std::string_view seg) {
    if (seg.empty() || seg == ".") return;
    if (seg == "..") {
      // Only a real segment may be removed, not a kept "..": "../../a/.." drops a and stays
      // "../..". At the top of a rooted path ".." vanishes.
      if (out.size() > leadingDotDots) {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(seg);
        ++leadingDotDots;
      }
      return;
    }
    out.push_back(seg);
  });
  std::string joined = joinSegments(out);
  if (rooted) return "/" + joined;
  return joined.empty() ? "." : joined;
}

rt::Result<std::string> CleanName(std::string_view name) {
  if (name.empty() || name.find('\\') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return rt::Fail(ErrPathEscapes);
  }
  if (name.ends_with('/')) name.remove_suffix(1);
  // Tested before cleaning, which would hide the segment: "a/../b" would come out as "b".
  if (name.starts_with('/') || hasDotDotSegment(name)) return rt::Fail(ErrPathEscapes);
  std::string cleaned = CleanSlashPath(name);
  if (cleaned == "." || cleaned.empty() || climbsOut(cleaned)) return rt::Fail(ErrPathEscapes);
  return cleaned;
}

bool SafeLinkTarget(std::string_view name, std::string_view target) {
  if (target.empty() || target.starts_with('/') || target.find('\\') != std::string_view::npos ||
      target.find('\0') != std::string_view::npos) {
    return false;
  }
  // For a name at the root dirOf gives ".", so l pointing at ".." becomes "./..", cleans to ".."
  // and is refused.
  std::string joined(dirOf(name));
  joined.push_back('/');
  joined.append(target);
  return !climbsOut(CleanSlashPath(joined));
}

bool LinkGuard::isKnownLink(const std::string& path) const {
  return links_.contains(path) || (IsLink && IsLink(path));
}

bool LinkGuard::Allow(std::string_view name, std::string_view target) {
  if (!SafeLinkTarget(name, target)) return false;
  // An earlier link's target leads through this name: making it a link would redirect that
  // earlier link (a -> b/../c, then b -> . makes a climb out of the root).
  if (traversed_.contains(std::string(name))) return false;

  std::vector<std::string_view> at;
  std::string_view dir = dirOf(name);
  if (dir != ".") forEachSegment(dir, [&](std::string_view seg) { at.push_back(seg); });

  std::vector<std::string> visited;
  bool allowed = true;
  // Unlike cleaning, this walk also visits segments that a later ".." takes back: for a pointing
  // at "b/../c" it collects both b and c.
  forEachSegment(target, [&](std::string_view seg) {
    if (!allowed || seg.empty() || seg == ".") return;
    if (seg == "..") {
      if (at.empty()) {
        allowed = false;
      } else {
        at.pop_back();
      }
      return;
    }
    at.push_back(seg);
    std::string path = joinSegments(at);
    if (isKnownLink(path)) allowed = false;
    visited.push_back(std::move(path));
  });
  if (!allowed) return false;

  // Recorded only once the whole target has passed, so a refused link leaves no trace in either
  // set. Paths are compared as plain text, so name has to arrive in cleaned form.
  links_.emplace(name);
  for (std::string& v : visited) traversed_.insert(std::move(v));
  return true;
}

}  // namespace brelmoth::archive
