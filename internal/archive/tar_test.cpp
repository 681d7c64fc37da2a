/*
 * Checks the tar writer and reader against each other and the reader against damaged or unusual
 * input. Archives are built in memory, by TarWriter or by libarchive directly, and go back through
 * TarReader by way of StringReader. The cases cover a round trip of names, modes, times and
 * content, a stream cut short, and modification times that the clock type cannot hold.
 */
#include "internal/archive/tar.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

namespace brelmoth::archive {
namespace {

// Reads a whole string as an rt::Reader.
class StringReader : public rt::Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  // Gives 0 once the data is used up, which TarReader passes on as the end of its input.
  rt::Result<size_t> Read(char* buf, size_t max) override {
    size_t n = std::min(max, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

struct ReadBack {
  archive::Entry entry;
  std::string content;
};

// Collects entries until the end or the first error. An error is recorded as a test failure, and
// the entries read so far are still returned.
std::vector<ReadBack> readAll(std::string data) {
  StringReader in(std::move(data));
  TarReader tar(in);
  std::vector<ReadBack> out;
  for (;;) {
    auto next = tar.Next();
    EXPECT_TRUE(next.has_value()) << next.error().Message();
    if (!next || !*next) break;
    ReadBack r{.entry = **next};
    // Smaller than the 11 bytes of "hello world", so that content has to be put together from
    // several reads.
    char buf[7];
    for (;;) {
      auto n = tar.Read(buf);
      EXPECT_TRUE(n.has_value());
      if (!n || *n == 0) break;
      r.content.append(buf, *n);
    }
    out.push_back(std::move(r));
  }
  return out;
}

TEST(TarTest, WrittenEntriesReadBack) {
  rt::StringWriter out;
  TarWriter tar(out, Owner{.UID = 1000, .GID = 50});
  // The 5 ms need a pax record, as the classic tar header holds whole seconds only.
  const auto when = archive::Time(std::chrono::seconds(1700000000) + std::chrono::milliseconds(5));
  // Too long for the classic header: the name field takes 100 bytes and the prefix 155, but
  // everything before "/file" is already 11 + 150 = 161 bytes. The name survives only through a
  // pax record.
  const std::string long_name = "abcd1234/0/" + std::string(150, 'n') + "/file";
  ASSERT_FALSE(WriteDirChain(tar, "abcd1234/0/group/project", 0755));
  ASSERT_FALSE(tar.WriteHeader({.Name = long_name, .Mode = 0640, .ModTime = when, .Size = 11}));
  ASSERT_FALSE(tar.WriteData("hello "));
  ASSERT_FALSE(tar.WriteData("world"));
  ASSERT_FALSE(
      tar.WriteHeader({.Name = "link", .Mode = archive::kModeSymlink | 0777, .LinkTarget = "a/b"}));
  ASSERT_FALSE(tar.Finish());

  auto entries = readAll(out.data());
  std::vector<std::string> names;
  for (const ReadBack& r : entries) names.push_back(r.entry.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"abcd1234/", "abcd1234/0/", "abcd1234/0/group/",
                                             "abcd1234/0/group/project/", long_name, "link"}));
  // Stops the test here if the count is off, since the checks below index into the vector.
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[0].entry.Mode, archive::kModeDir | 0755);
  EXPECT_EQ(entries[4].entry.Mode, 0640u);
  EXPECT_EQ(entries[4].content, "hello world");
  EXPECT_EQ(entries[4].entry.ModTime, when);
  EXPECT_EQ(entries[5].entry.Mode, archive::kModeSymlink | 0777);
  EXPECT_EQ(entries[5].entry.LinkTarget, "a/b");
}

TEST(TarTest, ReaderReportsATruncatedStream) {
  rt::StringWriter out;
  TarWriter tar(out, Owner{});
  ASSERT_FALSE(tar.WriteHeader({.Name = "f", .Mode = 0644, .Size = 100000}));
  ASSERT_FALSE(tar.WriteData(std::string(100000, 'x')));
  ASSERT_FALSE(tar.Finish());
  // The file announces 100000 bytes, so cutting the stream at 50000 lands inside its content, well
  // after an intact header.
  StringReader in(out.data().substr(0, 50000));
  TarReader reader(in);
  rt::Error failure;
  for (bool more = true; more && !failure;) {
    auto next = reader.Next();
    if (!next) failure = next.error();
    if (!next || !*next) break;
    char buf[4096];
    for (;;) {
      auto n = reader.Read(buf);
      // The cut may show up while reading content or while moving to the next entry, so an error
      // from either call counts.
      if (!n) failure = n.error();
      if (!n || *n == 0) break;
    }
  }
  EXPECT_TRUE(failure) << "a cut stream read as complete";
}

// A pax tar of one empty file with the given modification time, as the Engine writes it.
std::string paxFileDated(int64_t seconds, long nanos) {
  // Goes to libarchive directly because TarWriter takes its time from Entry.ModTime, a Time, which
  // cannot hold the dates this test needs.
  std::string out(8192, '\0');
  size_t used = 0;
  ::archive* a = archive_write_new();
  archive_write_set_format_pax(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  ::archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "f");
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_entry_set_mtime(e, seconds, nanos);
  archive_write_header(a, e);
  archive_entry_free(e);
  // Closing flushes what the writer still holds, so `used` is final only after this and the resize
  // has to come later.
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// Times past the nanosecond clock's range (files dated 2300 or 1600) are pinned to its ends.
TEST(TarTest, ModificationTimesOutsideTheClockArePinned) {
  // A signed 64-bit count of nanoseconds reaches about 9223372036 seconds either side of 1970. The
  // first two cases lie beyond that at each end; the third is in range and must come back to the
  // nanosecond.
  const struct {
    int64_t seconds;
    long nanos;
    Time want;
  } cases[] = {
      {10413792000, 5, Time::max()},   // 2300-01-01
      {-11676096000, 0, Time::min()},  // 1600-01-01
      {1700000000, 5, Time(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(5))},
  };
  for (const auto& c : cases) {
    auto entries = readAll(paxFileDated(c.seconds, c.nanos));
    ASSERT_EQ(entries.size(), 1u) << c.seconds;
    EXPECT_EQ(entries[0].entry.ModTime, c.want) << c.seconds;
  }
}

}  // namespace
}  // namespace brelmoth::archive
