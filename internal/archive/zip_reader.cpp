#include "internal/archive/zip_reader.h"

#include <fcntl.h>
#include <zip.h>

#include <cctype>
#include <cerrno>
#include <ctime>
#include <memory>
#include <vector>

#include "internal/archive/names.h"
#include "internal/archive/zip_central.h"
#include "internal/rt/fd.h"
#include "internal/rt/quote.h"

namespace brelmoth::archive {

const rt::Error ErrEntryLargerThanDeclared("archive entry larger than declared");

namespace {

constexpr size_t kMaxLinkTarget = 4096;
constexpr uint16_t kExtendedTimestampId = 0x5455;

struct ArchiveCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
using ArchivePtr = std::unique_ptr<zip_t, ArchiveCloser>;

struct FileCloser {
  void operator()(zip_file_t* zf) const { zip_fclose(zf); }
};
using FilePtr = std::unique_ptr<zip_file_t, FileCloser>;

// The zip library's errors in this project's words: lower case, the system's texts for system
// errors, and the wording of the rest of the runner for damaged archives.
rt::Error libzipError(zip_error_t* err) {
  switch (zip_error_code_zip(err)) {
    case ZIP_ER_NOZIP:
    case ZIP_ER_INCONS:
    case ZIP_ER_MULTIDISK:
      return ErrNotValidZip;
    case ZIP_ER_CRC:
      return rt::Error("zip: checksum error");
    case ZIP_ER_COMPNOTSUPP:
      return rt::Error("zip: unsupported compression algorithm");
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
      return rt::Error("zip: unsupported encryption");
    case ZIP_ER_ZLIB:
    case ZIP_ER_COMPRESSED_DATA:
      return rt::Error("zip: corrupt compressed data");
    case ZIP_ER_EOF:
      return rt::Error("unexpected EOF");
    case ZIP_ER_MEMORY:
      return rt::OsError(ENOMEM);
    default:
      break;
  }
  if (zip_error_system_type(err) == ZIP_ET_SYS) {
    return rt::Wrap(rt::OsError(zip_error_code_system(err)), "read");
  }
  std::string text = zip_error_strerror(err);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return rt::Error("zip: " + text);
}

FileMode unixMode(uint32_t m) {
  FileMode mode = m & kModePerm;
  switch (m & 0170000) {
    case 0060000:
      return mode | kModeDevice;
    case 0020000:
      return mode | kModeDevice | kModeCharDevice;
    case 0040000:
      return mode | kModeDir;
    case 0010000:
      return mode | kModeNamedPipe;
    case 0120000:
      return mode | kModeSymlink;
    case 0140000:
      return mode | kModeSocket;
    default:
      return mode;
  }
}

FileMode msdosMode(uint32_t attrs) {
  FileMode mode = (attrs & kMsdosDir) ? (kModeDir | 0777) : 0666;
  if (attrs & kMsdosReadOnly) mode &= ~FileMode{0222};
  return mode;
}

// Unix mode bits from Unix creators, the MS-DOS attributes from every other (MS-DOS, NTFS,
// VFAT, ...); a stored name ending in "/" is a directory whatever its attributes.
FileMode entryMode(const CentralEntry& central) {
  FileMode mode = 0;
  switch (central.creator) {
    case kCreatorUnix:
    case kCreatorMacOsx:
      mode = unixMode(central.externalAttrs >> 16);
      break;
    default:
      mode = msdosMode(central.externalAttrs);
      break;
  }
  if (central.name.ends_with('/')) mode |= kModeDir;
  return mode;
}

// The extended-timestamp extra field when present, else the MS-DOS time (which libzip turned
// into local time; the stored fields are read back and taken as UTC).
std::optional<Time> entryTime(zip_t* za, zip_uint64_t index, const zip_stat_t& st) {
  zip_uint16_t len = 0;
  const zip_uint8_t* ut =
      zip_file_extra_field_get_by_id(za, index, kExtendedTimestampId, 0, &len, ZIP_FL_CENTRAL);
  if (ut != nullptr && len >= 5 && (ut[0] & 1)) {
    int32_t secs = static_cast<int32_t>(uint32_t(ut[1]) | uint32_t(ut[2]) << 8 |
                                        uint32_t(ut[3]) << 16 | uint32_t(ut[4]) << 24);
    return Time(std::chrono::seconds(secs));
  }
  if (!(st.valid & ZIP_STAT_MTIME)) return std::nullopt;
  struct tm fields;
  time_t local = st.mtime;
  if (localtime_r(&local, &fields) == nullptr) return std::nullopt;
  return Time(std::chrono::seconds(timegm(&fields)));
}

// The content of a regular entry, failing once it passes the declared size.
class LimitedReader : public Reader {
 public:
  LimitedReader(rt::Scope scope, FilePtr file, uint64_t limit)
      : scope_(std::move(scope)), file_(std::move(file)), limit_(limit) {}

