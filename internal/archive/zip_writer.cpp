/*
 * Writes a zip archive front to back without seeking, so it can go to any rt::Writer. Add ends the
 * previous entry and writes a local header; stored content goes out at once, while deflated
 * content arrives through Write and is compressed by deflateChunk. finishEntry then appends the
 * checksum and sizes, and Close writes the central directory from the records kept in central_.
 * Output passes through emit, which keeps offset_ in step. Errors set in err_ are final, and
 * without Close the archive has no directory.
 */
#include "internal/archive/zip_writer.h"

#include <zlib.h>

#include <ctime>

#include "internal/archive/zip_central.h"

namespace brelmoth::archive {
namespace {

constexpr uint32_t kLocalHeaderSig = 0x04034b50;
constexpr uint32_t kCentralHeaderSig = 0x02014b50;
constexpr uint32_t kDataDescriptorSig = 0x08074b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr uint16_t kVersion20 = 20;
constexpr uint16_t kVersion45 = 45;  // zip64
constexpr uint16_t kFlagDataDescriptor = 0x0008;
constexpr uint16_t kFlagUtf8 = 0x0800;
constexpr uint16_t kMethodStore = 0;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr uint16_t kTimestampExtraId = 0x5455;
constexpr uint32_t kMax32 = 0xffffffff;
constexpr uint16_t kMax16 = 0xffff;
// Serves both as the size of the deflate output buffer and as the threshold at which Close passes
// on directory bytes.
constexpr size_t kDeflateOut = 64 * 1024;

// Low byte first, as zip requires; put32 and put64 build on this, so 0x04034b50 comes out as 50 4b
// 03 04.
void put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& s, uint32_t v) {
  put16(s, static_cast<uint16_t>(v & 0xffff));
  put16(s, static_cast<uint16_t>(v >> 16));
}
void put64(std::string& s, uint64_t v) {
  put32(s, static_cast<uint32_t>(v & kMax32));
  put32(s, static_cast<uint32_t>(v >> 32));
}

// True only for a name with at least one non-ASCII character whose lead and continuation bytes all
// match UTF-8 patterns. "a" gives false, the bytes c3 a9 give true, and a lone c3 gives false,
// leaving the name unmarked.
bool needsUtf8Flag(std::string_view name) {
  bool nonAscii = false;
  for (size_t i = 0; i < name.size();) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    nonAscii = true;
    size_t len = (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
    if (len == 0 || i + len > name.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(name[i + k]) & 0xc0) != 0x80) return false;
    }
    i += len;
  }
  return nonAscii;
}

struct DosTime {
  uint16_t time = 0;
  uint16_t date = (1 << 5) | 1;  // 1980-01-01
};

DosTime dosTime(const std::optional<Time>& t) {
  DosTime d;
  if (!t) return d;
  time_t secs = std::chrono::system_clock::to_time_t(*t);
  struct tm f;
  // The year field has 7 bits counted from 1980, so it reaches 2107, which is tm_year 207. Other
  // years keep the default date.
  if (gmtime_r(&secs, &f) == nullptr || f.tm_year < 80 || f.tm_year > 207) return d;
  // 2024-03-15 gives 44 << 9 | 3 << 5 | 15 = 22639.
  d.date = static_cast<uint16_t>(((f.tm_year - 80) << 9) | ((f.tm_mon + 1) << 5) | f.tm_mday);
  // Seconds are stored halved to fit 5 bits, so 31 becomes 15 and reads back as 30.
  d.time = static_cast<uint16_t>((f.tm_hour << 11) | (f.tm_min << 5) | (f.tm_sec / 2));
  return d;
}

// The extended-timestamp extra field with the modification time, when it fits.
std::string timestampExtra(const std::optional<Time>& t) {
  std::string extra;
  if (!t) return extra;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
  if (secs < 0 || secs > int64_t{kMax32}) return extra;
  put16(extra, kTimestampExtraId);
  // The payload length: one flag byte and four bytes of time.
  put16(extra, 5);
  extra.push_back(1);  // modification time present
  put32(extra, static_cast<uint32_t>(secs));
  return extra;
}

}  // namespace

