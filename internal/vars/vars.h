// Job variables: an ordered list of named values and the questions the job runner and the
// executors ask of it (a value by name, a switch, references expanded in a text, the values the
// steps see, a process environment).
//
// A List is built once per job, resolved once and then only read. Nothing here keeps shared
// state or locks: a built List may be read by any number of threads at once. Every operation
// leaves its input unchanged; only ParseEnvironment can fail.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/rt/error.h"

namespace brelmoth::vars {

// One job variable. The flags are those of the coordinator's variable record.
struct Variable {
  std::string Key;
  std::string Value;    // after Resolve, a file variable's value is the path of its file
  bool Public = false;  // may be shown; services of container executors get only these
  bool Masked = false;  // secret: replaced in the job log
  bool File = false;    // the value is the content of a file; the variable carries its path
  bool Raw = false;     // taken as it stands, never expanded

  bool operator==(const Variable&) const = default;
};

// A file that the job runner writes for a file variable.
struct FileVariable {
  std::string Key;
  std::string Path;
  std::string Content;

  bool operator==(const FileVariable&) const = default;
};

// Maps a variable name to its value; nullopt when unknown.
using Lookup = std::function<std::optional<std::string_view>(std::string_view name)>;

// Maps a file variable's key to the path of its file.
using PathFunc = std::function<std::string(std::string_view key)>;

struct Resolved;

// Bounds on what expansion may make, since a chain of references that doubles at each step
// (V1=$V0$V0, V2=$V1$V1, ...) would otherwise take all memory from a small payload. A text is
// never refused for its own size, only for what expansion adds to it:
// - one expanded value may hold kMaxExpandedBytes, or as many bytes as its own text when that
//   is more;
// - the values of a resolved list may hold kMaxResolvedBytes together, or as many bytes as the
//   list's own texts when that is more.
inline constexpr std::size_t kMaxExpandedBytes = std::size_t{1} << 20;   // 1 MiB
inline constexpr std::size_t kMaxResolvedBytes = std::size_t{16} << 20;  // 16 MiB

// "expanded variables are too large": in the chain of every error of a bound above.
extern const rt::Error ErrTooLarge;

// Variables in order. A key may occur several times; every lookup takes the last entry with it.
class List {
 public:
  List() = default;
  List(std::initializer_list<Variable> items) : items_(items) {}
  explicit List(std::vector<Variable> items) : items_(std::move(items)) {}

  void Add(Variable v) { items_.push_back(std::move(v)); }
  void Append(const List& other) { items_.insert(items_.end(), other.begin(), other.end()); }

  const std::vector<Variable>& Items() const { return items_; }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const Variable& operator[](std::size_t i) const { return items_[i]; }
  std::vector<Variable>::const_iterator begin() const { return items_.begin(); }
  std::vector<Variable>::const_iterator end() const { return items_.end(); }

  // The value of the last entry named `key`, or nullopt. The view lives as long as the list
  // is neither changed nor destroyed.
  std::optional<std::string_view> Get(std::string_view key) const;

  // True when the last entry named `key` holds, trimmed and in lower case, "1", "on", "yes" or
  // "true". Earlier entries do not count.
  bool Bool(std::string_view key) const;

  // The values the steps see: each entry's value expanded against the entries before it
  // (never for raw ones), file variables turned into paths given by `path_of`, and the files to
  // write. See Resolved. Fails only past the bounds above: "variable %s expands to more than %d
  // bytes" or "the variables expand to more than %d bytes together".
  rt::Result<Resolved> Resolve(const PathFunc& path_of) const;

  // "KEY=VALUE" once per distinct key, in the order of each key's first appearance, with the
  // key's last value.
  std::vector<std::string> Environ() const;

  // The entries that are public and neither masked nor file variables, in order.
  List Public() const;

  // The non-empty values of the masked entries, in order, duplicates kept.
  std::vector<std::string> MaskedValues() const;

  bool operator==(const List&) const = default;

 private:
  std::vector<Variable> items_;
};

struct Resolved {
  // Same length, order and flags as the input; only values change.
  List Variables;
  // One per key whose last definition is a file variable, in the order in which each key was
  // first defined as one, with the content of its last definition.
  std::vector<FileVariable> Files;
};

// Whether `key` is a valid variable name: 1 to 255 ASCII letters, digits or "_".
bool ValidKey(std::string_view key);

// Replaces references in `text` in one pass, left to right; substituted values are not scanned
// again. "$$" gives "$"; "$NAME" takes the longest run of name bytes (any length, a leading
// digit allowed); "${NAME}" needs a valid name before the first "}". An unknown name gives
// nothing. A "$" that starts no reference (at the end, before another byte, or before a
// malformed "${") is kept, and the text after it is copied as it stands.
// Fails with "the text expands to more than %d bytes" (around ErrTooLarge) when the result
// would pass `limit` bytes, or the size of `text` when that is more; nothing larger is built.
rt::Result<std::string> Expand(std::string_view text, const Lookup& lookup,
                               std::size_t limit = kMaxExpandedBytes);
// Expand against `list` (its Get).
rt::Result<std::string> Expand(std::string_view text, const List& list,
                               std::size_t limit = kMaxExpandedBytes);

// The runner configuration's `environment` entries ("KEY=VALUE", split at the first "=") as
// public variables in entry order. The first entry without "=" or with an invalid key fails
// the whole call; the error shows the entry without its value.
rt::Result<List> ParseEnvironment(std::span<const std::string> entries);

}  // namespace brelmoth::vars
