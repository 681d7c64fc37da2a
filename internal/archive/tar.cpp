/*
 * Wraps libarchive's streaming tar writer and reader behind Entry records. Both sides open their
 * stream lazily on first use and exchange bytes through static callbacks that receive the Impl as
 * their user pointer. libarchive learns only that a callback failed, so each Impl keeps the first
 * error of its own stream, and fail() prefers that over libarchive's text. On the writing side the
 * order is a header, then its data, for each entry, and Finish at the end.
 */
#include "internal/archive/tar.h"

#include <archive.h>
#include <archive_entry.h>

#include <chrono>
#include <vector>

namespace brelmoth::archive {
namespace {

constexpr size_t kReadBuffer = 64 * 1024;

rt::Error libarchiveError(::archive* a, std::string_view what) {
  const char* text = archive_error_string(a);
  return rt::Errorf("{}: {}", what, text ? text : "unknown tar error");
}

// Whatever is neither a directory nor a symbolic link is written as a regular file, so devices and
// pipes lose their type here.
mode_t typeOf(FileMode mode) {
  if (mode & kModeDir) return AE_IFDIR;
  if (mode & kModeSymlink) return AE_IFLNK;
  return AE_IFREG;
}

// The hard link test comes before the type switch because such an entry can also carry an ordinary
// file type, and would otherwise pass for a regular file without its content.
FileMode entryMode(::archive_entry* e) {
  FileMode mode = archive_entry_perm(e) & kModePerm;
  if (archive_entry_hardlink(e) != nullptr) return mode | kModeIrregular;
  switch (archive_entry_filetype(e)) {
    case AE_IFREG:
      return mode;
    case AE_IFDIR:
      return mode | kModeDir;
    case AE_IFLNK:
      return mode | kModeSymlink;
    case AE_IFCHR:
      return mode | kModeDevice | kModeCharDevice;
    case AE_IFBLK:
      return mode | kModeDevice;
    case AE_IFIFO:
      return mode | kModeNamedPipe;
    case AE_IFSOCK:
      return mode | kModeSocket;
    default:
      return mode | kModeIrregular;
  }
}

}  // namespace

// --- TarWriter ------------------------------------------------------------------------------

struct TarWriter::Impl {
  rt::Writer& out;
  Owner owner;
  ::archive* a = archive_write_new();
  ::archive_entry* entry = archive_entry_new();
  rt::Error out_err;  // the first failure of `out`, which libarchive only sees as -1
  bool opened = false;
  bool finished = false;

  Impl(rt::Writer& o, Owner w) : out(o), owner(w) {}
  ~Impl() {
    archive_entry_free(entry);
    archive_write_free(a);
  }

  // Called by libarchive whenever it has a block ready, which can be long after the WriteData that
  // supplied the bytes. A failure of `out` may therefore surface from a later header or from
  // Finish.
  static la_ssize_t write(::archive*, void* self, const void* buf, size_t n) {
    auto* impl = static_cast<Impl*>(self);
    if (rt::Error err = impl->out.Write(std::string_view(static_cast<const char*>(buf), n))) {
      if (!impl->out_err) impl->out_err = err;
      return -1;
    }
    return static_cast<la_ssize_t>(n);
  }

  rt::Error fail(std::string_view what) { return out_err ? out_err : libarchiveError(a, what); }

