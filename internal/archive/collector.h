// Collectors: archives built from one walk of a project directory.
//
// The job runner makes one Selector and one collector per cache or artifact, puts the
// collectors of a stage behind a Dispatch and hands its MayDescend and Visit to the executor's
// Walk. A collector is used from one task; it takes no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/archive/entry.h"
#include "internal/archive/selector.h"
#include "internal/rt/error.h"
#include "internal/rt/io.h"

namespace brelmoth::archive {

// "archive exceeds the size limit" and "no matching files": why Finish gave no archive.
extern const rt::Error ErrArchiveTooLarge;
extern const rt::Error ErrNoMatchingFiles;

// A finished archive: a temporary file that now belongs to the caller.
struct Output {
  std::string Path;
  int64_t Size = 0;    // bytes in the file
  std::string Sha256;  // of those bytes, 64 lower-case hexadecimal characters
  int Files = 0;       // files and links added; directories are not counted
};

// Takes the content of one added file. Write never fails: a collector that breaks keeps its
// error (Err) and drops the bytes, so one failing collector never disturbs others fed by the
// same read. Close ends the content.
class ContentWriter : public rt::Writer {
 public:
  virtual void Close() = 0;
};

class Collector {
 public:
  virtual ~Collector() = default;

  // Ends the collector without a result and removes its file; does nothing after Finish.
  virtual void Abort() = 0;
  // Adds an entry and gives the writer for its content, which refers to this collector and is
  // valid until the next Add, Finish or Abort. An error that leaves Err() empty concerns this
  // entry only; otherwise the collector has failed.
  virtual rt::Result<std::unique_ptr<ContentWriter>> Add(const Entry& entry) = 0;
  // The collector's sticky error; empty while it is healthy.
  virtual rt::Error Err() const = 0;
  // Completes the archive. Only the first Finish or Abort acts; on failure the file is removed.
  virtual rt::Result<Output> Finish() = 0;
  virtual const archive::Selector& Selector() const = 0;
};

// The file name under which an artifact is uploaded: "<name>.zip" for format "zip" (made safe,
// "artifacts.zip" when nothing is left), "<type>.gz" for "gzip", and otherwise the base name
// of the report's first file (made safe; the type when nothing is left).
std::string ArtifactFilename(std::string_view name, std::string_view type, std::string_view format,
                             std::string_view firstFile);

}  // namespace brelmoth::archive
