/*
 * Collects matched files into one temporary file, either a single file's raw bytes or a gzip
 * stream with one member per file. NewReportCollector creates the file, Add returns a writer for
 * an entry's content, and Finish closes the file and returns its path, size and hash. Output goes
 * through cw_, and the first failure stays in err_ until Add or Finish reports it. The writers
 * hold a reference to the collector, so they must not be used after it is gone.
 */
#include "internal/archive/report_collector.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>

#include "internal/rt/quote.h"
#include "internal/rt/tempfile.h"

namespace brelmoth::archive {
namespace {

constexpr size_t kOutChunk = 64 * 1024;
constexpr int kGzipWindowBits = 15 + 16;  // zlib's way of asking for a gzip wrapper
constexpr int kOsUnknown = 255;

// Stands in for directories, links and other non-regular entries, so a caller can write to them
// like any other while the report gains nothing.
class DiscardWriter : public ContentWriter {
 public:
  rt::Error Write(std::string_view) override { return {}; }
  void Close() override {}
};

// The ISO 8859-1 form of a UTF-8 name, which is what a gzip header can carry.
rt::Result<std::string> latin1(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    auto c = static_cast<unsigned char>(name[i]);
    uint32_t cp;
    if (c < 0x80) {
      cp = c;
      i += 1;
    } else if ((c & 0xe0) == 0xc0 && i + 1 < name.size() &&
               (static_cast<unsigned char>(name[i + 1]) & 0xc0) == 0x80) {
      // For the bytes 0xc3 0xa9 this gives 0xc0 | 0x29 = 0xe9, a single Latin-1 byte.
      cp = (uint32_t(c & 0x1f) << 6) | (static_cast<unsigned char>(name[i + 1]) & 0x3f);
      if (cp < 0x80) cp = 0xfffd;  // overlong
      i += 2;
    } else {
      cp = 0xfffd;  // longer sequences lie beyond U+00FF; invalid bytes likewise fail
      i += 1;
    }
    // A NUL would end the header's name early. The 0xfffd set above lands here as well, because it
    // exceeds 0xff.
    if (cp == 0 || cp > 0xff) {
      return rt::Fail(
          rt::Errorf("gzip header: the name {} is not ISO 8859-1 text", rt::Quote(name)));
    }
    out.push_back(static_cast<char>(cp));
  }
  return out;
}

}  // namespace

// Kept on the heap at a fixed address: zlib holds pointers to the stream and to the header, and
// through the header to the name, so none of them may move while a member is being written.
struct ReportCollector::GzipState {
  z_stream zs{};
  gz_header header{};
  std::string name;  // Latin-1, NUL-terminated; zlib reads it while it writes the header
  ~GzipState() { deflateEnd(&zs); }
};

class ReportCollector::RawWriter : public ContentWriter {
 public:
  explicit RawWriter(ReportCollector& r) : r_(r) {}
  rt::Error Write(std::string_view bytes) override {
    // A write failure is stored, not returned: later bytes are dropped, and the next Add of a
    // regular file, or Finish, reports it.
    if (!r_.err_) {
      if (rt::Error err = r_.cw_.Write(bytes)) (void)r_.fail(err);
    }
    return {};
  }
  void Close() override {}

 private:
  ReportCollector& r_;
};

class ReportCollector::GzipWriter : public ContentWriter {
 public:
  explicit GzipWriter(ReportCollector& r) : r_(r) {}
  rt::Error Write(std::string_view bytes) override {
    if (!r_.err_ && r_.member_open_) (void)r_.deflateMember(bytes, false);
    return {};
  }
  void Close() override { r_.endMember(); }

 private:
  ReportCollector& r_;
};

// cw_ is built from fd_, so fd_ has to be declared before it in the class, whatever the order of
// this list.
ReportCollector::ReportCollector(archive::Selector sel, bool raw, rt::UniqueFd fd, std::string path,
                                 int64_t limit)
    : sel_(std::move(sel)),
      raw_(raw),
      fd_(std::move(fd)),
      path_(std::move(path)),
      cw_(fd_.Get(), limit) {}

// Removes the file of a report that was never finished. Once Finish has run, closed_ is set and
// this does nothing.
ReportCollector::~ReportCollector() { Abort(); }

// Keeps the first error and returns that one, even when called with a later one.
rt::Error ReportCollector::fail(rt::Error err) {
  if (!err_) err_ = std::move(err);
  return err_;
}

rt::Error ReportCollector::deflateMember(std::string_view bytes, bool finish) {
  z_stream* zs = &gzip_->zs;
  zs->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs->avail_in = static_cast<uInt>(bytes.size());
  char out[kOutChunk];
  for (;;) {
    zs->next_out = reinterpret_cast<Bytef*>(out);
    zs->avail_out = sizeof out;
    int rc = deflate(zs, finish ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_ERROR) return fail(rt::Error("gzip: compression failed"));
    size_t produced = sizeof out - zs->avail_out;
    if (produced > 0) {
      if (rt::Error err = cw_.Write(std::string_view(out, produced))) return fail(err);
    }
    // Without finish, a full output buffer may mean that more is pending, so the loop ends only
    // when input is used up and space is left. A further call that finds nothing to do returns
    // Z_BUF_ERROR, which is harmless and ends the loop by the same test. With finish, only
    // Z_STREAM_END shows that the trailer is out.
    if (finish ? rc == Z_STREAM_END : (zs->avail_in == 0 && zs->avail_out != 0)) return {};
  }
}

