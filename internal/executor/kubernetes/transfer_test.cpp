#include "internal/executor/kubernetes/transfer.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/executor/kubernetes/sync_pipe.h"
#include "internal/kube/kube.h"

namespace brelmoth::executor::kubernetes {
namespace {

TEST(QuoteShTest, OneShellWord) {
  EXPECT_EQ(quoteSh("a b"), "'a b'");
  EXPECT_EQ(quoteSh("it's"), "'it'\"'\"'s'");
  EXPECT_EQ(quoteSh(""), "''");
}

rt::Error exitError(int code, std::string_view said) {
  return rt::Error::WithDetail(fmt::format("command terminated with exit code {}: {}", code, said),
                               kube::ExitError{.Code = code});
}

TEST(IsMissingPathTest, OnlyAMissingPathCounts) {
  struct Case {
    rt::Error err;
    bool missing;
  } cases[] = {
      {exitError(2, "sh: cd: line 0: can't cd to '/builds/x': No such file or directory"), true},
      {exitError(1, "tar: a: No such file or directory"), true},
      {exitError(1, "tar: a: Cannot open: No such file or directory"), true},
      {exitError(2, "sh: cd: line 0: can't cd to '/root/x': Permission denied"), false},
      {exitError(1, "tar: can't open 'a': Permission denied"), false},
      {exitError(127, "sh: exec: line 0: tar: not found"), false},
      {rt::Error("pods \"vorlank-x-1\" not found"), false},
      {rt::Error(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(isMissingPath(c.err), c.missing) << c.err.Message();
}

TEST(RelativeToTest, BelowTheBaseOrAsItIs) {
  EXPECT_EQ(relativeTo("/builds/g/p", "/builds"), "g/p");
  EXPECT_EQ(relativeTo("/builds//g/./x/../p/", "/builds/"), "g/p");
  EXPECT_EQ(relativeTo("/buildsx/p", "/builds"), "/buildsx/p");
  EXPECT_EQ(relativeTo("/builds/g/p.tmp", "/builds"), "g/p.tmp");
}

TEST(SyncPipeTest, WriterWaitsForTheReaderAndSeesItsClose) {
  SyncPipe pipe;
  rt::Error first, second;
  std::thread writer([&] {
    first = pipe.Writer().Write("hello");
    second = pipe.Writer().Write("never read");
    pipe.CloseWrite({});
  });
  char buf[3];
  std::string got;
  while (got.size() < 5) {
    auto n = pipe.Reader().Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "hello");
  const rt::Error done("transfer finished");
  pipe.CloseRead(done);
  writer.join();
  EXPECT_FALSE(first);
  EXPECT_TRUE(second.SameAs(done));
}

TEST(SyncPipeTest, ReaderSeesTheEndOrTheWritersError) {
  SyncPipe ended;
  ended.CloseWrite({});
  char c;
  EXPECT_EQ(ended.Reader().Read(&c, 1).value(), 0u);
  SyncPipe failed;
  failed.CloseWrite(rt::Error("boom"));
  auto n = failed.Reader().Read(&c, 1);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "boom");
}

}  // namespace
}  // namespace brelmoth::executor::kubernetes
