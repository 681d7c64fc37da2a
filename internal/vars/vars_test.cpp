/*
 * Checks expansion, list queries, resolving and environment parsing through the public functions,
 * mostly with tables of inputs and exact results. Small lists are built with `plain`, `pathOf`
 * supplies predictable file paths, and `doublingChain` makes values that grow by powers of two.
 * The size tests rely on worked-out byte counts around the bounds, and tell one bound from another
 * by the error text, since ErrTooLarge is in the chain of both. The tests share no mutable state,
 * so they can run in any order.
 */
#include "internal/vars/vars.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brelmoth::vars {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// All flags stay false, so Resolve expands the value and makes no file for it.
Variable plain(std::string key, std::string value) {
  return Variable{.Key = std::move(key), .Value = std::move(value)};
}

TEST(ExpandTest, ByteSemantics) {
  const List known{plain("A", "1"), plain("B", "2"), plain("D", "$A")};
  const std::string name255(255, 'N');
  const std::string name256(256, 'N');
  // Both long names are defined, so a reference that stays unexpanded below is refused for its
  // length and not because the name is unknown.
  const List long_names{plain(name255, "long"), plain(name256, "longer")};
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"a$$b", "a$b"},
      {"$$$$", "$$"},
      {"$$A", "$A"},
      {"$", "$"},
      {"a$", "a$"},
      {"x$-y", "x$-y"},
      {"$A", "1"},
      {"${A}B", "1B"},
      {"$AB", ""},
      {"$A.$B", "1.2"},
      {"$1x", ""},
      {"$UNKNOWN.", "."},
      {"${UNKNOWN}.", "."},
      {"${A", "${A"},
      {"${", "${"},
      {"${}", "${}"},
      {"${A B}", "${A B}"},
      {"${X $B}", "${X 2}"},
      {"${A-}", "${A-}"},
      {"${A}}", "1}"},
      {"${$A}", "${1}"},
      {"$D", "$A"},  // substituted values are not scanned again
      {"${${${${", "${${${${"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Expand(c.in, known), c.want) << "input: " << c.in;
  }
  EXPECT_EQ(Expand("${" + name255 + "}", long_names), "long");
  EXPECT_EQ(Expand("${" + name256 + "}", long_names), "${" + name256 + "}");
  // The same 256-byte name that is refused in braces is found without them, since the unbraced
  // form has no length cap.
  EXPECT_EQ(Expand("$" + name256, long_names), "longer");
}

TEST(ExpandTest, IgnoresFoundFlagAndUsesCallersLookup) {
  std::vector<std::string> asked;
  auto lookup = [&asked](std::string_view name) -> std::optional<std::string_view> {
    asked.emplace_back(name);
    return std::nullopt;
  };
  // "$$" is consumed as a pair before Z is reached, so Z is plain text and the lookup is never
  // asked for it. The unknown X and Y leave nothing behind.
  EXPECT_EQ(Expand("<$X|${Y}|$$Z>", lookup), "<||$Z>");
  EXPECT_THAT(asked, ElementsAre("X", "Y"));
}

TEST(ListTest, GetTakesLastEntry) {
  const List list{plain("A", "1"), plain("B", "2"), plain("A", "3")};
  EXPECT_EQ(list.Get("A"), "3");
  EXPECT_EQ(list.Get("B"), "2");
  EXPECT_EQ(list.Get("C"), std::nullopt);
  // A key with an empty value must stay distinct from a missing key: the optional is set and holds
  // "".
  const List empty_value{plain("E", "")};
  ASSERT_TRUE(empty_value.Get("E").has_value());
  EXPECT_EQ(*empty_value.Get("E"), "");
}

// Two rows hold the same key twice, in both orders, to show that the last entry decides even when
// an earlier one says the opposite. "y" is not among the accepted words.
TEST(ListTest, Bool) {
  struct Case {
    List list;
    bool want;
  } cases[] = {
      {{plain("X", "1")}, true},
      {{plain("X", "on")}, true},
      {{plain("X", "  Yes\t\n")}, true},
      {{plain("X", "TRUE")}, true},
      {{plain("X", "true"), plain("X", "no")}, false},
      {{plain("X", "no"), plain("X", "true")}, true},
      {{plain("X", "0")}, false},
      {{plain("X", "y")}, false},
      {{plain("X", "")}, false},
      {{plain("Y", "true")}, false},
  };
  for (const Case& c : cases) {
    // The message reads the last item, so every row needs at least one entry, including the row
    // that has no X.
    EXPECT_EQ(c.list.Bool("X"), c.want) << "last value: " << c.list.Items().back().Value;
  }
}