rt::Error ReportCollector::startMember(const Entry& entry) {
  auto name = latin1(entry.Name);
  if (!name) return fail(name.error());
  if (!gzip_) {
    auto state = std::make_unique<GzipState>();
    if (deflateInit2(&state->zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
      return fail(rt::Error("gzip: cannot start compression"));
    }
    gzip_ = std::move(state);
  } else {
    // Reuses the allocated state for a new member, which follows the previous one in the same
    // file.
    deflateReset(&gzip_->zs);
  }
  gzip_->name = std::move(*name);
  // Times before 1970 or past 2106 do not fit the header and are left out, as are missing ones.
  uLong mtime = 0;
  if (entry.ModTime) {
    auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(entry.ModTime->time_since_epoch()).count();
    if (secs > 0 && secs < (int64_t{1} << 32)) mtime = static_cast<uLong>(secs);
  }
  gzip_->header = gz_header{};
  gzip_->header.time = mtime;
  gzip_->header.os = kOsUnknown;
  gzip_->header.name = reinterpret_cast<Bytef*>(gzip_->name.data());
  // Must come after the init or reset and before the first deflate call, which starts writing the
  // header.
  if (deflateSetHeader(&gzip_->zs, &gzip_->header) != Z_OK) {
    return fail(rt::Error("gzip: cannot set the member header"));
  }
  member_open_ = true;
  return {};
}

// May be called repeatedly, since the flag lets only the first call write the trailer. A member
// without content still gets its header and trailer here. After an error nothing more is written,
// as Finish will remove the file.
void ReportCollector::endMember() {
  if (!member_open_) return;
  member_open_ = false;
  if (!err_) (void)deflateMember({}, true);
}

rt::Result<std::unique_ptr<ContentWriter>> ReportCollector::Add(const Entry& entry) {
  // Comes before the err_ test, so non-regular entries get a writer even after a failure, and they
  // do not count as files.
  if ((entry.Mode & kModeType) != 0) return std::make_unique<DiscardWriter>();
  if (err_) return rt::Fail(err_);
  endMember();  // a writer left open still ends its member before the next one
  ++files_;
  names_.push_back(entry.Name);
  if (raw_) {
    // Raw output has no boundary between files, so a second one is refused. The error is stored
    // too, which makes Finish fail and delete what the first file wrote.
    if (files_ > 1) {
      return rt::Fail(fail(rt::Errorf(
          "only one file can be sent as a raw report, matched {} and more", names_.front())));
    }
    return std::make_unique<RawWriter>(*this);
  }
  if (rt::Error err = startMember(entry)) return rt::Fail(err);
  return std::make_unique<GzipWriter>(*this);
}

std::vector<std::string> ReportCollector::Names() const {
  std::vector<std::string> sorted = names_;
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

// cw_ lets go of the descriptor before it is closed. After Finish has released fd_, only the
// unlink is left to do.
void ReportCollector::discard() {
  cw_.Detach();
  fd_.Reset();
  ::unlink(path_.c_str());
}

void ReportCollector::Abort() {
  if (closed_) return;
  closed_ = true;
  discard();
}

rt::Result<Output> ReportCollector::Finish() {
  if (closed_) return rt::Fail(rt::Error("report already finished"));
  closed_ = true;
  // Has to precede the reading of err_, Count and SumHex, because it can still write compressed
  // bytes and fail.
  endMember();
  rt::Error err = err_ ? err_ : cw_.Err();
  // Closed by hand because close can report a late write error, which a destructor would lose. An
  // earlier error takes precedence.
  if (::close(fd_.Release()) != 0 && !err) err = rt::PathError("close", path_, errno);
  if (!err && files_ == 0) err = ErrNoMatchingFiles;
  if (err) {
    discard();
    return rt::Fail(err);
  }
  return Output{.Path = path_, .Size = cw_.Count(), .Sha256 = cw_.SumHex(), .Files = files_};
}

rt::Result<std::unique_ptr<ReportCollector>> NewReportCollector(const std::string& dir,
                                                                archive::Selector sel,
                                                                std::string_view format,
                                                                int64_t sizeLimit) {
  // Checked before the temporary file is created, so a bad format leaves nothing behind.
  if (format != "gzip" && format != "raw") {
    return rt::Fail(rt::Errorf("unsupported report format {}", rt::Quote(format)));
  }
  auto tmp = rt::CreateTemp(dir, "brelmoth-report-*");
  if (!tmp) return rt::Fail(tmp.error());
  if (::fchmod(tmp->fd.Get(), 0600) != 0) {
    rt::Error err = rt::PathError("chmod", tmp->path, errno);
    ::unlink(tmp->path.c_str());
    return rt::Fail(err);
  }
  return std::unique_ptr<ReportCollector>(new ReportCollector(
      std::move(sel), format == "raw", std::move(tmp->fd), tmp->path, sizeLimit));
}

}  // namespace brelmoth::archive
