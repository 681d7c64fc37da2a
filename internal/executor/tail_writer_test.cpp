#include "internal/executor/tail_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace brelmoth::executor {
namespace {

TEST(TailWriterTest, KeepsOnlyTheLastBytes) {
  TailWriter small(16);
  EXPECT_FALSE(small.Write("0123"));
  EXPECT_FALSE(small.Write("45"));
  EXPECT_EQ(small.Text(), "012345");

  TailWriter tail(4);
  std::string all;
  for (int i = 0; i < 100; ++i) {
    const std::string piece = std::to_string(i) + ",";
    all += piece;
    EXPECT_FALSE(tail.Write(piece));
    EXPECT_EQ(tail.Text(), all.substr(all.size() > 4 ? all.size() - 4 : 0));
  }
  EXPECT_FALSE(tail.Write("a much longer piece"));
  EXPECT_EQ(tail.Text(), "iece");
  EXPECT_TRUE(tail.Cut());
  EXPECT_FALSE(small.Cut());
  TailWriter exact(4);
  EXPECT_FALSE(exact.Write("abcd"));
  EXPECT_FALSE(exact.Cut());
  EXPECT_FALSE(exact.Write("e"));
  EXPECT_TRUE(exact.Cut());
  EXPECT_EQ(exact.Text(), "bcde");
}

}  // namespace
}  // namespace brelmoth::executor
