#include "internal/executor/prefix_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brelmoth::executor {
namespace {

// Keeps each write apart, so that tests see how the bytes were cut.
class Writes : public rt::Writer {
 public:
  rt::Error Write(std::string_view bytes) override {
    writes.emplace_back(bytes);
    return rt::Error("the job log is closed");  // dropped by PrefixWriter
  }
  std::string Joined() const {
    std::string out;
    for (const std::string& w : writes) out += w;
    return out;
  }
  std::vector<std::string> writes;
};

TEST(PrefixWriterTest, WholeLinesGetThePrefixAndAPartialLastLineIsFlushed) {
  Writes dst;
  PrefixWriter w(dst, "[service:db] ");
  EXPECT_FALSE(w.Write("one\ntw"));
  EXPECT_FALSE(w.Write("o\n\nthr"));
  EXPECT_FALSE(w.Write("ee"));
  EXPECT_EQ(dst.writes, (std::vector<std::string>{"[service:db] one\n", "[service:db] two\n",
                                                  "[service:db] \n"}));
  w.Flush();
  EXPECT_EQ(dst.writes.back(), "[service:db] three\n");
  w.Flush();  // nothing left
  EXPECT_EQ(dst.writes.size(), 4u);
}

TEST(PrefixWriterTest, AnEndlessLineIsWrittenInPiecesWithoutGrowing) {
  Writes dst;
  PrefixWriter w(dst, "> ", /*max_line=*/8);
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(w.Write("abc"));
  // Nothing is held back beyond the limit: whenever 8 bytes are open they are written.
  EXPECT_EQ(dst.writes, (std::vector<std::string>{"> abcabcabc", "abcabcabc", "abcabcabc"}));
  EXPECT_FALSE(w.Write("abc\nnext\n"));
  w.Flush();
  // The pieces join into the one line, prefixed once, so masking downstream sees it unbroken.
  std::string line;
  for (int i = 0; i < 11; ++i) line += "abc";
  EXPECT_EQ(dst.Joined(), "> " + line + "\n> next\n");
}

TEST(PrefixWriterTest, FlushEndsALineWhosePiecesWereWritten) {
  Writes dst;
  PrefixWriter w(dst, "> ", /*max_line=*/4);
  EXPECT_FALSE(w.Write("abcdef"));
  w.Flush();
  EXPECT_EQ(dst.Joined(), "> abcdef\n");
}

}  // namespace
}  // namespace brelmoth::executor
