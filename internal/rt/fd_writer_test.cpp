/*
 * Checks FdWriter over a pipe: a megabyte must arrive complete and in order while a thread drains
 * it, and a failed write must keep its errno behind the "write" prefix.
 */
#include "internal/rt/fd_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "internal/rt/fd.h"

namespace brelmoth::rt {
namespace {

TEST(FdWriterTest, WritesEverythingThroughShortWrites) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd read_end(ends[0]), write_end(ends[1]);
  // Far more than a pipe holds, so the system takes it in several pieces.
  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);

  std::string got;
  std::thread reader([&] {
    char buf[8192];
    ssize_t n;
    while ((n = ::read(read_end.Get(), buf, sizeof buf)) > 0) got.append(buf, n);
  });
  FdWriter writer(write_end.Get());
  EXPECT_FALSE(writer.Write(big));
  // Closing the last write end makes the reader's read return 0; without it, join would never
  // return.
  write_end.Reset();
  reader.join();
  EXPECT_EQ(got, big);
}

TEST(FdWriterTest, ReportsTheSystemError) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd read_end(ends[0]), write_end(ends[1]);
  // A pipe's read end is not open for writing, so write(2) fails with EBADF.
  Error err = FdWriter(read_end.Get()).Write("x");
  EXPECT_EQ(err.Message(), "write: bad file descriptor");
  EXPECT_EQ(ErrnoOf(err), EBADF);
}

}  // namespace
}  // namespace brelmoth::rt