  rt::Error open() {
    if (opened) return {};
    // Set before the attempt, so the setup calls are made once even if one of them fails.
    opened = true;
    // The BINARY charset stores names as the bytes they are, without conversion from the locale. A
    // last block size of 1 keeps libarchive from padding the final block to its full length.
    // Result codes get more negative with severity, so "< ARCHIVE_WARN" lets warnings through and
    // stops at real failures.
    if (archive_write_set_format_pax_restricted(a) != ARCHIVE_OK ||
        archive_write_set_options(a, "hdrcharset=BINARY") < ARCHIVE_WARN ||
        archive_write_set_bytes_in_last_block(a, 1) != ARCHIVE_OK ||
        archive_write_open2(a, this, nullptr, &Impl::write, nullptr, nullptr) != ARCHIVE_OK) {
      return fail("start the tar stream");
    }
    return {};
  }
};

TarWriter::TarWriter(rt::Writer& out, Owner owner) : impl_(std::make_unique<Impl>(out, owner)) {}
TarWriter::~TarWriter() = default;

rt::Error TarWriter::WriteHeader(const Entry& entry) {
  if (rt::Error err = impl_->open()) return err;
  ::archive_entry* e = impl_->entry;
  // One entry object serves all headers; without clearing it, the link target of an earlier
  // symbolic link would carry over to the next entry.
  archive_entry_clear(e);
  archive_entry_copy_pathname(e, entry.Name.c_str());
  archive_entry_set_filetype(e, typeOf(entry.Mode));
  archive_entry_set_perm(e, entry.Mode & kModePerm);
  archive_entry_set_uid(e, impl_->owner.UID);
  archive_entry_set_gid(e, impl_->owner.GID);
  auto time = entry.ModTime.value_or(std::chrono::system_clock::now());
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  // Splits the count into seconds and the remainder: 1700000000005000000 ns gives 1700000000 s and
  // 5000000 ns.
  archive_entry_set_mtime(e, ns / 1000000000, ns % 1000000000);
  if (entry.IsSymlink()) archive_entry_copy_symlink(e, entry.LinkTarget.c_str());
  // The size tells a tar reader how many content bytes follow the header, so entries without
  // content must say 0 whatever Entry.Size holds.
  archive_entry_set_size(e, entry.IsRegular() ? entry.Size : 0);
  if (archive_write_header(impl_->a, e) < ARCHIVE_WARN) return impl_->fail("write a tar header");
  return {};
}

rt::Error TarWriter::WriteData(std::string_view bytes) {
  // libarchive may accept fewer bytes than offered, so the rest is offered again. A return of 0
  // counts as failure, since the loop would otherwise never end.
  while (!bytes.empty()) {
    la_ssize_t n = archive_write_data(impl_->a, bytes.data(), bytes.size());
    if (n <= 0) return impl_->fail("write tar content");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

rt::Error TarWriter::Finish() {
  if (impl_->finished) return {};
  impl_->finished = true;
  // Opens the stream if no header was written, so that an archive without entries still comes out
  // as a valid empty tar.
  if (rt::Error err = impl_->open()) return err;
  if (archive_write_close(impl_->a) != ARCHIVE_OK) return impl_->fail("finish the tar stream");
  return {};
}

// --- TarReader ------------------------------------------------------------------------------

struct TarReader::Impl {
  rt::Reader& in;
  ::archive* a = archive_read_new();
  // libarchive gets a pointer into this buffer rather than a copy, so it has to live as long as
  // the Impl and is refilled only when the next block is requested.
  std::vector<char> buf = std::vector<char>(kReadBuffer);
  rt::Error in_err;  // the first failure of `in`
  bool opened = false;

  explicit Impl(rt::Reader& r) : in(r) {}
  ~Impl() { archive_read_free(a); }

  // Hands over one buffer's worth per call; a count of 0 tells libarchive that the input has
  // ended.
  static la_ssize_t read(::archive*, void* self, const void** out) {
    auto* impl = static_cast<Impl*>(self);
    auto n = impl->in.Read(impl->buf.data(), impl->buf.size());
    if (!n) {
      if (!impl->in_err) impl->in_err = n.error();
      return -1;
    }
    *out = impl->buf.data();
    return static_cast<la_ssize_t>(*n);
  }

  rt::Error fail(std::string_view what) { return in_err ? in_err : libarchiveError(a, what); }
};

TarReader::TarReader(rt::Reader& in) : impl_(std::make_unique<Impl>(in)) {}
TarReader::~TarReader() = default;

rt::Result<std::optional<Entry>> TarReader::Next() {
  ::archive* a = impl_->a;
  if (!impl_->opened) {
    impl_->opened = true;
    // Only the tar format is enabled and no decompression filter, so the input has to be a plain
    // tar stream.
    if (archive_read_support_format_tar(a) != ARCHIVE_OK ||
        archive_read_open2(a, impl_.get(), nullptr, &Impl::read, nullptr, nullptr) != ARCHIVE_OK) {
      return rt::Fail(impl_->fail("read the tar stream"));
    }
  }
  ::archive_entry* e = nullptr;
  int rc = archive_read_next_header(a, &e);
  if (rc == ARCHIVE_EOF) return std::nullopt;
  if (rc < ARCHIVE_WARN) return rt::Fail(impl_->fail("read the tar stream"));

  Entry entry;
  const char* name = archive_entry_pathname(e);
  // The plain accessor gives null when the name cannot be expressed in the current locale; the
  // UTF-8 form is then tried, and an empty name is the last resort. Link targets below follow the
  // same steps.
  if (!name) name = archive_entry_pathname_utf8(e);
  entry.Name = name ? name : "";
  entry.Mode = entryMode(e);
  entry.Size = archive_entry_size(e);
  if (archive_entry_mtime_is_set(e)) {
    entry.ModTime = TimeFromUnix(archive_entry_mtime(e), archive_entry_mtime_nsec(e));
  }
  if (entry.IsSymlink()) {
    const char* target = archive_entry_symlink(e);
    if (!target) target = archive_entry_symlink_utf8(e);
    entry.LinkTarget = target ? target : "";
  }
  return entry;
}

rt::Result<size_t> TarReader::Read(std::span<char> buf) {
  la_ssize_t n = archive_read_data(impl_->a, buf.data(), buf.size());
  if (n < 0) return rt::Fail(impl_->fail("read tar content"));
  return static_cast<size_t>(n);
}

rt::Error WriteDirChain(TarWriter& tar, std::string_view rel, uint32_t mode) {
  std::string prefix;
  // After the last segment `from` is rel.size() + 1, which ends the loop. Empty and "." segments
  // add no level, so "a//b/." gives "a/" and "a/b/".
  for (size_t from = 0; from <= rel.size();) {
    size_t slash = rel.find('/', from);
    if (slash == std::string_view::npos) slash = rel.size();
    std::string_view part = rel.substr(from, slash - from);
    from = slash + 1;
    if (part.empty() || part == ".") continue;
    prefix.append(part).push_back('/');
    if (rt::Error err = tar.WriteHeader({.Name = prefix, .Mode = kModeDir | mode})) return err;
  }
  return {};
}

}  // namespace brelmoth::archive
