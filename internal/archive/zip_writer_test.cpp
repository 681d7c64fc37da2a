/*
 * Tests that archives built in memory by ZipWriter can be read back. Each test adds entries,
 * closes the writer, saves the bytes to a temporary file and walks it with ReadZip. The first also
 * runs the external unzip tool as an independent reader; the second checks the flag bytes
 * directly, since a reader need not report them.
 */
#include "internal/archive/zip_writer.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/archive/test_util.h"
#include "internal/archive/zip_reader.h"

namespace brelmoth::archive {
namespace {

using testing::TempDir;
using testing::WriteFile;

// More entries than the classic end record can count: the zip64 end records carry the count.
TEST(ZipWriterTest, ManyEntriesUseZip64EndRecords) {
  // The classic end record counts entries in 16 bits, at most 65535; the 70000 directories plus
  // one file make 70001.
  constexpr int kEntries = 70000;
  rt::StringWriter out;
  ZipWriter zw(out);
  for (int i = 0; i < kEntries; ++i) {
    ASSERT_FALSE(zw.Add(ZipHeader{.Name = "d" + std::to_string(i) + "/", .UnixMode = 040755}));
  }
  ASSERT_FALSE(zw.Add(ZipHeader{.Name = "last", .UnixMode = 0100644, .Deflate = true}));
  ASSERT_FALSE(zw.Write("tail"));
  ASSERT_FALSE(zw.Close());

  TempDir tmp;
  WriteFile(tmp / "many.zip", out.data());
  int dirs = 0;
  std::string last;
  ASSERT_FALSE(
      ReadZip(rt::Scope(), tmp / "many.zip", nullptr, [&](const Entry& e, const OpenFunc& open) {
        if (e.IsDir()) ++dirs;
        if (open) {
          auto r = open();
          if (!r) return r.error();
          return ReadAll(**r, last);
        }
        return rt::Error();
      }));
  EXPECT_EQ(dirs, kEntries);
  EXPECT_EQ(last, "tail");
  // A missing unzip also gives a non-zero status, so this test needs the tool installed.
  EXPECT_EQ(std::system(("unzip -tq '" + (tmp / "many.zip") + "' >/dev/null 2>&1").c_str()), 0);
}

TEST(ZipWriterTest, NamesAndTimesRoundTrip) {
  rt::StringWriter out;
  ZipWriter zw(out);
  // The second is odd on purpose: MS-DOS times count in steps of two seconds, so only the extended
  // timestamp can return this exact value.
  const Time when = Time(std::chrono::seconds(1700000001));
  const std::string utf8 = "caf\xc3\xa9.txt";
  const std::string notUtf8 = "raw\xff.bin";
  ASSERT_FALSE(
      zw.Add(ZipHeader{.Name = utf8, .UnixMode = 0100600, .ModTime = when, .Deflate = true}));
  ASSERT_FALSE(zw.Write("x"));
  ASSERT_FALSE(zw.Add(ZipHeader{.Name = notUtf8, .UnixMode = 0100444, .Deflate = true}));
  ASSERT_FALSE(zw.Close());
  // The UTF-8 flag (0x0800, high byte of the general-purpose flags) only for the valid UTF-8
  // name; both carry the data-descriptor flag (0x0008).
  const std::string& bytes = out.data();
  // The search starts at 4 to pass over the first header's own signature at offset 0.
  const size_t second = bytes.find(std::string("PK\x03\x04", 4), 4);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(bytes[6], 0x08);
  EXPECT_EQ(bytes[7], 0x08);
  EXPECT_EQ(bytes[second + 6], 0x08);
  EXPECT_EQ(bytes[second + 7], 0x00);
  TempDir tmp;
  WriteFile(tmp / "t.zip", bytes);
  std::vector<Entry> got;
  ASSERT_FALSE(ReadZip(rt::Scope(), tmp / "t.zip", nullptr, [&](const Entry& e, const OpenFunc&) {
    got.push_back(e);
    return rt::Error();
  }));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Name, utf8);
  // Mode comes back as permission bits alone: 0100600 was written, 0600 is read.
  EXPECT_EQ(got[0].Mode, 0600u);
  EXPECT_EQ(got[0].ModTime, when);
  EXPECT_EQ(got[1].Name, notUtf8);
  EXPECT_EQ(got[1].Mode, 0444u);
}

}  // namespace
}  // namespace brelmoth::archive
