// A streaming zip writer: one pass, no seeking, so an archive can be written while it is hashed
// and counted. Internal to the archive module.
//
// Regular entries are deflated and followed by a data descriptor; directories and links are
// stored with their sizes and CRC in the local header. Modes go into the external attributes in
// Unix form (creator system Unix), times into the MS-DOS fields (UTC) and an extended-timestamp
// extra field. Zip64 records are added where sizes, offsets or counts need them. Names are
// written as given; the UTF-8 flag is set for valid non-ASCII UTF-8 names.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/archive/entry.h"
#include "internal/rt/error.h"
#include "internal/rt/io.h"

struct z_stream_s;

namespace brelmoth::archive {

struct ZipHeader {
  std::string Name;             // as stored: directories end in "/"
  uint32_t UnixMode = 0;        // type and permission bits, as st_mode
  std::optional<Time> ModTime;  // absent: the earliest MS-DOS time
  bool Deflate = false;         // else stored; stored entries take their content whole in Add
  uint64_t ExpectedSize = 0;    // deflated entries: the size announced (chooses zip64 early)
};

class ZipWriter {
 public:
  // Writes to `out`, which must outlive the writer. One writer serves one task.
  explicit ZipWriter(rt::Writer& out);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Ends the previous entry and starts a new one. A stored entry takes all of its content here;
  // a deflated one takes it through Write.
  rt::Error Add(const ZipHeader& header, std::string_view storedContent = {});
  // Content of the current deflated entry.
  rt::Error Write(std::string_view bytes);
  // Ends the last entry and writes the central directory. The writer is unusable afterwards.
  rt::Error Close();

 private:
  struct CentralRecord;
  rt::Error finishEntry();
  rt::Error deflateChunk(std::string_view bytes, bool finish);
  rt::Error emit(std::string_view bytes);

  rt::Writer& out_;
  uint64_t offset_ = 0;  // bytes written so far
  std::vector<CentralRecord> central_;
  bool open_ = false;  // a deflated entry takes content
  uint32_t crc_ = 0;
  uint64_t compressed_ = 0;
  uint64_t uncompressed_ = 0;
  std::unique_ptr<z_stream_s> zs_;  // reset for every deflated entry
  std::unique_ptr<char[]> zbuf_;    // compressor output
  rt::Error err_;
};

}  // namespace brelmoth::archive
