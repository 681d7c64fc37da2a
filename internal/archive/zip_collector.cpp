/*
 * Builds a temporary zip file from entries and hands it over once it is complete. Add checks an
 * entry and writes its header; for a regular file the returned EntryWriter then feeds the content
 * through zw_, buffered_ and cw_ into fd_. The first write error is kept in err_ and makes later
 * Adds and Finish fail, whereas a refused entry leaves err_ alone and the collector usable. Finish
 * and Abort both set closed_, so the file is settled just once.
 */
#include "internal/archive/zip_collector.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/archive/names.h"
#include "internal/rt/quote.h"
#include "internal/rt/tempfile.h"

namespace brelmoth::archive {
namespace {

constexpr size_t kBufferSize = 4096;

class DiscardWriter : public ContentWriter {
 public:
  rt::Error Write(std::string_view) override { return {}; }
  void Close() override {}
};

}  // namespace

// Passes content to the current zip entry while the collector is healthy.
class ZipCollector::EntryWriter : public ContentWriter {
 public:
  explicit EntryWriter(ZipCollector& z) : z_(z) {}
  rt::Error Write(std::string_view bytes) override {
    // After a failure the bytes are dropped and Write still reports success; the error surfaces at
    // the next Add or at Finish. Bytes go to whichever entry is current, so a writer must not be
    // used after the next Add.
    if (!z_.err_) {
      if (rt::Error err = z_.zw_.Write(bytes)) (void)z_.fail(err);
    }
    return {};
  }
  void Close() override {}

 private:
  ZipCollector& z_;
};

ZipCollector::ZipCollector(archive::Selector sel, rt::UniqueFd fd, std::string path, int64_t limit)
    : sel_(std::move(sel)),
      fd_(std::move(fd)),
      path_(std::move(path)),
      cw_(fd_.Get(), limit),
      buffered_(cw_, kBufferSize),
      zw_(buffered_) {}

ZipCollector::~ZipCollector() { Abort(); }

rt::Error ZipCollector::fail(rt::Error err) {
  if (!err_) err_ = std::move(err);
  return err_;
}

rt::Result<std::unique_ptr<ContentWriter>> ZipCollector::Add(const Entry& entry) {
  if (err_) return rt::Fail(err_);
  auto cleaned = CleanName(entry.Name);
  if (!cleaned) {
    return rt::Fail(
        rt::Error::WithCause(fmt::format("{}: {}", entry.Name, cleaned.error()), cleaned.error()));
  }
  const std::string& name = *cleaned;
  const uint32_t perm = entry.Mode & kModePerm;

  if (entry.IsDir()) {
    // A repeated directory succeeds without writing a second header.
    if (dirs_.insert(name).second) {
      ZipHeader h{.Name = name + "/", .UnixMode = S_IFDIR | perm | 0700, .ModTime = entry.ModTime};
      if (rt::Error err = zw_.Add(h)) return rt::Fail(fail(err));
    }
    return std::make_unique<DiscardWriter>();
  }
  if (entry.IsSymlink()) {
    if (!SafeLinkTarget(name, entry.LinkTarget)) {
      return rt::Fail(rt::Errorf("{}: symlink target {} points outside the project directory", name,
                                 rt::Quote(entry.LinkTarget)));
    }
    ZipHeader h{.Name = name, .UnixMode = S_IFLNK | 0777, .ModTime = entry.ModTime};
    if (rt::Error err = zw_.Add(h, entry.LinkTarget)) return rt::Fail(fail(err));
    ++files_;
    return std::make_unique<DiscardWriter>();
  }
  if (!entry.IsRegular()) {
    return rt::Fail(
        rt::Errorf("{}: unsupported file type {}", name, FormatMode(entry.Mode & kModeType)));
  }
  // The expected size is only a hint for choosing zip64 before the content is known; zero or a
  // negative size gives 0.
  ZipHeader h{.Name = name,
              .UnixMode = S_IFREG | perm,
              .ModTime = entry.ModTime,
              .Deflate = true,
              .ExpectedSize = entry.Size > 0 ? static_cast<uint64_t>(entry.Size) : 0};
  if (rt::Error err = zw_.Add(h)) return rt::Fail(fail(err));
  ++files_;
  return std::make_unique<EntryWriter>(*this);
}

void ZipCollector::discard() {
  // cw_ was given the raw descriptor, so it is detached before fd_ closes it.
  cw_.Detach();
  fd_.Reset();
  ::unlink(path_.c_str());
}

void ZipCollector::Abort() {
  // After Finish this does nothing, so the destructor leaves a handed-over file in place.
  if (closed_) return;
  closed_ = true;
  discard();
}

rt::Result<Output> ZipCollector::Finish() {
  if (closed_) return rt::Fail(rt::Error("archive already finished"));
  closed_ = true;
  rt::Error err = err_;
  // The order matters: closing the zip writes its directory into the buffer, and only the flush
  // passes the last bytes on to cw_, whose error, size and hash are read after that.
  if (!err) err = zw_.Close();
  if (!err) err = buffered_.Flush();
  if (!err) err = cw_.Err();
  // Release gives up ownership first, so that discard does not close the same descriptor twice if
  // this close fails.
  if (!err && ::close(fd_.Release()) != 0) err = rt::PathError("close", path_, errno);
  if (!err && files_ == 0 && dirs_.empty()) err = ErrNoMatchingFiles;
  if (err) {
    discard();
    return rt::Fail(err);
  }
  return Output{.Path = path_, .Size = cw_.Count(), .Sha256 = cw_.SumHex(), .Files = files_};
}

rt::Result<std::unique_ptr<ZipCollector>> NewZipCollector(const std::string& dir,
                                                          archive::Selector sel,
                                                          int64_t sizeLimit) {
  auto tmp = rt::CreateTemp(dir, "brelmoth-archive-*.zip");
  if (!tmp) return rt::Fail(tmp.error());
  if (::fchmod(tmp->fd.Get(), 0600) != 0) {
    rt::Error err = rt::PathError("chmod", tmp->path, errno);
    ::unlink(tmp->path.c_str());
    return rt::Fail(err);
  }
  // The constructor is private, which rules out make_unique.
  return std::unique_ptr<ZipCollector>(
      new ZipCollector(std::move(sel), std::move(tmp->fd), tmp->path, sizeLimit));
}

}  // namespace brelmoth::archive
