// ZipCollector: the zip archive of a cache or an artifact, written in one pass.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

#include "internal/archive/collector.h"
#include "internal/archive/counting_hash_writer.h"
#include "internal/archive/zip_writer.h"
#include "internal/rt/fd.h"

namespace brelmoth::archive {

// Writes into a temporary file "brelmoth-archive-*.zip" (mode 0600) through a 4096-byte buffer.
// Directories are stored once each, links only when their target stays inside the project
// directory, regular files deflated. With a positive size limit the file never grows past it:
// an archive that would pass it fails with ErrArchiveTooLarge. Owns its file until a
// successful Finish hands it over; destroying an unfinished collector aborts it.
class ZipCollector : public Collector {
 public:
  ~ZipCollector() override;

  void Abort() override;
  rt::Result<std::unique_ptr<ContentWriter>> Add(const Entry& entry) override;
  rt::Error Err() const override { return err_; }
  rt::Result<Output> Finish() override;
  const archive::Selector& Selector() const override { return sel_; }

 private:
  friend rt::Result<std::unique_ptr<ZipCollector>> NewZipCollector(const std::string&,
                                                                   archive::Selector, int64_t);
  class EntryWriter;

  ZipCollector(archive::Selector sel, rt::UniqueFd fd, std::string path, int64_t limit);
  // Sets the sticky error (the first one stays) and gives it.
  rt::Error fail(rt::Error err);
  // Closes and removes the file.
  void discard();

  archive::Selector sel_;
  rt::UniqueFd fd_;
  std::string path_;
  CountingHashWriter cw_;
  BufferedWriter buffered_;
  ZipWriter zw_;
  int files_ = 0;
  std::unordered_set<std::string> dirs_;
  rt::Error err_;
  bool closed_ = false;
};

rt::Result<std::unique_ptr<ZipCollector>> NewZipCollector(const std::string& dir,
                                                          archive::Selector sel, int64_t sizeLimit);

}  // namespace brelmoth::archive