// What the central directory needs to know about an entry, held until Close, so memory grows with
// the number of entries. For a deflated entry crc and both sizes stay zero until finishEntry fills
// them in.
struct ZipWriter::CentralRecord {
  std::string name;
  std::string timestamp;  // extra field
  uint16_t flags = 0;
  uint16_t method = 0;
  DosTime time;
  uint32_t crc = 0;
  uint64_t compressed = 0;
  uint64_t uncompressed = 0;
  uint64_t offset = 0;
  uint32_t externalAttrs = 0;
  // Decided from the expected size before any content is seen; it raises the version and forces
  // 8-byte sizes in the data descriptor.
  bool zip64Expected = false;
};

ZipWriter::ZipWriter(rt::Writer& out) : out_(out) {}

ZipWriter::~ZipWriter() {
  if (zs_) deflateEnd(zs_.get());
}

rt::Error ZipWriter::emit(std::string_view bytes) {
  if (err_) return err_;
  if (rt::Error err = out_.Write(bytes)) {
    err_ = err;
    return err_;
  }
  // Counted only after a successful write, because entry offsets and the directory's position are
  // taken from it.
  offset_ += bytes.size();
  return {};
}

rt::Error ZipWriter::Add(const ZipHeader& h, std::string_view storedContent) {
  // Must run before rec.offset is taken, since ending the previous entry still writes bytes and
  // moves offset_.
  if (rt::Error err = finishEntry()) return err;
  // The header's length field has 16 bits. This refusal does not set err_, and nothing of the new
  // entry has been written, so further entries can follow.
  if (h.Name.size() > kMax16)
    return rt::Errorf("{}...: name too long for a zip entry", h.Name.substr(0, 64));

  CentralRecord rec;
  rec.name = h.Name;
  rec.timestamp = timestampExtra(h.ModTime);
  rec.flags = needsUtf8Flag(h.Name) ? kFlagUtf8 : 0;
  rec.method = h.Deflate ? kMethodDeflate : kMethodStore;
  rec.time = dosTime(h.ModTime);
  rec.offset = offset_;
  // The Unix mode takes the upper 16 bits and the MS-DOS attributes the low ones: a directory with
  // mode 0755 is 0x41ed, which gives 0x41ed0010.
  rec.externalAttrs = h.UnixMode << 16;
  if ((h.UnixMode & 0170000) == 0040000) rec.externalAttrs |= kMsdosDir;
  if ((h.UnixMode & 0200) == 0) rec.externalAttrs |= kMsdosReadOnly;
  if (h.Deflate) {
    rec.flags |= kFlagDataDescriptor;
    rec.zip64Expected = h.ExpectedSize >= kMax32;
  } else {
    // Stored content is already complete, so its checksum and sizes go straight into the local
    // header and no data descriptor follows.
    rec.crc = crc32(0, reinterpret_cast<const Bytef*>(storedContent.data()),
                    static_cast<uInt>(storedContent.size()));
    rec.compressed = rec.uncompressed = storedContent.size();
  }

  std::string local;
  local.reserve(30 + h.Name.size() + rec.timestamp.size());
  put32(local, kLocalHeaderSig);
  put16(local, rec.zip64Expected ? kVersion45 : kVersion20);
  put16(local, rec.flags);
  put16(local, rec.method);
  put16(local, rec.time.time);
  put16(local, rec.time.date);
  put32(local, rec.crc);  // zero for deflated entries: the data descriptor carries them
  put32(local, static_cast<uint32_t>(rec.compressed));
  put32(local, static_cast<uint32_t>(rec.uncompressed));
  put16(local, static_cast<uint16_t>(h.Name.size()));
  put16(local, static_cast<uint16_t>(rec.timestamp.size()));
  local += h.Name;
  local += rec.timestamp;
  if (rt::Error err = emit(local)) return err;
  if (!h.Deflate) {
    if (rt::Error err = emit(storedContent)) return err;
    central_.push_back(std::move(rec));
    return {};
  }

  if (!zs_) {
    zs_ = std::make_unique<z_stream>();
    // Negative window bits make zlib emit a raw deflate stream without its own header and trailer,
    // which is the form zip entries hold.
    if (deflateInit2(zs_.get(), Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
      zs_.reset();
      err_ = rt::Error("zip: cannot start compression");
      return err_;
    }
    zbuf_.reset(new char[kDeflateOut]);
  } else {
    // One stream serves all deflated entries; the reset keeps its allocated memory.
    deflateReset(zs_.get());
  }
  // finishEntry completes central_.back(), so no other record may be added while this entry is
  // open; Add ensures that by finishing the open entry first.
  central_.push_back(std::move(rec));
  open_ = true;
  crc_ = 0;
  compressed_ = uncompressed_ = 0;
  return {};
}

// Compresses `bytes` and emits the output one buffer at a time. With `finish` it also drains what
// zlib still holds and ends the stream.
rt::Error ZipWriter::deflateChunk(std::string_view bytes, bool finish) {
  z_stream* zs = zs_.get();
  zs->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs->avail_in = static_cast<uInt>(bytes.size());
  for (;;) {
    zs->next_out = reinterpret_cast<Bytef*>(zbuf_.get());
    zs->avail_out = kDeflateOut;
    int rc = deflate(zs, finish ? Z_FINISH : Z_NO_FLUSH);
    // Z_BUF_ERROR is let through on purpose: it only means no progress was possible, as when the
    // previous round exactly filled the buffer and nothing was left.
    if (rc == Z_STREAM_ERROR) {
      err_ = rt::Error("zip: compression failed");
      return err_;
    }
    size_t produced = kDeflateOut - zs->avail_out;
    if (produced > 0) {
      if (rt::Error err = emit(std::string_view(zbuf_.get(), produced))) return err;
      compressed_ += produced;
    }
    // Without `finish`, a full output buffer may mean that zlib has more to give, so used-up input
    // alone does not end the loop. With `finish`, only Z_STREAM_END does.
    if (finish ? rc == Z_STREAM_END : (zs->avail_in == 0 && zs->avail_out != 0)) return {};
  }
}

rt::Error ZipWriter::Write(std::string_view bytes) {
  if (err_) return err_;
  if (!open_) {
    err_ = rt::Error("zip: write outside a deflated entry");
    return err_;
  }
  // zlib counts in 32 bits: feed large writes in parts.
  constexpr size_t kPart = 1u << 30;
  while (!bytes.empty()) {
    // A write of 2.5 GiB goes through as parts of 1, 1 and 0.5 GiB.
    std::string_view part = bytes.substr(0, kPart);
    // The checksum covers the uncompressed bytes, so it is taken before compression.
    crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(part.data()), static_cast<uInt>(part.size()));
    uncompressed_ += part.size();
    if (rt::Error err = deflateChunk(part, false)) return err;
    bytes.remove_prefix(part.size());
  }
  return {};
}

