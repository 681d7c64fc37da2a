/*
 * Turns configured path patterns into globs relative to the project directory, then answers for a
 * directory walk which entries to take and which directories to enter. NewSelector passes each
 * pattern through relativePattern and the glob compiler, and turns a failure into a warning, so
 * one bad pattern does not cost the others. Wants decides on a single entry; MayDescend is the
 * looser question, and may say yes to a directory that ends up giving nothing.
 */
#include "internal/archive/selector.h"

#include <fmt/format.h>

#include "internal/util/strings.h"

namespace brelmoth::archive {
namespace {

// Compares whole segments, so "a/../b" is caught while "a..b" and "..." pass.
bool hasDotDotSegment(std::string_view path) {
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string_view seg =
        path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (seg == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

// The pattern relative to the project directory.
rt::Result<std::string> relativePattern(std::string_view pattern, std::string_view projectDir) {
  pattern = util::TrimSpace(pattern);
  if (pattern.empty()) return rt::Fail(rt::Error("empty pattern"));
  std::string rel(pattern);
  if (pattern.starts_with('/')) {
    while (projectDir.ends_with('/')) projectDir.remove_suffix(1);
    // A project directory of "/" is empty once its slashes are trimmed, so every absolute pattern
    // is refused then.
    if (projectDir.empty()) return rt::Fail(ErrPathEscapes);
    // The slash check keeps a sibling out: with "/builds/app", the pattern "/builds/app2/x" shares
    // the prefix but is refused. The index stays in range because a pattern that differs from its
    // own prefix must be longer.
    if (pattern != projectDir &&
        !(pattern.starts_with(projectDir) && pattern[projectDir.size()] == '/')) {
      return rt::Fail(ErrPathEscapes);
    }
    std::string_view rest = pattern.substr(projectDir.size());
    if (rest.starts_with('/')) rest.remove_prefix(1);
    rel = rest.empty() ? "." : std::string(rest);
  }
  if (hasDotDotSegment(rel)) return rt::Fail(ErrPathEscapes);
  return rel;
}

bool isGitPath(std::string_view name) { return name == ".git" || name.starts_with(".git/"); }

}  // namespace

std::pair<Selector, std::vector<std::string>> NewSelector(const std::vector<std::string>& paths,
                                                          const std::vector<std::string>& excludes,
                                                          bool untracked,
                                                          std::string_view projectDir,
                                                          const TrackedSet* tracked) {
  Selector sel;
  std::vector<std::string> warnings;
  auto compileAll = [&](const std::vector<std::string>& patterns, std::string_view kind,
                        std::vector<glob::Pattern>& into) {
    for (const std::string& p : patterns) {
      auto rel = relativePattern(p, projectDir);
      rt::Result<glob::Pattern> compiled =
          rel ? glob::Compile(*rel) : rt::Result<glob::Pattern>(rt::Fail(rel.error()));
      if (!compiled) {
        warnings.push_back(fmt::format("{}: {}: {}", kind, p, compiled.error()));
        continue;
      }
      into.push_back(std::move(*compiled));
    }
  };
  compileAll(paths, "path", sel.include_);
  compileAll(excludes, "exclude", sel.exclude_);
  sel.tracked_ = tracked;
  sel.untracked_ = untracked;
  if (untracked && (tracked == nullptr || !tracked->Available)) {
    warnings.push_back(
        "untracked: the project directory is not a Git repository, no untracked files are added");
    // Wants treats a null tracked set as "nothing is tracked", so leaving this on would take every
    // file outside ".git".
    sel.untracked_ = false;
  }
  return {std::move(sel), std::move(warnings)};
}

bool Selector::Wants(const Entry& entry) const {
  // Exclusions come first, so they beat both an include and the untracked rule.
  for (const glob::Pattern& p : exclude_) {
    if (p.Match(entry.Name)) return false;
  }
  for (const glob::Pattern& p : include_) {
    if (p.MatchOrAncestor(entry.Name)) return true;
  }
  if (untracked_ && !entry.IsDir() && !isGitPath(entry.Name)) {
    return tracked_ == nullptr || !tracked_->IsTracked(entry.Name);
  }
  return false;
}

bool Selector::MayDescend(std::string_view dir) const {
  if (untracked_ && !isGitPath(dir)) return true;
  for (const glob::Pattern& p : include_) {
    if (p.CouldMatchUnder(dir)) return true;
  }
  return false;
}

}  // namespace brelmoth::archive
