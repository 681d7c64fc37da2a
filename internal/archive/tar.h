// Tar streams, as container runtimes take and give them, over libarchive.
//
// TarWriter writes entries to an rt::Writer as they come, holding nothing beyond libarchive's
// block buffer; TarReader reads entries from an rt::Reader. Entries are Entry
// records: Name, Mode (type and permission bits), ModTime, Size and LinkTarget. Neither class is
// safe for use from two threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "internal/archive/entry.h"
#include "internal/rt/error.h"
#include "internal/rt/io.h"

namespace brelmoth::archive {

// The numeric owner written into every entry; names are never written.
struct Owner {
  int64_t UID = 0;
  int64_t GID = 0;

  bool operator==(const Owner&) const = default;
};

class TarWriter {
 public:
  // `out` must outlive the writer.
  TarWriter(rt::Writer& out, Owner owner);
  ~TarWriter();
  TarWriter(const TarWriter&) = delete;
  TarWriter& operator=(const TarWriter&) = delete;

  // Writes the header of a directory, symbolic link or regular file; a regular file's
  // Size bytes follow through WriteData. An absent ModTime is written as now.
  rt::Error WriteHeader(const Entry& entry);
  rt::Error WriteData(std::string_view bytes);
  // The end-of-archive blocks. Nothing may be written afterwards.
  rt::Error Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class TarReader {
 public:
  // `in` must outlive the reader.
  explicit TarReader(rt::Reader& in);
  ~TarReader();
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  // The next entry, or nullopt at the end of the archive. Hard links, devices, named pipes
  // and sockets get the matching type bits (kModeIrregular for a hard link); the unread bytes
  // of the previous entry are skipped.
  rt::Result<std::optional<Entry>> Next();
  // Reads the current entry's content; 0 at its end.
  rt::Result<size_t> Read(std::span<char> buf);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Writes one directory entry per level of the relative path `rel` ("a/b/c" gives "a/", "a/b/"
// and "a/b/c/"), each with `mode` and the current time. Nothing for "" or ".".
rt::Error WriteDirChain(TarWriter& tar, std::string_view rel, uint32_t mode);

}  // namespace brelmoth::archive
