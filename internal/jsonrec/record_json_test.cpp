/*
 * Checks the record codecs by declaring small records, reading JSON text into them and comparing
 * the exact text written back. Slot-based records cover the three key states, nesting, number
 * ranges and error paths; one record with a Rest row covers unknown keys, and one made of plain
 * members covers null read as absent. Comparing dumped text rather than values also pins key
 * order, which follows each record's table and not the input. Reads signal success by an error
 * that tests false, hence the ASSERT_FALSE around them.
 */
#include "internal/jsonrec/record_json.h"

#include <gtest/gtest.h>

namespace brelmoth::jsonrec {
namespace {

struct Port {
  Slot<int32_t> Number;
  Slot<std::string> Protocol;
  static constexpr auto Fields() {
    return std::tuple{Field{"number", &Port::Number}, Field{"protocol", &Port::Protocol}};
  }
};

// One slot for each kind of codec: scalars, a list, an ordered map, a nested record, a list of
// records and raw JSON.
struct Box {
  Slot<std::string> Name;
  Slot<bool> Ready;
  Slot<int64_t> Size;
  Slot<double> Share;
  Slot<std::vector<std::string>> Args;
  Slot<OrderedMap<std::string>> Labels;
  Slot<Port> Main;
  Slot<std::vector<Port>> Ports;
  Slot<ordered_json> Extra;
  static constexpr auto Fields() {
    return std::tuple{
        Field{"name", &Box::Name},   Field{"ready", &Box::Ready}, Field{"size", &Box::Size},
        Field{"share", &Box::Share}, Field{"args", &Box::Args},   Field{"labels", &Box::Labels},
        Field{"main", &Box::Main},   Field{"ports", &Box::Ports}, Field{"extra", &Box::Extra}};
  }
};

TEST(RecordJsonTest, EveryFieldSurvivesARoundTripByteForByte) {
  Box box;
  box.Name = "b";
  box.Ready = true;
  // 2^40 is 1099511627776, too wide for 32 bits, so a narrowing codec would show up in the text.
  box.Size = int64_t{1} << 40;
  box.Share = 0.5;
  box.Args = std::vector<std::string>{"sh", "-c"};
  // The keys are deliberately not in alphabetical order: a sorting container would write "a"
  // before "z" and fail the comparison.
  box.Labels = OrderedMap<std::string>{{"z", "1"}, {"a", "2"}};
  box.Main = Port{.Number = 80, .Protocol = Slot<std::string>::Null()};
  box.Ports = std::vector<Port>{Port{.Number = 1, .Protocol = "TCP"}};
  box.Extra = ordered_json::parse(R"({"k":[1,null]})");

  std::string first = Write(box).dump();
  EXPECT_EQ(first,
            R"({"name":"b","ready":true,"size":1099511627776,"share":0.5,"args":["sh","-c"],)"
            R"("labels":{"z":"1","a":"2"},"main":{"number":80,"protocol":null},)"
            R"("ports":[{"number":1,"protocol":"TCP"}],"extra":{"k":[1,null]}})");
  Box back;
  // Parsed as ordered_json because plain json sorts object keys, which would reorder the labels
  // before the second write.
  ASSERT_FALSE(Read(ordered_json::parse(first), back, "box"));
  EXPECT_EQ(Write(back).dump(), first);
}

// A record that keeps what its table does not name.
struct Open {
  Slot<std::string> Name;
  Slot<Port> Main;
  Unknown Others;
  static constexpr auto Fields() {
    return std::tuple{Field{"name", &Open::Name}, Field{"main", &Open::Main}, Rest{&Open::Others}};
  }
};

TEST(RecordJsonTest, UnknownKeysAreKeptAndWrittenBackIntoTheirObject) {
  const std::string text =
      R"({"os":{"name":"linux"},"name":"o","gates":[1,null],"main":{"number":1}})";
  Open open;
  ASSERT_FALSE(Read(ordered_json::parse(text), open, "open"));
  EXPECT_EQ(open.Name.value, "o");
  // Only top-level keys outside the table are gathered, in document order; "name" and "main" are
  // left to their own rows.
  EXPECT_EQ(open.Others.json, R"({"os":{"name":"linux"},"gates":[1,null]})");
  EXPECT_EQ(Write(open).dump(),
            R"({"name":"o","main":{"number":1},"os":{"name":"linux"},"gates":[1,null]})");
  // Unknown keys of a nested record without a Rest row are still ignored.
  ASSERT_FALSE(Read(json::parse(R"({"main":{"number":2,"x":3}})"), open, "open"));
  // The Rest row is rebuilt on each successful read, so the "os" and "gates" kept from the first
  // document are gone.
  EXPECT_EQ(open.Others.json, "");
  // Reading into a used record merges: "name" is missing from the second document, so its slot
  // keeps "o", while the number goes from 1 to 2.
  EXPECT_EQ(Write(open).dump(), R"({"name":"o","main":{"number":2}})");

  // A named key never comes back through the rest, even when its slot was cleared.
  open.Name = {};
  // The slot is now absent, yet the table still names "name", so the writer drops that key from
  // the kept text and lets only "extra" through.
  open.Others.json = R"({"name":"sneaked","extra":true})";
  EXPECT_EQ(Write(open).dump(), R"({"main":{"number":2},"extra":true})");
  // The filter is asked about each unknown key by its own name, not once for the whole Rest row.
  EXPECT_EQ(WriteSome(open, [](std::string_view key) { return key != "extra"; }).dump(),
            R"({"main":{"number":2}})");
}

TEST(RecordJsonTest, AbsentNullAndValueAreToldApart) {
  Box box;
  ASSERT_FALSE(Read(json::parse(R"({"name":null,"size":3,"unknown":{"x":1}})"), box, "box"));
  EXPECT_EQ(box.Name.has, Has::kNull);
  EXPECT_EQ(box.Size.has, Has::kValue);
  EXPECT_EQ(box.Ready.has, Has::kAbsent);
  EXPECT_EQ(box.Name.or_else("none"), "none");
  // Null is written back as null, absent keys stay out, and "unknown" is dropped because this
  // record has no Rest row.
  EXPECT_EQ(Write(box).dump(), R"({"name":null,"size":3})");
}

// Each nesting level appends its key or index to the path. In the range case, 4294967296 is 2^32,
// above the int32_t maximum of 2147483647, so it is refused rather than truncated to 0.
TEST(RecordJsonTest, TypeMismatchesNameThePath) {
  struct Case {
    const char* doc;
    const char* error;
  } cases[] = {
      {R"([])", "box: expected an object"},
      {R"({"name":1})", "box.name: expected a string"},
      {R"({"ready":"yes"})", "box.ready: expected a boolean"},
      {R"({"size":1.5})", "box.size: expected an integer"},
      {R"({"args":["a",2]})", "box.args[1]: expected a string"},
      {R"({"labels":{"a":false}})", "box.labels.a: expected a string"},
      {R"({"main":{"number":4294967296}})", "box.main.number: expected an integer in range"},
      {R"({"ports":[{"protocol":[]}]})", "box.ports[0].protocol: expected a string"},
  };
  for (const auto& c : cases) {
    // A fresh record for each case, since a read leaves slots set by an earlier document
    // untouched.
    Box box;
    rt::Error err = Read(json::parse(c.doc), box, "box");
    EXPECT_EQ(err.Message(), c.error) << c.doc;
  }
}

// Plain members: null reads as absent at every depth, and the table's column decides what a
// member holding nothing becomes.
struct Note {
  std::string Text;
  int32_t Count = 0;
  std::optional<std::string> Tag;   // unset: null
  std::optional<std::string> Hint;  // unset: left out
  std::string Owner;                // empty: left out
  std::vector<std::string> Lines;
  std::optional<rt::ZonedTime> At;
  static constexpr auto Fields() {
    return std::tuple{Member{"text", &Note::Text},
                      Member{"count", &Note::Count},
                      Member{"tag", &Note::Tag},
                      Member{"hint", &Note::Hint, Empty::kOmit},
                      Member{"owner", &Note::Owner, Empty::kOmit},
                      Member{"lines", &Note::Lines},
                      Member{"at", &Note::At, Empty::kOmit}};
  }
};

TEST(RecordJsonTest, MembersReadNullAsAbsentAndWriteByTheirColumn) {
  // The unset "tag" is written as null, while "hint", "owner" and "at" hold nothing and are
  // omitted by their rows; a zero count still counts as a value.
  EXPECT_EQ(Write(Note{}).dump(), R"({"text":"","count":0,"tag":null,"lines":[]})");
  Note note{.Text = "kept", .Count = 2};
  ASSERT_FALSE(
      Read(json::parse(R"({"text":null,"tag":"t","lines":["a",null],"at":null})"), note, ""));
  // The null text leaves "kept" in place, the missing count stays 2, and the null list item
  // becomes an empty string, so the list keeps its length.
  EXPECT_EQ(Write(note).dump(), R"({"text":"kept","count":2,"tag":"t","lines":["a",""]})");

  // The two counts fail at different stages: 2147483648 (2^31) fits the 64-bit read but not the
  // 32-bit check after it, while 9223372036854775808 (2^63) already fails the 64-bit read.
  struct Case {
    const char* doc;
    const char* error;
  } cases[] = {
      {R"({"text":1})", "text: expected a text"},
      {R"({"count":2147483648})", "count: expected an integer of 32 bits"},
      {R"({"count":9223372036854775808})", "count: expected an integer of 64 bits"},
      {R"({"lines":{}})", "lines: expected a list"},
      {R"({"lines":[true]})", "lines[0]: expected a text"},
      {R"({"at":"2026-13-01T00:00:00Z"})", "at: expected an RFC 3339 time"},
  };
  for (const auto& c : cases) {
    Note n;
    EXPECT_EQ(Read(json::parse(c.doc), n, "").Message(), c.error) << c.doc;
  }
}

}  // namespace
}  // namespace brelmoth::jsonrec
