// ReportCollector: a report artifact, either gzip members (one per file, each carrying the
// file's name and time) or one raw file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/archive/collector.h"
#include "internal/archive/counting_hash_writer.h"
#include "internal/rt/fd.h"

namespace brelmoth::archive {

// Writes into a temporary file "brelmoth-report-*" (mode 0600) with no buffering of its own.
// Directories and links are ignored. Format "raw" takes exactly one file: a second one fails
// the report. Owns its file until a successful Finish hands it over; destroying an unfinished
// collector aborts it.
class ReportCollector : public Collector {
 public:
  ~ReportCollector() override;

  void Abort() override;
  rt::Result<std::unique_ptr<ContentWriter>> Add(const Entry& entry) override;
  rt::Error Err() const override { return err_; }
  rt::Result<Output> Finish() override;
  const archive::Selector& Selector() const override { return sel_; }

  // The names added, sorted by bytes; the first names the report's file.
  std::vector<std::string> Names() const;

 private:
  friend rt::Result<std::unique_ptr<ReportCollector>> NewReportCollector(const std::string&,
                                                                         archive::Selector,
                                                                         std::string_view, int64_t);
  class RawWriter;
  class GzipWriter;

  ReportCollector(archive::Selector sel, bool raw, rt::UniqueFd fd, std::string path,
                  int64_t limit);
  rt::Error fail(rt::Error err);
  rt::Error startMember(const Entry& entry);
  // Compresses `bytes` into the open member; with `finish` also ends it.
  rt::Error deflateMember(std::string_view bytes, bool finish);
  void endMember();
  void discard();

  archive::Selector sel_;
  bool raw_;
  rt::UniqueFd fd_;
  std::string path_;
  CountingHashWriter cw_;
  int files_ = 0;
  std::vector<std::string> names_;
  rt::Error err_;
  bool closed_ = false;

  struct GzipState;                  // the compressor and the header of the open member
  std::unique_ptr<GzipState> gzip_;  // gzip only; reset for every member
  bool member_open_ = false;
};

// Formats other than "gzip" and "raw" fail with "unsupported report format %q".
rt::Result<std::unique_ptr<ReportCollector>> NewReportCollector(const std::string& dir,
                                                                archive::Selector sel,
                                                                std::string_view format,
                                                                int64_t sizeLimit);

}  // namespace brelmoth::archive
