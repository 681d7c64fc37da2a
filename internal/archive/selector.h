// Selector: which walked entries one cache or artifact wants.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/archive/entry.h"
#include "internal/glob/glob.h"

namespace brelmoth::archive {

// Immutable after NewSelector; it refers to the tracked set it was given, which must outlive it.
class Selector {
 public:
  Selector() = default;

  // Excluded entries never; entries at or below an included path always; with `untracked`,
  // files (not directories) outside ".git" that git does not track.
  bool Wants(const Entry& entry) const;
  // Whether anything below the directory `dir` could be wanted. Exclusions never stop a descent.
  bool MayDescend(std::string_view dir) const;

 private:
  friend std::pair<Selector, std::vector<std::string>> NewSelector(const std::vector<std::string>&,
                                                                   const std::vector<std::string>&,
                                                                   bool, std::string_view,
                                                                   const TrackedSet*);

  std::vector<glob::Pattern> include_;
  std::vector<glob::Pattern> exclude_;
  bool untracked_ = false;
  const TrackedSet* tracked_ = nullptr;
};

// Compiles the paths and exclusions of one cache or artifact. Patterns may be relative to the
// project directory or absolute below it; a pattern that cannot be made relative or compiled is
// dropped with the warning "path: <pattern>: <error>" or "exclude: ...". Untracked files asked
// for without an available tracked set give a warning and are not taken. The warnings come in
// order, for the job log.
std::pair<Selector, std::vector<std::string>> NewSelector(const std::vector<std::string>& paths,
                                                          const std::vector<std::string>& excludes,
                                                          bool untracked,
                                                          std::string_view projectDir,
                                                          const TrackedSet* tracked);

}  // namespace brelmoth::archive
