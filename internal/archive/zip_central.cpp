/*
 * Finds a zip file's central directory from the end of the file and copies the name, creator and
 * attributes out of each header. ReadCentralDirectory asks findDirectory for the count, size and
 * offset; that searches the tail backwards and turns to readZip64End when a field is saturated.
 * The claimed range is checked against the file size before readAt loads it in one piece, and the
 * headers are then parsed in memory. The u16, u32 and u64 helpers check no bounds, so callers must
 * make sure of the length first.
 */
#include "internal/archive/zip_central.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace brelmoth::archive {

const rt::Error ErrNotValidZip("zip: not a valid zip file");

namespace {

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr size_t kEndSize = 22;
constexpr size_t kZip64EndSize = 56;
constexpr size_t kZip64LocatorSize = 20;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kMaxComment = 65535;

uint16_t u16(std::string_view b, size_t at) {
  // The casts to uint8_t keep a signed char from spreading its sign bit over the high byte. The
  // low byte comes first: 0x34 0x12 gives 0x1234.
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
uint32_t u32(std::string_view b, size_t at) { return u16(b, at) | uint32_t{u16(b, at + 2)} << 16; }
uint64_t u64(std::string_view b, size_t at) { return u32(b, at) | uint64_t{u32(b, at + 4)} << 32; }

// Exactly `size` bytes at `offset`; a file that ends before is not a valid zip.
rt::Result<std::string> readAt(int fd, uint64_t offset, uint64_t size) {
  std::string out(size, '\0');
  size_t done = 0;
  while (done < size) {
    // pread may return fewer bytes than asked for, so the loop goes on from `done`.
    ssize_t got = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return rt::Fail(rt::Wrap(rt::OsError(errno), "read"));
    }
    if (got == 0) return rt::Fail(ErrNotValidZip);
    done += static_cast<size_t>(got);
  }
  return out;
}

struct Directory {
  uint64_t entries = 0;
  uint64_t size = 0;
  uint64_t offset = 0;
};

// The zip64 end record that the locator just before the end record at `end` points to.
rt::Result<Directory> readZip64End(int fd, uint64_t end) {
  if (end < kZip64LocatorSize) return rt::Fail(ErrNotValidZip);
  auto locator = readAt(fd, end - kZip64LocatorSize, kZip64LocatorSize);
  if (!locator) return rt::Fail(locator.error());
  if (u32(*locator, 0) != kZip64LocatorSignature) return rt::Fail(ErrNotValidZip);
  auto record = readAt(fd, u64(*locator, 8), kZip64EndSize);
  if (!record) return rt::Fail(record.error());
  if (u32(*record, 0) != kZip64EndSignature) return rt::Fail(ErrNotValidZip);
  return Directory{u64(*record, 32), u64(*record, 40), u64(*record, 48)};
}

// The end record is the last signature whose comment ends within the file.
rt::Result<Directory> findDirectory(int fd, uint64_t file_size) {
  if (file_size < kEndSize) return rt::Fail(ErrNotValidZip);
  const uint64_t tail_size = std::min<uint64_t>(file_size, kEndSize + kMaxComment);
  auto tail = readAt(fd, file_size - tail_size, tail_size);
  if (!tail) return rt::Fail(tail.error());
  // Starts one past the last possible position, because the condition decrements before the body
  // runs: a 22-byte tail gives 1, and only position 0 is tried.
  for (size_t at = tail->size() - kEndSize + 1; at-- > 0;) {
    if (u32(*tail, at) != kEndSignature) continue;
    // Skips signature bytes whose claimed comment would run past the end of the file, such as a
    // chance match inside a real comment.
    if (at + kEndSize + u16(*tail, at + 20) > tail->size()) continue;
    Directory dir{u16(*tail, at + 10), u32(*tail, at + 12), u32(*tail, at + 16)};
    if (dir.entries == 0xffff || dir.size == 0xffffffff || dir.offset == 0xffffffff) {
      return readZip64End(fd, file_size - tail_size + at);
    }
    return dir;
  }
  return rt::Fail(ErrNotValidZip);
}

}  // namespace

rt::Result<std::vector<CentralEntry>> ReadCentralDirectory(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return rt::Fail(rt::Wrap(rt::OsError(errno), "stat"));
  const auto file_size = static_cast<uint64_t>(st.st_size);
  auto dir = findDirectory(fd, file_size);
  if (!dir) return rt::Fail(dir.error());
  // Subtracting instead of adding offset and size avoids wraparound, and the first test keeps the
  // subtraction from going below zero. The last test bounds the reserve below: a 460-byte
  // directory can hold at most 10 entries.
  if (dir->offset > file_size || dir->size > file_size - dir->offset ||
      dir->entries > dir->size / kCentralHeaderSize) {
    return rt::Fail(ErrNotValidZip);
  }
  auto bytes = readAt(fd, dir->offset, dir->size);
  if (!bytes) return rt::Fail(bytes.error());
  const std::string_view b = *bytes;

  std::vector<CentralEntry> entries;
  entries.reserve(dir->entries);
  size_t at = 0;
  for (uint64_t i = 0; i < dir->entries; ++i) {
    if (b.size() - at < kCentralHeaderSize || u32(b, at) != kCentralSignature) {
      return rt::Fail(ErrNotValidZip);
    }
    const size_t name_size = u16(b, at + 28);
    const size_t rest = name_size + u16(b, at + 30) + u16(b, at + 32);
    // Name, extra field and comment must all fit, which also keeps `at` from passing the end of
    // `b`.
    if (b.size() - at - kCentralHeaderSize < rest) return rt::Fail(ErrNotValidZip);
    entries.push_back(
        CentralEntry{.name = std::string(b.substr(at + kCentralHeaderSize, name_size)),
                     .creator = static_cast<uint8_t>(u16(b, at + 4) >> 8),
                     .externalAttrs = u32(b, at + 38)});
    at += kCentralHeaderSize + rest;
  }
  return entries;
}

}  // namespace brelmoth::archive
