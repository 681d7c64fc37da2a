/*
 * Checks the trace buffer against real files: the fixture gives each test a fresh temporary
 * directory, tests that need a buffer create it there, and what is read back is compared with the
 * expected bytes, size and CRC. The cases cover file mode and deletion, the cut at the edges of
 * the limit, range checks, a failing write, and writers racing a reader. The write failure is
 * produced by swapping the descriptor under the buffer, found through /proc, so that test needs
 * Linux.
 */
#include "internal/trace/buffer.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/rt/crypto.h"
#include "internal/rt/tempfile.h"

namespace brelmoth::trace {
namespace {

namespace fs = std::filesystem;

class BufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = rt::MkdirTemp(::testing::TempDir(), "buffer-test-*");
    ASSERT_TRUE(dir) << dir.error().Message();
    dir_ = *dir;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Uses EXPECT rather than ASSERT because a fatal assertion can return only from a void function;
  // on failure the caller gets null.
  std::unique_ptr<Buffer> newBuffer(int64_t limit) {
    auto b = NewBuffer(dir_, limit);
    EXPECT_TRUE(b) << b.error().Message();
    return b ? std::move(*b) : nullptr;
  }

  std::vector<fs::path> files() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path());
    return out;
  }

  // Everything stored, read back through the buffer.
  static std::string contents(const Buffer& b) {
    auto all = b.ReadRange(0, b.Size());
    EXPECT_TRUE(all) << all.error().Message();
    return all ? *all : "";
  }

  std::string dir_;
};

