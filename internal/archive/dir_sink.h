// DirSink: writes extracted entries below a host directory (the host-shell executor's Extract).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/archive/entry.h"
#include "internal/archive/names.h"
#include "internal/archive/zip_reader.h"
#include "internal/rt/error.h"
#include "internal/rt/fd.h"
#include "internal/rt/scope.h"

namespace brelmoth::archive {

// "a parent directory is a symlink" and "a directory exists at this path": the reasons of two
// skip warnings.
extern const rt::Error ErrParentIsSymlink;
extern const rt::Error ErrDirectoryExists;

// Writes entries below Root. Problems of single entries (a refused name, a parent that is a
// link, a refused link, a directory in the way) are reported through Warn and the entry is
// skipped; failures to create directories or files or to copy content are returned and stop
// the extraction (what was written stays). Parents are opened one below the other without
// following links, and files are created exclusively, so nothing is written outside Root.
// One sink serves one extraction on one task; it owns the descriptors of the directories it
// has open, at most kMaxOpenDirs of them however deep the entries go (a directory further up is
// opened again, the same way, when an entry needs it). Once `scope` has ended, Put writes
// nothing more and a copy in progress stops; both return the scope's Err().
class DirSink {
 public:
  static constexpr size_t kMaxOpenDirs = 16;

  DirSink(std::string root, WarnFunc warn, rt::Scope scope)
      : Root(std::move(root)), Warn(std::move(warn)), scope_(std::move(scope)) {}
  DirSink(const DirSink&) = delete;
  DirSink& operator=(const DirSink&) = delete;

  const std::string Root;
  const WarnFunc Warn;

  // A WalkFunc: writes one entry.
  rt::Error Put(const Entry& entry, const OpenFunc& open);

 private:
  struct OpenDir {
    std::string name;  // segment
    rt::UniqueFd fd;
  };

  void warn(const std::string& text) const;
  std::string hostPath(std::string_view name) const;
  rt::Error openRoot();
  // The descriptor of the entry's parent directory, made where missing.
  rt::Result<int> ensureParents(std::string_view name);
  // Opens chain_ again from Root down; its deepest kMaxOpenDirs entries keep their descriptors.
  rt::Error reopenChain();
  // Closes the descriptor that a push onto chain_ has put past kMaxOpenDirs.
  void closeShallowest();
  rt::Error putDir(int parent, std::string_view base, const std::string& name, const Entry& entry);
  rt::Error putLink(int parent, std::string_view base, const std::string& name, const Entry& entry);
  rt::Error putFile(int parent, std::string_view base, const std::string& name, const Entry& entry,
                    const OpenFunc& open);

  const rt::Scope scope_;
  rt::UniqueFd root_;
  // The directories from Root down to the last parent used; only the deepest kMaxOpenDirs hold
  // a descriptor (those that do are always the last ones). The sink never removes a directory,
  // so an opened chain stays valid for the whole extraction.
  std::vector<OpenDir> chain_;
  LinkGuard links_;
  std::unique_ptr<char[]> copy_buffer_;  // reused for every file
  bool link_test_set_ = false;
};

}  // namespace brelmoth::archive
