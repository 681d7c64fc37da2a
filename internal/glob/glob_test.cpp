/*
 * Checks the glob patterns' public calls in two ways. Tables of pattern, path and expected answer
 * run through one helper, which takes the method under test as a member pointer. Small recursive
 * models, slow but plain, are then compared with the compiled patterns over all short combinations
 * of a few segments, which reaches cases that no row names. Tests share no state, and each
 * compiles the patterns it uses.
 */
#include "internal/glob/glob.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace brelmoth::glob {
namespace {

// A failed compile is recorded without ending the test, and the empty pattern stands in so that
// the caller still has a Pattern to use. This relies on Compile("") succeeding.
Pattern mustCompile(std::string_view text) {
  auto p = Compile(text);
  EXPECT_TRUE(p) << text << ": " << p.error().Message();
  return p ? *p : *Compile("");
}

struct MatchCase {
  const char* pattern;
  const char* path;
  bool want;
};

// The ASSERT leaves only this helper, so a pattern that fails to compile skips the remaining rows,
// while a wrong answer is recorded and the rows go on.
void expectMatches(const std::vector<MatchCase>& cases,
                   bool (Pattern::*method)(std::string_view) const) {
  for (const auto& c : cases) {
    auto p = Compile(c.pattern);
    ASSERT_TRUE(p) << c.pattern << ": " << p.error().Message();
    EXPECT_EQ(((*p).*method)(c.path), c.want) << "pattern " << c.pattern << " path " << c.path;
  }
}

TEST(GlobTest, DoubleStar) {
  expectMatches(
      {
          {"**", "", true},
          {"**", "a", true},
          {"**", "a/b/c", true},
          {"a/**", "a", true},
          {"a/**", "a/b", true},
          {"a/**", "a/b/c", true},
          {"a/**", "b/a", false},
          {"**/x", "x", true},
          {"**/x", "a/x", true},
          {"**/x", "a/b/x", true},
          {"**/x", "a/x/y", false},
          {"**/**/x", "a/b/x", true},
          {"**/**/x", "x", true},
          {"a/**/**/b", "a/b", true},
          {"a/**/b/**/c", "a/x/b/y/z/c", true},
          {"a/**/b/**/c", "a/x/c/b", false},
          {"**/b/**", "b", true},
          {"**/b/**", "a/c", false},
          {"a/**/b", "a/b/b/b", true},
          {"**/a/**/a/**/b", "a/a/a/a/a/a/a/c", false},
      },
      &Pattern::Match);
}

// Here "**" shares its segment with other text and acts as one "*", which is why "a**b" cannot
// cross the slash in "ax/yb". In "*a*a*a*b" on "aaaab" the first three stars take nothing and the
// last takes the fourth "a".
TEST(GlobTest, SingleSegmentWildcards) {
  expectMatches(
      {
          {"*.txt", "a.txt", true},
          {"*.txt", ".txt", true},
          {"*.txt", "dir/a.txt", false},
          {"a**b", "ab", true},
          {"a**b", "axyzb", true},
          {"a**b", "ax/yb", false},
          {"a*b", "axyzb", true},
          {"?", "a", true},
          {"?", "", false},
          {"?", "ab", false},
          {"?", "\xc3\xa9", true},  // one character of two bytes
          {"?", "\xff", true},      // an invalid byte counts as one character
          {"??", "\xc3\xa9", false},
          {"*a*a*a*b", "aaaab", true},
          {"*a*a*a*b", "aaaba", false},
          {"a*", "a", true},
          {"*", "", false},  // the empty path has no segment for "*" to take
          {"*", "x", true},
          {"Make*", "makefile", false},  // case matters
          {"", "", true},
          {"", "a", false},
          {".", "", true},
          {"./", "a", false},
      },
      &Pattern::Match);
}

// An invalid byte decodes to a value above all characters, so "[^a]" takes 0xff and "[a]" does
// not. "[a\-z]" holds three single characters, not a range, hence no "b". An escaped "{" still
// accounts for one later plain "}", so "\{a,b}" is ordinary text.
TEST(GlobTest, ClassesAndEscapes) {
  expectMatches(
      {
          {"[^a-c]x", "dx", true},
          {"[^a-c]x", "ax", false},
          {"[^a-c]x", "cx", false},
          {"[a-c]", "b", true},
          {"[a-c]", "d", false},
          {"[abc]", "c", true},
          {"[ab][0-9]", "b7", true},
          {"[\\]]", "]", true},
          {"[\\-]", "-", true},
          {"[a\\-z]", "b", false},
          {"[a\\-z]", "-", true},
          {"[\\^]", "^", true},
          {"[^\\^]", "^", false},
          {"[\xc3\xa0-\xc3\xbf]", "\xc3\xa9", true},  // ranges are over characters
          {"[\xc3\xa0-\xc3\xbf]", "e", false},
          {"[^a]", "\xff", true},
          {"[a]", "\xff", false},
          {"a]b", "a]b", true},  // outside a class "]" and "-" are ordinary
          {"a-b", "a-b", true},
          {"^", "^", true},
          {"\\*", "*", true},
          {"\\*", "x", false},
          {"\\?", "?", true},
          {"\\?", "x", false},
          {"\\[a]", "[a]", true},
          {"\\a", "a", true},
          {"\\\\", "\\", true},
          // An escaped star next to a star stays literal: "a\**" is "a", a literal "*", then any.
          {"a\\**", "a*", true},
          {"a\\**", "a*bc", true},
          {"a\\**", "abc", false},
          {"\\*\\*", "**", true},
          {"\\*\\*", "ab", false},
          {"\\**\\*", "*x*", true},
          {"\\**\\*", "*x", false},
          // Braces are expanded first; escaped ones stay ordinary characters.
          {"\\{a,b}", "{a,b}", true},
          {"\\{a,b}", "a", false},
          {"{a\\,b,c}", "a,b", true},
          {"{a\\,b,c}", "c", true},
          {"{a\\,b,c}", "a", false},
          {"x\\}", "x}", true},
          {"\\{x{a,b}}", "{xb}", true},
      },
      &Pattern::Match);
}

// Each alternative yields a whole pattern: "{a,}x" stands for "ax" and "x". Since this comes
// before the split into segments, the "**" in "{**,x}/y" fills a segment and can take both "p" and
// "q".
TEST(GlobTest, Braces) {
  expectMatches(
      {
          {"{a,b}/c", "a/c", true},
          {"{a,b}/c", "b/c", true},
          {"{a,b}/c", "c/c", false},
          {"x{}y", "xy", true},
          {"{a,{b,c}}", "a", true},
          {"{a,{b,c}}", "b", true},
          {"{a,{b,c}}", "c", true},
          {"{a,{b,c}}", "{b,c}", false},
          {"{a,}x", "x", true},
          {"{a,}x", "ax", true},
          {"{src,lib}/**/*.{c,h}", "lib/x/y.h", true},
          {"{src,lib}/**/*.{c,h}", "lib/x/y.o", false},
          {"{a/b,c}", "a/b", true},  // a part may span segments
          {"{**,x}/y", "p/q/y", true},
          {"[\\{]", "{", true},
      },
      &Pattern::Match);
}

// Empty and "." segments vanish from pattern and path alike, but ".." is kept as an ordinary
// segment, so "a/../b" is not reduced to "b".
TEST(GlobTest, PathAndPatternNormalisation) {
  expectMatches(
      {
          {"./build/", "build", true},
          {"build", "./build/", true},
          {"././a//b/", "a/b", true},
          {"a/b", "a/./b", true},
          {"a/b", "a//b", true},
          {"/a", "a", true},
          {"a", "/a", true},
          {"a/../b", "a/../b", true},
          {"a/../b", "b", false},
          {"**/./**/x", "x", true},
      },
      &Pattern::Match);
  // String gives back the text as it was passed in, not the normalised form.
  EXPECT_EQ(mustCompile("./build/").String(), "./build/");
}

TEST(GlobTest, CompileErrors) {
  // Eight groups of two make 2^8 = 256 alternatives, which must still compile; a ninth doubles
  // that to 512, which must not.
  const std::string a8 = [] {
    std::string s;
    for (int i = 0; i < 8; ++i) s += "{a,b}";
    return s;
  }();
  std::string ok_long(1024, 'a');
  std::string too_long(1025, 'a');
  EXPECT_TRUE(Compile(a8));
  EXPECT_TRUE(Compile(ok_long));

  // In "[a-b-c]" the second "-" would have to start a new item, which a plain "-" may not. In
  // "[]a]" the first "]" cannot close a class that is still empty, nor be a member unescaped.
  const std::vector<std::string> bad = {
      a8 + "{a,b}",                                 // 512 alternatives
      "{a,b,c,d}{a,b,c,d}{a,b,c,d}{a,b,c,d}{a,b}",  // 512 again
      too_long,
      "{a",
      "a}",
      "{a}}",
      "{{a}",
      "[a",
      "[",
      "[^",
      "[]",
      "[^]",
      "[]a]",
      "[-a]",
      "[a-]",
      "[a-b-c]",
      "[a-]]",
      "[a\\",
      "a\\",
      "a\\/b",  // the backslash ends its segment
      "x/[a/b]",
      "[{]",  // braces are expanded before classes are read
      "\\{a}}",
      "\xff",
      "[\xff]",
      "a/\xc3",
  };
  for (const std::string& text : bad) {
    auto p = Compile(text);
    // Has to end the test on success, because the next lines read p.error().
    ASSERT_FALSE(p) << text;
    EXPECT_TRUE(rt::Is(p.error(), ErrInvalidPattern)) << text;
    EXPECT_EQ(p.error().Message(), "syntax error in pattern");
  }
}

TEST(GlobTest, MatchOrAncestor) {
  expectMatches(
      {
          {"build", "build/out/x.o", true},
          {"build", "build", true},
          {"build", "builder/x", false},
          {"build", "", false},
          {"", "", true},
          {"", "any/path", true},
          {".", "x", true},
          {"./", "x/y", true},
          {"{x,}", "y", true},
          {"*/out", "build/out/x.o", true},
          {"*/out", "build/in/x.o", false},
          {"**/*.o", "a/b/x.o", true},
          {"**/*.o", "a/x.o/b", true},
          {"**/*.o", "a/b", false},
          {"a/b/c", "a/b", false},
      },
      &Pattern::MatchOrAncestor);
  EXPECT_FALSE(mustCompile("").Match("x"));
}

// Asks whether anything at or below a directory could be selected. "src/lib" may still lead to
// "src/lib/gen", and "src/lib/gen/deep" lies below a match, but "src/lib/other" already differs in
// its third segment.
TEST(GlobTest, CouldMatchUnder) {
  expectMatches(
      {
          {"src/*/gen", "src", true},
          {"src/*/gen", "src/lib", true},
          {"src/*/gen", "src/lib/gen/deep", true},
          {"src/*/gen", "src/lib/other", false},
          {"src/*/gen", "docs", false},
          {"src/*/gen", "", true},
          {"src/**/gen", "src/a/b/c", true},
          {"src/**/gen", "docs/a", false},
          {"**/gen", "anything/at/all", true},
          {"{docs,src}/x", "src", true},
          {"{docs,src}/x", "lib", false},
          {"", "x/y", true},
          {"a", "a/b/c", true},
      },
      &Pattern::CouldMatchUnder);
}

// Patterns from job payloads must not make matching blow up.
TEST(GlobTest, HostilePatternsStayFast) {
  // The name has no "b", so a matcher that tried every length for every star would go through a
  // vast number of splits before it could say no.
  const std::string name(10000, 'a');
  EXPECT_FALSE(mustCompile("*a*a*a*a*a*a*a*a*b").Match(name));
  EXPECT_TRUE(mustCompile("*a*a*a*a*a*a*a*a*a").Match(name));
  EXPECT_FALSE(mustCompile("*?*?*?*?*?*?*?*?*b").Match(name));

  // The same trap one level up: 2000 "a" segments and a final "c", with "**" in the place of the
  // stars.
  std::string path;
  for (int i = 0; i < 2000; ++i) path += "a/";
  path += "c";
  EXPECT_FALSE(mustCompile("**/a/**/a/**/a/**/a/**/a/**/a/**/b").Match(path));
  EXPECT_FALSE(mustCompile("**/a/**/a/**/a/**/a/**/a/**/a/**/b").MatchOrAncestor(path));
  EXPECT_TRUE(mustCompile("**/a/**/a/**/a/**/a/**/a/**/a/**/c").Match(path));
}

// --- Reference models over a small alphabet ------------------------------------------------

// Plain recursive matching of one segment pattern made of "a", "b", "*", "?".
bool refSegment(std::string_view p, std::string_view s) {
  if (p.empty()) return s.empty();
  // The star takes k bytes, from none to all that is left. Counting bytes is right only because
  // the model's names are ASCII.
  if (p[0] == '*') {
    for (size_t k = 0; k <= s.size(); ++k) {
      if (refSegment(p.substr(1), s.substr(k))) return true;
    }
    return false;
  }
  if (s.empty()) return false;
  return (p[0] == '?' || p[0] == s[0]) && refSegment(p.substr(1), s.substr(1));
}

// Matches p from index i against s from index j. A "**" hands s[j..k) to itself and tries the rest
// from k, with k = s.size() letting it take everything.
bool refSegments(const std::vector<std::string>& p, size_t i, const std::vector<std::string>& s,
                 size_t j) {
  if (i == p.size()) return j == s.size();
  if (p[i] == "**") {
    for (size_t k = j; k <= s.size(); ++k) {
      if (refSegments(p, i + 1, s, k)) return true;
    }
    return false;
  }
  // The bound comes first because it guards s[j]; it also makes "*" fail when no segment is left.
  return j < s.size() && refSegment(p[i], s[j]) && refSegments(p, i + 1, s, j + 1);
}

std::string join(const std::vector<std::string>& segs) {
  std::string out;
  for (const auto& s : segs) {
    if (!out.empty()) out += '/';
    out += s;
  }
  return out;
}

// Every list of up to `max_len` items from `alphabet`.
std::vector<std::vector<std::string>> lists(const std::vector<std::string>& alphabet,
                                            size_t max_len) {
  std::vector<std::vector<std::string>> out = {{}};
  // Each round extends the lists of length len - 1, which lie in [begin, end). With two items and
  // max_len 2 that gives 1 + 2 + 4 = 7 lists. The end is fixed beforehand, as the loop itself
  // appends to out.
  for (size_t begin = 0, len = 1; len <= max_len; ++len) {
    const size_t end = out.size();
    for (size_t i = begin; i < end; ++i) {
      for (const auto& item : alphabet) {
        auto next = out[i];
        next.push_back(item);
        out.push_back(std::move(next));
      }
    }
    begin = end;
  }
  return out;
}

TEST(GlobTest, AgreesWithReferenceModel) {
  const auto names = lists({"a", "b", "*", "?"}, 3);
  for (const auto& chars : names) {
    std::string pat;
    for (const auto& c : chars) pat += c;
    if (pat.empty()) continue;
    auto p = mustCompile(pat);
    for (const auto& name_chars : lists({"a", "b"}, 4)) {
      std::string name;
      for (const auto& c : name_chars) name += c;
      // An empty name is a path without segments, where Match("*") is false although the
      // one-segment model says true.
      if (name.empty()) continue;
      ASSERT_EQ(p.Match(name), refSegment(pat, name)) << pat << " " << name;
    }
  }

  const auto patterns = lists({"a", "*", "**", "a*"}, 4);
  const auto paths = lists({"a", "b", "ab"}, 4);
  for (const auto& segs : patterns) {
    // The model has no run collapsing, which must not change the result.
    auto p = mustCompile(join(segs));
    for (const auto& path : paths) {
      const bool want = refSegments(segs, 0, path, 0);
      ASSERT_EQ(p.Match(join(path)), want) << join(segs) << " " << join(path);
      bool ancestor = segs.empty() || want;
      // Tries the proper leading parts only, for "a/b/c" these are "a" and "a/b"; `want` already
      // covers the whole path.
      for (size_t k = 1; k < path.size() && !ancestor; ++k) {
        ancestor = refSegments(segs, 0, {path.begin(), path.begin() + k}, 0);
      }
      ASSERT_EQ(p.MatchOrAncestor(join(path)), ancestor) << join(segs) << " " << join(path);
    }
  }
}

// Wherever CouldMatchUnder(dir) is false, nothing at or below dir is selected, so a walker may
// safely skip it.
TEST(GlobTest, CouldMatchUnderNeverPrunesAMatch) {
  const auto patterns = lists({"a", "b", "*", "**", "?b"}, 3);
  const auto dirs = lists({"a", "b", "ab"}, 3);
  // The list includes the empty tail, so the directory itself is checked along with what lies up
  // to two levels below it.
  const auto tails = lists({"a", "b", "ab"}, 2);
  // Counts the false answers: a CouldMatchUnder that returned true for everything would skip the
  // inner loop and pass unnoticed.
  int pruned = 0;
  for (const auto& segs : patterns) {
    auto p = mustCompile(join(segs));
    for (const auto& dir : dirs) {
      if (p.CouldMatchUnder(join(dir))) continue;
      ++pruned;
      for (const auto& tail : tails) {
        auto path = dir;
        path.insert(path.end(), tail.begin(), tail.end());
        ASSERT_FALSE(p.MatchOrAncestor(join(path)))
            << "pattern " << join(segs) << " pruned " << join(dir) << " but selects " << join(path);
      }
    }
  }
  EXPECT_GT(pruned, 100);  // the check above was exercised
}

}  // namespace
}  // namespace brelmoth::glob