TEST_F(BufferTest, FileNameModeAndLifetime) {
  auto b = newBuffer(0);
  auto found = files();
  ASSERT_EQ(found.size(), 1u);
  const std::string name = found[0].filename();
  EXPECT_TRUE(name.starts_with("brelmoth-trace-") && name.ends_with(".log")) << name;
  EXPECT_GT(name.size(), std::string("brelmoth-trace-.log").size());
  struct stat st;
  ASSERT_EQ(::stat(found[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_FALSE(b->Close());
  EXPECT_TRUE(files().empty());
  EXPECT_FALSE(b->Close());  // a second close does nothing

  rt::Error err = b->Write("x");
  EXPECT_TRUE(rt::Is(err, ErrBufferClosed));
  EXPECT_EQ(err.Message(), "trace buffer closed");
  // 0-0 is valid for an empty buffer and needs no file access, yet a closed buffer still refuses
  // it.
  EXPECT_TRUE(rt::Is(b->ReadRange(0, 0).error(), ErrBufferClosed));
  EXPECT_EQ(b->Size(), 0);

  // A buffer dropped without Close still removes its file.
  { auto other = newBuffer(0); }
  EXPECT_TRUE(files().empty());
}

TEST_F(BufferTest, NewBufferFailsWithoutDirectory) {
  auto b = NewBuffer(dir_ + "/missing", 0);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().Message().starts_with("create trace buffer: ")) << b.error().Message();
  EXPECT_TRUE(rt::Is(b.error(), rt::ErrNotExist));
}

TEST_F(BufferTest, ChecksumPairsCrcWithSize) {
  auto b = newBuffer(0);
  auto sum = b->Checksum();
  EXPECT_EQ(sum.checksum, "crc32:00000000");
  EXPECT_EQ(sum.size, 0);

  ASSERT_FALSE(b->Write("abc"));
  sum = b->Checksum();
  EXPECT_EQ(sum.checksum, "crc32:352441c2");
  EXPECT_EQ(sum.size, 3);

  ASSERT_FALSE(b->Write(""));
  ASSERT_FALSE(b->Write("def"));
  // Chaining the CRC over separate appends gives the same value as one pass over the joined bytes,
  // and the empty write between them changes nothing.
  EXPECT_EQ(b->Checksum().checksum, fmt::format("crc32:{:08x}", rt::Crc32(0, "abcdef")));
  EXPECT_EQ(contents(*b), "abcdef");
  EXPECT_FALSE(b->Close());
  EXPECT_EQ(b->Checksum().size, 6);  // answers after Close too
}

TEST_F(BufferTest, LimitNoticeFormat) {
  EXPECT_EQ(LimitNotice(1000),
            "\n\x1b[31;1mJob's log exceeded limit of 1000 bytes.\n"
            "Job execution will continue but no more output will be collected.\x1b[0;m\n");
  // The fixed text is 115 bytes and the digits add the rest: 4 for 1000 make 119, 9 for 104857600
  // make 124.
  EXPECT_EQ(LimitNotice(1000).size(), 119u);
  EXPECT_EQ(LimitNotice(kDefaultLogLimit).size(), 124u);
}

TEST_F(BufferTest, LimitCutsTheLogWithTheNotice) {
  const std::string notice = LimitNotice(1000);
  auto b = newBuffer(1000);
  ASSERT_FALSE(b->Write(std::string(500, 'a')));
  ASSERT_FALSE(b->Write(std::string(300, 'b')));
  EXPECT_EQ(b->Size(), 800);
  ASSERT_FALSE(b->Write(std::string(200, 'c')));  // reports success though cut
  EXPECT_EQ(b->Size(), 1000);
  // 81 is what remains: 1000 less the 119-byte notice less the 800 bytes already stored.
  const std::string want =
      std::string(500, 'a') + std::string(300, 'b') + std::string(81, 'c') + notice;
  EXPECT_EQ(contents(*b), want);

  ASSERT_FALSE(b->Write("more"));  // accepted and dropped
  EXPECT_EQ(b->Size(), 1000);
  EXPECT_EQ(b->Checksum().checksum, fmt::format("crc32:{:08x}", rt::Crc32(0, want)));
}

TEST_F(BufferTest, LimitEdges) {
  struct Case {
    const char* name;
    int64_t limit;
    std::vector<std::string> writes;
    std::string want;
  };
  // LimitNotice(50) is 117 bytes, longer than its limit. Room is then -67 and counts as 0, so
  // nothing of the write is kept and the notice itself is cut to 50 bytes.
  const std::string n50 = LimitNotice(50);
  const std::string n200 = LimitNotice(200);
  // LimitNotice(200) is 118 bytes, so room200 is 82 bytes: the most that fits without bringing the
  // notice.
  const std::string room200(200 - n200.size(), 'x');
  const std::vector<Case> cases = {
      {"smaller than the notice", 50, {"hello"}, n50.substr(0, 50)},
      {"empty writes never reach it", 50, {"", "", "hi"}, n50.substr(0, 50)},
      {"exact fill does not reach it", 200, {room200}, room200},
      {"exact fill then one byte", 200, {room200, "", "y", "z"}, room200 + n200},
      {"no limit", 0, {"a", "b"}, "ab"},
      {"negative means none", -1, {std::string(300, 'q')}, std::string(300, 'q')},
  };
  // Where more writes follow the exact fill, the empty one is ignored, "y" finds room 0 and gives
  // way to the notice, and "z" is dropped.
  for (const auto& c : cases) {
    auto b = newBuffer(c.limit);
    for (const auto& w : c.writes) ASSERT_FALSE(b->Write(w)) << c.name;
    EXPECT_EQ(contents(*b), c.want) << c.name;
  }
  // Before anything non-empty arrives, an empty write leaves the buffer empty.
  auto b = newBuffer(50);
  ASSERT_FALSE(b->Write(""));
  EXPECT_EQ(b->Size(), 0);
}

TEST_F(BufferTest, ReadRange) {
  auto b = newBuffer(0);
  ASSERT_FALSE(b->Write("0123456789"));
  EXPECT_EQ(*b->ReadRange(2, 5), "234");
  EXPECT_EQ(*b->ReadRange(4, 4), "");
  EXPECT_EQ(*b->ReadRange(0, 10), "0123456789");

  struct Case {
    int64_t start, end;
    const char* want;
  } bad[] = {
      {-1, 3, "trace range -1-3 outside 0-10"},
      {0, 11, "trace range 0-11 outside 0-10"},
      {5, 4, "trace range 5-4 outside 0-10"},
  };
  for (const auto& c : bad) {
    auto got = b->ReadRange(c.start, c.end);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

// The descriptor of the buffer's (only) file in `dir`, found through /proc.
int bufferFd(const std::string& dir) {
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // An entry can vanish or be unreadable while the listing runs; the overload with an error code
    // lets the loop skip it instead of throwing.
    const fs::path target = fs::read_symlink(e.path(), ec);
    // The comparison is textual, so dir must be spelled as the kernel reports it, with no symlinks
    // in it.
    if (!ec && target.parent_path() == fs::path(dir) &&
        target.filename().string().starts_with("brelmoth-trace-")) {
      return std::stoi(e.path().filename());
    }
  }
  return -1;
}

TEST_F(BufferTest, FailedAppendKeepsSizeAndCrc) {
  auto b = newBuffer(0);
  ASSERT_FALSE(b->Write("kept"));
  const LogChecksum before = b->Checksum();

  // Swap the buffer's descriptor for a read-only one on the same file.
  const int fd = bufferFd(dir_);
  ASSERT_GE(fd, 0);
  const int ro = ::open(files()[0].c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(ro, 0);
  // dup3 reuses the same number, so the buffer keeps its descriptor value but pwrite now fails,
  // while pread still works for the final contents check.
  ASSERT_EQ(::dup3(ro, fd, O_CLOEXEC), fd);
  ::close(ro);

  rt::Error err = b->Write("lost");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("write trace buffer: ")) << err.Message();
  EXPECT_EQ(b->Checksum().checksum, before.checksum);
  EXPECT_EQ(b->Size(), before.size);
  EXPECT_EQ(contents(*b), "kept");
}

// Writers on several threads and a reader: every Checksum matches the bytes it covers.
TEST_F(BufferTest, ConcurrentWritesAndReads) {
  auto b = newBuffer(0);
  constexpr int kWriters = 4;
  constexpr int kWrites = 500;
  std::atomic<int> finished = 0;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      const std::string line = fmt::format("writer {} line\n", w);
      for (int i = 0; i < kWrites; ++i) EXPECT_FALSE(b->Write(line));
      ++finished;
    });
  }
  int checks = 0;
  for (bool last = false; !last;) {
    // Read before the checksum, so the pass that ends the loop starts after every writer has
    // finished and checks the complete log.
    last = finished == kWriters;
    const LogChecksum sum = b->Checksum();
    // The log may have grown since the checksum, but stored bytes do not change, so the first
    // sum.size bytes still match it.
    auto bytes = b->ReadRange(0, sum.size);
    ASSERT_TRUE(bytes);
    ASSERT_EQ(sum.checksum, fmt::format("crc32:{:08x}", rt::Crc32(0, *bytes)));
    ++checks;
  }
  for (auto& t : writers) t.join();
  // Each line is 14 bytes, newline included, so 4 writers with 500 writes each store 28000 bytes.
  EXPECT_EQ(b->Size(), int64_t{kWriters} * kWrites * 14);
  EXPECT_GT(checks, 0);
}

}  // namespace
}  // namespace brelmoth::trace
