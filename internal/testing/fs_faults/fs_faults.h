// Host file-system conditions for tests that files alone cannot set up: a link whose target
// cannot be read, file modes that bind a test running as root, and items that a walk of their
// folder cannot read.
//
// A test program gets them by linking brelmoth_testing_fs_faults, which links the program with
// -Wl,--wrap=readlink: every readlink call of the program's own code passes through here and
// goes on to the system's readlink unless a ReadlinkFault names its path.
#pragma once

#include <linux/capability.h>

#include <optional>
#include <string>

namespace brelmoth::testing {

// While alive, readlink of `path` (the text exactly as passed to readlink) fails with the error
// number `code`, on every thread. Only one may be alive at a time.
class ReadlinkFault {
 public:
  ReadlinkFault(std::string path, int code);
  ~ReadlinkFault();
  ReadlinkFault(const ReadlinkFault&) = delete;
  ReadlinkFault& operator=(const ReadlinkFault&) = delete;
};

// While alive, the permission bits of files bind the calling thread, and the threads it starts
// meanwhile, also when the process runs as root: the capabilities that override them are
// lowered from the thread's effective set, and raised again at the end. Without them (not root)
// nothing changes. Threads started meanwhile keep the lowered set; end them before this.
class ModeBitsBind {
 public:
  ModeBitsBind();
  ~ModeBitsBind();
  ModeBitsBind(const ModeBitsBind&) = delete;
  ModeBitsBind& operator=(const ModeBitsBind&) = delete;

 private:
  bool lowered_ = false;
  __user_cap_data_struct saved_[_LINUX_CAPABILITY_U32S_3] = {};
};

// One item in `folder` that a walk of the folder cannot read, for the life of this object. The
// folder kinds bind only where modes do (see ModeBitsBind); the link's fault is on always.
class UnreadableItem {
 public:
  enum Kind {
    kShutFolder,   // "shut", a folder of mode 000 holding a file: it cannot be listed
    kBlindFolder,  // "blind", a folder of mode 0444 holding the file "x": its names can be
                   // listed, their attributes cannot be read
    kLink,         // "link", a link to "a" whose target cannot be read (EIO)
  };
  static constexpr Kind kKinds[] = {kShutFolder, kBlindFolder, kLink};

  UnreadableItem(std::string folder, Kind kind);
  // Gives a folder its modes back, so that it can be removed.
  ~UnreadableItem();
  UnreadableItem(const UnreadableItem&) = delete;
  UnreadableItem& operator=(const UnreadableItem&) = delete;

  // Its name in the folder.
  std::string Name() const;
  // The path error of a walk that tries to read it, e.g. "open <folder>/shut: permission
  // denied".
  std::string WalkError() const;

 private:
  std::string folder_;
  Kind kind_;
  std::optional<ReadlinkFault> fault_;
};

}  // namespace brelmoth::testing