// Depends on the key alone, so repeated definitions of one file variable get the same path.
std::string pathOf(std::string_view key) { return "/tmp/job.tmp/" + std::string(key); }

TEST(ResolveTest, ExpandsAgainstEarlierEntriesOnly) {
  // B comes before C, so "$C" gives nothing and B becomes "x". R is raw and keeps "$B"; E then
  // takes that text in without scanning it again, and its "$$" becomes "$", which makes "$B-$".
  // R's flags must survive as well, because the comparison covers every field.
  const List list{plain("A", "x"), plain("B", "$A$C"), plain("C", "y"),
                  Variable{.Key = "R", .Value = "$B", .Masked = true, .Raw = true},
                  plain("E", "${R}-$$")};
  Resolved r = list.Resolve(pathOf).value();
  EXPECT_THAT(r.Files, IsEmpty());
  EXPECT_EQ(r.Variables, (List{plain("A", "x"), plain("B", "x"), plain("C", "y"),
                               Variable{.Key = "R", .Value = "$B", .Masked = true, .Raw = true},
                               plain("E", "$B-$")}));
}

TEST(ResolveTest, FileVariables) {
  auto file = [](std::string key, std::string value) {
    return Variable{.Key = std::move(key), .Value = std::move(value), .File = true};
  };
  // `want_values` has one value per input entry, while `want_files` lists the files that remain.
  // In the third row F and G start at positions 0 and 1; the plain F removes the first file and
  // moves G to 0, H follows at 1, and the last F is added anew at 2.
  struct Case {
    const char* name;
    List in;
    std::vector<std::string> want_values;
    std::vector<FileVariable> want_files;
  } cases[] = {
      {"redefined file keeps first place and path, takes last content",
       {file("F", "s1"), file("G", "g"), file("F", "s2")},
       {pathOf("F"), pathOf("G"), pathOf("F")},
       {{"F", pathOf("F"), "s2"}, {"G", pathOf("G"), "g"}}},
      {"plain definition after a file removes the file",
       {file("F", "s1"), file("G", "g"), plain("F", "plain")},
       {pathOf("F"), pathOf("G"), "plain"},
       {{"G", pathOf("G"), "g"}}},
      {"file again after the plain one comes back at the end",
       {file("F", "s1"), file("G", "g"), plain("F", "p"), file("H", "h"), file("F", "s3")},
       {pathOf("F"), pathOf("G"), "p", pathOf("H"), pathOf("F")},
       {{"G", pathOf("G"), "g"}, {"H", pathOf("H"), "h"}, {"F", pathOf("F"), "s3"}}},
      {"references see a file variable as its path; content is expanded",
       {plain("A", "1"), file("F", "a=$A"), plain("P", "cat $F")},
       {"1", pathOf("F"), "cat " + pathOf("F")},
       {{"F", pathOf("F"), "a=1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Resolved r = c.in.Resolve(pathOf).value();
    std::vector<std::string> values;
    for (const Variable& v : r.Variables) values.push_back(v.Value);
    EXPECT_EQ(values, c.want_values);
    EXPECT_EQ(r.Files, c.want_files);
    // Stops this test on a length mismatch, because the loop below indexes both lists with the
    // same `i`.
    ASSERT_EQ(r.Variables.size(), c.in.size());
    for (std::size_t i = 0; i < c.in.size(); ++i) {
      EXPECT_EQ(r.Variables[i].Key, c.in[i].Key);
      EXPECT_EQ(r.Variables[i].File, c.in[i].File);
    }
  }
}

// V1=$V0$V0, V2=$V1$V1, ...: each value twice the one before.
List doublingChain(int links, std::size_t first) {
  List list{plain("V0", std::string(first, 'x'))};
  for (int i = 1; i <= links; ++i) {
    // The doubled braces are fmt escapes: for i = 1 the text is "$V0${V0}", so each link uses both
    // reference forms.
    list.Add(plain("V" + std::to_string(i), fmt::format("$V{0}${{V{0}}}", i - 1)));
  }
  return list;
}

TEST(ResolveTest, ExpansionIsBoundedPerValueAndForTheWholeList) {
  // 1 KiB doubled 10 times is exactly 1 MiB: allowed; once more is not.
  auto r = doublingChain(10, 1024).Resolve(pathOf);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // The values V0 to V10 add up to 2047 KiB, far below the 16 MiB for the whole list, so this
  // chain tests the bound on a single value.
  EXPECT_EQ(r->Variables.Get("V10")->size(), kMaxExpandedBytes);
  r = doublingChain(11, 1024).Resolve(pathOf);
  ASSERT_FALSE(r.has_value());
  // V11 would be 2 MiB. More than 1 MiB of the list's bound is still left at that point, so the
  // error names the variable.
  EXPECT_EQ(r.error().Message(), "variable V11 expands to more than 1048576 bytes");
  EXPECT_TRUE(rt::Is(r.error(), ErrTooLarge));

  // The chain of the field report, 41 links from a short value, fails at once.
  r = doublingChain(41, 64).Resolve(pathOf);
  // From 64 bytes, V14 reaches exactly 1 MiB and V15 is refused, so the later links are not
  // expanded. Unbounded, V41 would take 2^47 bytes.
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(rt::Is(r.error(), ErrTooLarge));

  // Many values each within their bound pass the bound of the whole list.
  List many{plain("M", std::string(kMaxExpandedBytes / 2, 'm'))};
  // Each value is 512 KiB, so M and C0 to C30 fill the 16 MiB exactly. C31 finds no room left, and
  // the error is about the list, not the variable.
  for (int i = 0; i < 40; ++i) many.Add(plain("C" + std::to_string(i), "$M"));
  r = many.Resolve(pathOf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "the variables expand to more than 16777216 bytes together");
  EXPECT_TRUE(rt::Is(r.error(), ErrTooLarge));

  // Texts that are large as written are never refused for it, raw or not.
  const std::string big(kMaxResolvedBytes, 'b');
  r = List{plain("BIG", big + "$$"), Variable{.Key = "RAW", .Value = big, .Raw = true}}.Resolve(
      pathOf);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // "$$" shrinks to "$", hence one byte more than `big`. The list's bound has risen to the size of
  // both texts, a little over 32 MiB, so RAW fits as well.
  EXPECT_EQ(r->Variables.Get("BIG")->size(), big.size() + 1);
}

TEST(ExpandTest, RefusesResultsPastTheLimitWithoutBuildingThem) {
  const List list{plain("A", std::string(600, 'a'))};
  // 600 + 1 + 600 bytes fill a limit of 1201 exactly; one byte less refuses the second value.
  EXPECT_EQ(Expand("$A-$A", list, 1201).value().size(), 1201u);
  auto out = Expand("$A-$A", list, 1200);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Message(), "the text expands to more than 1200 bytes");
  // A limit below the text's own size counts as that size.
  EXPECT_EQ(Expand("$$" + std::string(100, 'z'), list, 10).value(), "$" + std::string(100, 'z'));
  // 2 KB of references to a 1 MiB value would be 1 GiB.
  const List huge{plain("H", std::string(kMaxExpandedBytes, 'h'))};
  std::string refs;
  // The first reference fills the default limit of 1 MiB exactly, so the second is refused before
  // anything is appended.
  for (int i = 0; i < 1000; ++i) refs += "$H";
  EXPECT_TRUE(rt::Is(Expand(refs, huge).error(), ErrTooLarge));
}

TEST(ListTest, Environ) {
  const List list{plain("A", "1"), plain("B", "2"), plain("A", "3"), plain("C", "x=y")};
  // A keeps its first place but shows its last value, and the "=" inside C's value is left as it
  // is.
  EXPECT_THAT(list.Environ(), ElementsAre("A=3", "B=2", "C=x=y"));
  EXPECT_THAT(List{}.Environ(), IsEmpty());
}

TEST(ListTest, PublicAndMaskedValues) {
  // PM, PF and N each miss one condition of Public, while both P entries pass. The empty M is
  // dropped from the masked values; "secret" comes once from PM and once from the second M.
  const List list{
      Variable{.Key = "P", .Value = "p", .Public = true},
      Variable{.Key = "PM", .Value = "secret", .Public = true, .Masked = true},
      Variable{.Key = "PF", .Value = "/f", .Public = true, .File = true},
      Variable{.Key = "N", .Value = "n"},
      Variable{.Key = "M", .Value = "", .Masked = true},
      Variable{.Key = "M", .Value = "secret", .Masked = true},
      Variable{.Key = "P", .Value = "p2", .Public = true},
  };
  List pub = list.Public();
  ASSERT_EQ(pub.size(), 2u);
  EXPECT_EQ(pub[0].Value, "p");
  EXPECT_EQ(pub[1].Value, "p2");
  EXPECT_THAT(list.MaskedValues(), ElementsAre("secret", "secret"));
}

TEST(ListTest, MaskedFileVariableGivesItsPathOnceResolved) {
  const List list{Variable{.Key = "KEY", .Value = "content", .Masked = true, .File = true}};
  // Resolve keeps the Masked flag but puts the path in place of the value, so the path is what
  // MaskedValues returns here. The content moves to Files.
  EXPECT_THAT(list.Resolve(pathOf)->Variables.MaskedValues(), ElementsAre(pathOf("KEY")));
}

TEST(ParseEnvironmentTest, GoodEntries) {
  // The entries cover a second "=" that belongs to the value, an empty value, and a key that
  // starts with "_".
  const std::vector<std::string> entries{"PATH_X=a=b", "EMPTY=", "_1=v"};
  auto list = ParseEnvironment(entries);
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  EXPECT_EQ(*list, (List{Variable{.Key = "PATH_X", .Value = "a=b", .Public = true},
                         Variable{.Key = "EMPTY", .Value = "", .Public = true},
                         Variable{.Key = "_1", .Value = "v", .Public = true}}));
}

TEST(ParseEnvironmentTest, BadEntryFailsWithoutShowingItsValue) {
  const std::string suffix = ": expected KEY=VALUE with KEY matching [A-Za-z0-9_]{1,255}";
  // In the first row "OK=1" parses and the second entry fails, so "ALSO BAD" is not reached.
  // Without "=", 40 bytes are cut to 32 and exactly 32 are shown whole. The 256-byte key is shown
  // in full because the cut does not apply before a "=", and quoting turns the tab into "\t".
  struct Case {
    std::vector<std::string> entries;
    std::string shown;
  } cases[] = {
      {{"OK=1", "1BAD-KEY=v", "ALSO BAD"}, "\"1BAD-KEY=...\""},
      {{std::string(40, 'x')}, "\"" + std::string(32, 'x') + "...\""},
      {{std::string(32, 'y')}, "\"" + std::string(32, 'y') + "\""},
      {{"=secret"}, "\"=...\""},
      {{std::string(256, 'K') + "=v"}, "\"" + std::string(256, 'K') + "=...\""},
      {{"TAB\t=v"}, "\"TAB\\t=...\""},
  };
  for (const Case& c : cases) {
    auto list = ParseEnvironment(c.entries);
    ASSERT_FALSE(list.has_value()) << c.shown;
    EXPECT_EQ(list.error().Message(), "invalid environment entry " + c.shown + suffix);
  }
}

TEST(ValidKeyTest, NameRule) {
  EXPECT_TRUE(ValidKey("a"));
  EXPECT_TRUE(ValidKey("9_Z"));
  EXPECT_TRUE(ValidKey(std::string(255, 'k')));
  EXPECT_FALSE(ValidKey(""));
  EXPECT_FALSE(ValidKey(std::string(256, 'k')));
  EXPECT_FALSE(ValidKey("A-B"));
  // These are the two UTF-8 bytes of an accented letter; both lie outside ASCII, so neither counts
  // as a name byte.
  EXPECT_FALSE(ValidKey("\xc3\xa9"));
}

}  // namespace
}  // namespace brelmoth::vars