  rt::Result<size_t> Read(std::span<char> buf) override {
    // A small archive may inflate to gigabytes: every read answers to the scope.
    if (scope_.Done()) return rt::Fail(scope_.Err());
    if (buf.empty()) return 0;
    // Read at most up to the declared size, then one byte more to see whether the content
    // really ends there.
    uint64_t want = n_ < limit_ ? std::min<uint64_t>(buf.size(), limit_ - n_) : 1;
    zip_int64_t got = zip_fread(file_.get(), buf.data(), want);
    if (got < 0) return rt::Fail(libzipError(zip_file_get_error(file_.get())));
    n_ += static_cast<uint64_t>(got);
    if (n_ > limit_) return rt::Fail(ErrEntryLargerThanDeclared);
    return static_cast<size_t>(got);
  }

 private:
  const rt::Scope scope_;
  FilePtr file_;
  uint64_t n_ = 0;
  uint64_t limit_;
};

rt::Result<FilePtr> openEntry(zip_t* za, zip_uint64_t index) {
  zip_file_t* zf = zip_fopen_index(za, index, 0);
  if (zf == nullptr) return rt::Fail(libzipError(zip_get_error(za)));
  return FilePtr(zf);
}

rt::Result<std::string> readLinkTarget(zip_t* za, zip_uint64_t index) {
  auto file = openEntry(za, index);
  if (!file) return rt::Fail(file.error());
  std::string target(kMaxLinkTarget, '\0');
  size_t n = 0;
  while (n < target.size()) {
    zip_int64_t got = zip_fread(file->get(), target.data() + n, target.size() - n);
    if (got < 0) return rt::Fail(libzipError(zip_file_get_error(file->get())));
    if (got == 0) break;
    n += static_cast<size_t>(got);
  }
  target.resize(n);
  return target;
}

// Opens the archive for the zip library and reads its central directory as stored; the two
// must agree on the entries.
rt::Error openArchive(const std::string& path, ArchivePtr& za, std::vector<CentralEntry>& central) {
  rt::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return rt::PathError("open", path, errno);
  auto entries = ReadCentralDirectory(fd.Get());
  if (!entries) return entries.error();
  central = std::move(*entries);
  int code = 0;
  za.reset(zip_fdopen(fd.Get(), ZIP_RDONLY, &code));
  if (!za) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    rt::Error cause = libzipError(&err);
    zip_error_fini(&err);
    return cause;
  }
  (void)fd.Release();  // the archive owns it now
  if (zip_get_num_entries(za.get(), 0) != static_cast<zip_int64_t>(central.size())) {
    return ErrNotValidZip;
  }
  return {};
}

}  // namespace

rt::Error ReadZip(const rt::Scope& scope, const std::string& path, const WarnFunc& warn,
                  const WalkFunc& visit) {
  ArchivePtr za;
  std::vector<CentralEntry> central;
  if (rt::Error err = openArchive(path, za, central)) return rt::Wrap(err, "open archive");
  auto warnf = [&](const std::string& text) {
    if (warn) warn(text);
  };

  for (size_t i = 0; i < central.size(); ++i) {
    if (scope.Done()) return scope.Err();
    const auto index = static_cast<zip_uint64_t>(i);
    // The stored name: the library's own turns a NUL byte into a blank.
    std::string_view rawName = central[i].name;
    auto name = CleanName(rawName);
    if (!name) {
      warnf(fmt::format("skipping archive entry {}: {}", rt::Quote(rawName), name.error()));
      continue;
    }
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), index, 0, &st) != 0) {
      return rt::Wrap(libzipError(zip_get_error(za.get())), "read archive");
    }
    Entry entry{.Name = std::move(*name),
                .Mode = entryMode(central[i]),
                .ModTime = entryTime(za.get(), index, st),
                .Size = static_cast<int64_t>(std::min<zip_uint64_t>(st.size, INT64_MAX))};

    if (entry.IsDir()) {
      entry.Mode = (entry.Mode & kModePerm) | 0700 | kModeDir;
      if (rt::Error err = visit(entry, OpenFunc())) return err;
      continue;
    }
    if (entry.IsSymlink()) {
      auto target = readLinkTarget(za.get(), index);
      if (!target) return rt::Wrapf(target.error(), "{}", entry.Name);
      entry.LinkTarget = std::move(*target);
      if (rt::Error err = visit(entry, OpenFunc())) return err;
      continue;
    }
    if (!entry.IsRegular()) {
      warnf(fmt::format("skipping archive entry {}: unsupported file type", rt::Quote(rawName)));
      continue;
    }
    const uint64_t declared = st.size;
    zip_t* archive = za.get();
    OpenFunc open = [&scope, archive, index, declared]() -> rt::Result<std::unique_ptr<Reader>> {
      auto file = openEntry(archive, index);
      if (!file) return rt::Fail(file.error());
      return std::make_unique<LimitedReader>(scope, std::move(*file), declared);
    };
    if (rt::Error err = visit(entry, open)) return err;
  }
  return {};
}

}  // namespace brelmoth::archive