rt::Error ZipWriter::finishEntry() {
  if (err_) return err_;
  if (!open_) return {};
  open_ = false;
  // Runs even if Write was never called, so an empty entry still gets a properly ended deflate
  // stream.
  if (rt::Error err = deflateChunk({}, true)) return err;
  CentralRecord& rec = central_.back();
  rec.crc = crc_;
  rec.compressed = compressed_;
  rec.uncompressed = uncompressed_;
  std::string desc;
  put32(desc, kDataDescriptorSig);
  put32(desc, rec.crc);
  if (rec.zip64Expected || rec.compressed >= kMax32 || rec.uncompressed >= kMax32) {
    put64(desc, rec.compressed);
    put64(desc, rec.uncompressed);
  } else {
    put32(desc, static_cast<uint32_t>(rec.compressed));
    put32(desc, static_cast<uint32_t>(rec.uncompressed));
  }
  return emit(desc);
}

rt::Error ZipWriter::Close() {
  if (rt::Error err = finishEntry()) return err;
  const uint64_t cdStart = offset_;
  std::string cd;
  for (const CentralRecord& r : central_) {
    std::string zip64;
    // Only values that do not fit are listed, in the fixed order uncompressed, compressed, offset.
    // A reader knows which are present from the 32-bit fields set to all ones below. A small entry
    // at offset 5 GiB thus gets just 8 bytes here.
    if (r.uncompressed >= kMax32) put64(zip64, r.uncompressed);
    if (r.compressed >= kMax32) put64(zip64, r.compressed);
    if (r.offset >= kMax32) put64(zip64, r.offset);
    std::string extra;
    if (!zip64.empty()) {
      put16(extra, kZip64ExtraId);
      put16(extra, static_cast<uint16_t>(zip64.size()));
      extra += zip64;
    }
    extra += r.timestamp;
    const uint16_t version = (!zip64.empty() || r.zip64Expected) ? kVersion45 : kVersion20;
    put32(cd, kCentralHeaderSig);
    // The high byte names the creator system and tells readers that the external attributes hold a
    // Unix mode: 3 << 8 | 20 is 0x0314.
    put16(cd, static_cast<uint16_t>((kCreatorUnix << 8) | version));
    put16(cd, version);
    put16(cd, r.flags);
    put16(cd, r.method);
    put16(cd, r.time.time);
    put16(cd, r.time.date);
    put32(cd, r.crc);
    put32(cd, r.compressed >= kMax32 ? kMax32 : static_cast<uint32_t>(r.compressed));
    put32(cd, r.uncompressed >= kMax32 ? kMax32 : static_cast<uint32_t>(r.uncompressed));
    put16(cd, static_cast<uint16_t>(r.name.size()));
    put16(cd, static_cast<uint16_t>(extra.size()));
    put16(cd, 0);  // comment
    put16(cd, 0);  // disk
    put16(cd, 0);  // internal attributes
    put32(cd, r.externalAttrs);
    put32(cd, r.offset >= kMax32 ? kMax32 : static_cast<uint32_t>(r.offset));
    cd += r.name;
    cd += extra;
    // Keeps the text in memory small for archives with many entries; the directory's size comes
    // from offset_, so sending it in pieces does not matter.
    if (cd.size() >= kDeflateOut) {
      if (rt::Error err = emit(cd)) return err;
      cd.clear();
    }
  }
  if (rt::Error err = emit(cd)) return err;
  // Also the position of the zip64 end record, if one follows; the locator below points to it.
  const uint64_t cdEnd = offset_;
  const uint64_t cdSize = cdEnd - cdStart;
  const uint64_t count = central_.size();

  std::string end;
  // The limits themselves count as too large, because all ones is the marker for "see the zip64
  // record": 65535 entries already need it.
  if (count >= kMax16 || cdSize >= kMax32 || cdStart >= kMax32) {
    put32(end, kZip64EndSig);
    // The record has 56 bytes, less 12 for the signature and this field.
    put64(end, 44);  // size of the rest of this record
    put16(end, (kCreatorUnix << 8) | kVersion45);
    put16(end, kVersion45);
    put32(end, 0);
    put32(end, 0);
    // Written twice: the entries on this disk and the entries in total, which are equal in a
    // single-file archive.
    put64(end, count);
    put64(end, count);
    put64(end, cdSize);
    put64(end, cdStart);
    put32(end, kZip64LocatorSig);
    put32(end, 0);
    put64(end, cdEnd);
    // The total number of disks.
    put32(end, 1);
  }
  // Written with zip64 too, directly after the locator, because readers such as findDirectory
  // start from this record and look for the locator just before it.
  put32(end, kEndSig);
  put16(end, 0);
  put16(end, 0);
  put16(end, count >= kMax16 ? kMax16 : static_cast<uint16_t>(count));
  put16(end, count >= kMax16 ? kMax16 : static_cast<uint16_t>(count));
  put32(end, cdSize >= kMax32 ? kMax32 : static_cast<uint32_t>(cdSize));
  put32(end, cdStart >= kMax32 ? kMax32 : static_cast<uint32_t>(cdStart));
  put16(end, 0);  // comment
  rt::Error err = emit(end);
  central_.clear();
  return err;
}

}  // namespace brelmoth::archive
