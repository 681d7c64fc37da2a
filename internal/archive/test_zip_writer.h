// A small zip writer for test fixtures: every header field is set by the test, so fixtures can
// hold what no well-behaved writer produces (wrong sizes, odd creators, hostile names).
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace brelmoth::archive::testing {

// One zip member. The defaults describe a stored regular file made on Unix, so a test sets only
// the fields it is about.
struct ZipFixtureEntry {
  std::string name;
  std::string content;
  // For a Unix creator the upper 16 bits hold the st_mode value, file type included, hence the
  // shift.
  uint32_t externalAttrs = 0100644u << 16;
  uint8_t creator = 3;  // 3 Unix, 0 MS-DOS, 11 NTFS
  bool deflate = false;
  int64_t declaredSize = -1;  // the uncompressed size written in the headers; -1: the real one
  uint16_t dosTime = 0;
  // DOS dates pack the day in bits 0-4, the month in bits 5-8 and the years since 1980 above, so
  // January 1st is (1 << 5) | 1 = 33. Months and days count from 1, which makes 0 no real date.
  uint16_t dosDate = (1 << 5) | 1;  // 1980-01-01
};

inline ZipFixtureEntry FixtureFile(std::string name, std::string content, uint32_t perm = 0644) {
  return {.name = std::move(name),
          .content = std::move(content),
          .externalAttrs = (0100000u | perm) << 16};
}
inline ZipFixtureEntry FixtureDir(std::string name, uint32_t perm = 0755) {
  return {.name = std::move(name), .externalAttrs = (0040000u | perm) << 16};
}
// Zip has no field for a link target; it is stored as the member's content, and the mode marks the
// member as a link.
inline ZipFixtureEntry FixtureLink(std::string name, std::string target) {
  return {.name = std::move(name), .content = std::move(target), .externalAttrs = 0120777u << 16};
}

// Negative window bits make zlib leave out its own header and checksum, as zip members hold bare
// deflate data. The output buffer is sized by deflateBound, so a single call with Z_FINISH can
// complete the stream.
inline std::string RawDeflate(const std::string& in) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, in.size()) + 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Writes each local header with its data straight to `out` and gathers the matching directory
// records in `central`, which is appended once all members are placed.
inline std::string BuildZip(const std::vector<ZipFixtureEntry>& entries) {
  std::string out, central;
  // Zip integers are little-endian: 0x04034b50 goes out as the bytes 50 4b 03 04, the low half
  // first.
  auto u16 = [](std::string& s, uint32_t v) {
    s.push_back(char(v & 0xff));
    s.push_back(char((v >> 8) & 0xff));
  };
  auto u32 = [&](std::string& s, uint32_t v) {
    u16(s, v & 0xffff);
    u16(s, v >> 16);
  };
  for (const ZipFixtureEntry& e : entries) {
    const std::string data = e.deflate ? RawDeflate(e.content) : e.content;
    // Taken over the real, uncompressed content, so the checksum stays right even when
    // declaredSize gives a false length.
    const uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(e.content.data()),
                               static_cast<uInt>(e.content.size()));
    // Only negative values mean "use the real size"; a declared size of 0 is written as 0.
    const uint32_t usize =
        e.declaredSize >= 0 ? uint32_t(e.declaredSize) : uint32_t(e.content.size());
    // Has to be read before the local header is appended, because the directory record points to
    // the header's first byte.
    const uint32_t offset = uint32_t(out.size());
    const uint16_t method = e.deflate ? 8 : 0;
    u32(out, 0x04034b50);
    u16(out, 20), u16(out, 0), u16(out, method), u16(out, e.dosTime), u16(out, e.dosDate);
    u32(out, crc), u32(out, uint32_t(data.size())), u32(out, usize);
    u16(out, uint32_t(e.name.size())), u16(out, 0);
    out += e.name;
    out += data;

    u32(central, 0x02014b50);
    // The creator goes into the high byte, so Unix (3) gives 3 * 256 + 20 = 788.
    u16(central, (uint32_t(e.creator) << 8) | 20), u16(central, 20), u16(central, 0);
    u16(central, method), u16(central, e.dosTime), u16(central, e.dosDate);
    u32(central, crc), u32(central, uint32_t(data.size())), u32(central, usize);
    u16(central, uint32_t(e.name.size())), u16(central, 0), u16(central, 0);
    u16(central, 0), u16(central, 0), u32(central, e.externalAttrs), u32(central, offset);
    central += e.name;
  }
  // Taken before the directory is appended, as the end record must give the position where it
  // starts.
  const uint32_t cdOffset = uint32_t(out.size());
  out += central;
  u32(out, 0x06054b50);
  // The member count appears twice, for this disk and for the whole archive, which are the same in
  // a single-file zip.
  u16(out, 0), u16(out, 0), u16(out, uint32_t(entries.size())), u16(out, uint32_t(entries.size()));
  u32(out, uint32_t(central.size())), u32(out, cdOffset), u16(out, 0);
  return out;
}

}  // namespace brelmoth::archive::testing
