/*
 * Exercises error chains and the two text-escaping functions. The error tests build chains of
 * several links and check that identity, errno and typed details are found below the outermost
 * one. The quoting tests compare whole output strings, including invalid UTF-8 and invisible
 * characters.
 */
#include "internal/rt/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "internal/rt/quote.h"

namespace brelmoth::rt {
namespace {

// A detail type unknown to the library, used to show that lookup goes by type.
struct Detail {
  int status;
};

TEST(ErrorTest, NoErrorIsFalse) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.Message(), "");
  EXPECT_FALSE(Wrap(e, "context"));
}

TEST(ErrorTest, WrappedOsErrorKeepsCauseTestable) {
  // This makes three links: the context, the "open x" wrapper and the system error with its errno.
  // The checks below must reach the last one.
  Error e = Wrap(PathError("open", "x", ENOENT), "read CA file");
  EXPECT_EQ(e.Message(), "read CA file: open x: no such file or directory");
  EXPECT_TRUE(Is(e, ErrNotExist));
  EXPECT_FALSE(Is(e, ErrExist));
  EXPECT_EQ(ErrnoOf(e), ENOENT);
  EXPECT_EQ(fmt::format("{}", e), e.Message());
}

TEST(ErrorTest, JoinPutsOneTextPerLineAndKeepsTheFirstInTheChain) {
  EXPECT_FALSE(Join({}));
  const Error first("first");
  const Error second("second");
  // A single error comes back as the same handle, not as a new node with equal text.
  EXPECT_TRUE(Join(std::vector<Error>{first}).SameAs(first));
  Error joined = Join(std::vector<Error>{first, second});
  EXPECT_EQ(joined.Message(), "first\nsecond");
  EXPECT_TRUE(Is(joined, first));
}

TEST(ErrorTest, IdentityAndDetailsAlongTheChain) {
  const Error sentinel("the sentinel");
  // Equal text but a separate construction, so it must not match the sentinel.
  const Error lookalike("the sentinel");
  Error typed = Error::WithDetail("status 500", Detail{500}, sentinel);
  // The chain runs from outer to typed to sentinel, so the detail lies one link down and the
  // sentinel two.
  Error outer = Wrapf(typed, "call {}", "x");
  EXPECT_EQ(outer.Message(), "call x: status 500");
  EXPECT_TRUE(Is(outer, sentinel));
  EXPECT_FALSE(Is(outer, lookalike));
  ASSERT_NE(As<Detail>(outer), nullptr);
  EXPECT_EQ(As<Detail>(outer)->status, 500);
  EXPECT_EQ(As<Errno>(outer), nullptr);
}

// The expected texts come from the platform's C library with the first letter lowered, so another
// library or locale could fail these rows without any change in the code.
TEST(ErrorTest, OsErrorTextsAreLowerCase) {
  struct Case {
    int code;
    const char* text;
  };
  const Case cases[] = {
      {ENOENT, "no such file or directory"},
      {EACCES, "permission denied"},
      {EPERM, "operation not permitted"},
      {EEXIST, "file exists"},
      {ENOTDIR, "not a directory"},
      {EISDIR, "is a directory"},
      {ENOTEMPTY, "directory not empty"},
      {ELOOP, "too many levels of symbolic links"},
      {ECONNREFUSED, "connection refused"},
      {ETIMEDOUT, "connection timed out"},
      {EPIPE, "broken pipe"},
      {ENOSPC, "no space left on device"},
      {EAGAIN, "resource temporarily unavailable"},
      {EINVAL, "invalid argument"},
  };
  for (const Case& c : cases) {
    Error e = OsError(c.code);
    EXPECT_EQ(e.Message(), c.text);
    EXPECT_EQ(ErrnoOf(e), c.code);
  }
  EXPECT_TRUE(Is(OsError(EEXIST), ErrExist));
  EXPECT_TRUE(Is(OsError(EPERM), ErrPermission));
  // ELOOP maps to no sentinel, so only identity could match it.
  EXPECT_FALSE(Is(OsError(ELOOP), ErrNotExist));
}

TEST(QuoteTest, GoStyle) {
  struct Case {
    // std::string is needed here because one input starts with a NUL byte, which would end a C
    // string at once; that row passes its length explicitly.
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\0\x01\x7f", 3), R"("\x00\x01\x7f")"},
      {"\xff", R"("\xff")"},
      {"h\xc3\xa9llo", "\"h\xc3\xa9llo\""},
      {"\xc2\x85", R"("\u0085")"},
      // Format characters, which could reorder or hide the text around them.
      {"a\u202Eb", R"("a\u202eb")"},
      {"\u200B\u2066\u061C\u00AD\uFEFF", R"("\u200b\u2066\u061c\u00ad\ufeff")"},
      {"\U000E0001", R"("\U000e0001")"},
      {"\u2067\u2069", R"("\u2067\u2069")"},
      // Their neighbours stay as they are.
      {"\u2010\u2070\u0606", "\"\u2010\u2070\u0606\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// Unlike Quote, this adds no surrounding quotes and leaves inner quotes and backslashes alone,
// escaping only what cannot be printed.
TEST(QuoteTest, EscapeNonPrintableKeepsQuotesAndPrintableText) {
  struct Case {
    // The last input is split into two literals because a hex escape takes as many hex digits as
    // follow, and would otherwise swallow the "1".
    std::string in, want;
  } cases[] = {
      {"a \"b\" \\ h\xc3\xa9", "a \"b\" \\ h\xc3\xa9"},
      {"two\nlines\r\x1b[2J\x9b", R"(two\nlines\r\x1b[2J\x9b)"},
      {"\xc2\x9b"
       "1m",
       R"(\u009b1m)"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeNonPrintable(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace brelmoth::rt
