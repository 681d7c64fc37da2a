// The vocabulary in which executors hand files to the job runner and receive files from it.
//
// An Entry names one item below a project directory by a relative "/"-separated path. Walks
// and extractions call a WalkFunc once per entry; a regular entry comes with an OpenFunc that
// opens its content. None of these types take locks: a walk or an extraction runs on one task.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/rt/error.h"

namespace brelmoth::archive {

// A 32-bit file mode shared by every executor: the low 9 bits are permissions, the high bits
// mark the type. A regular file has no type bit.
using FileMode = uint32_t;

inline constexpr FileMode kModeDir = 0x80000000;
inline constexpr FileMode kModeSymlink = 0x08000000;
inline constexpr FileMode kModeDevice = 0x04000000;
inline constexpr FileMode kModeNamedPipe = 0x02000000;
inline constexpr FileMode kModeSocket = 0x01000000;
inline constexpr FileMode kModeCharDevice = 0x00200000;
inline constexpr FileMode kModeIrregular = 0x00080000;
inline constexpr FileMode kModeType = 0x8f280000;
inline constexpr FileMode kModePerm = 0777;

// The mode as text: one letter per type bit ("d", "L", "D", "p", "S", "c", "?"), "-" when
// there is none, then "rwxrwxrwx" with "-" for absent permissions.
std::string FormatMode(FileMode mode);

using Time = std::chrono::system_clock::time_point;

// The instant `seconds` and `nanos` after the Unix epoch, pinned to the range of Time (about
// the years 1678 to 2262): an archive or a file may be dated far beyond it.
Time TimeFromUnix(int64_t seconds, int64_t nanos);

struct Entry {
  std::string Name;             // relative to the project directory, "/" separated, cleaned
  FileMode Mode = 0;            // permissions and type bits
  std::optional<Time> ModTime;  // absent when the source has none
  int64_t Size = 0;             // bytes; for a zip entry its declared uncompressed size
  std::string LinkTarget;       // for links: the target in "/" form

  bool IsDir() const { return (Mode & kModeDir) != 0; }
  bool IsRegular() const { return (Mode & kModeType) == 0; }
  bool IsSymlink() const { return (Mode & kModeSymlink) != 0; }
};

// The content of a regular entry. Closing is the destructor's job.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes; 0 means the end of the content.
  virtual rt::Result<size_t> Read(std::span<char> buf) = 0;
};

// Opens the content of a regular entry. Directories and links come with an empty OpenFunc.
using OpenFunc = std::function<rt::Result<std::unique_ptr<Reader>>()>;

// Called once per entry; an error stops the walk or extraction that called it and is returned
// by it. The OpenFunc is only valid during the call.
using WalkFunc = std::function<rt::Error(const Entry&, const OpenFunc&)>;

// The git-tracked paths of a project directory. The default set is not Available and tracks
// nothing.
class TrackedSet {
 public:
  TrackedSet() = default;
  bool Available = false;
  // Whether `name` is a tracked file, a submodule path, or lies below a submodule.
  bool IsTracked(std::string_view name) const;

 private:
  friend TrackedSet NewTrackedSet(std::vector<std::string> files,
                                  std::vector<std::string> gitlinks);
  std::unordered_set<std::string> files_;
  std::vector<std::string> gitlinks_;
};

// A set with Available true.
TrackedSet NewTrackedSet(std::vector<std::string> files, std::vector<std::string> gitlinks);

// "path escapes the project directory": a refused name.
extern const rt::Error ErrPathEscapes;
// "is a symlink or junction": a file that was to be opened without following a link.
extern const rt::Error ErrSymlinkOrJunction;

// Reads `r` to its end into `out` (tests, small contents).
rt::Error ReadAll(Reader& r, std::string& out);

}  // namespace brelmoth::archive
