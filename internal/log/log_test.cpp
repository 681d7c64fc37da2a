/*
 * Tests loggers through their public interface, mostly by the exact bytes that reach the writer.
 * CallWriter records one string per Write call, and fixed() supplies a constant clock so that
 * whole lines can be compared. logEveryKind sends the same record through both formats. The last
 * two tests use the system clock and many threads: one counts whole records at a shared writer,
 * the other lets two independent loggers append to a real file.
 */
#include "internal/log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "internal/rt/fd_writer.h"
#include "internal/rt/rfc3339.h"
#include "internal/rt/tempfile.h"

namespace brelmoth::log {
namespace {

using namespace std::chrono_literals;

// Keeps every Write call apart, so tests see exactly what each call carried.
class CallWriter : public rt::Writer {
 public:
  // Stores a copy, as the view points into the logger's line, which is gone after the call.
  rt::Error Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    calls_.emplace_back(bytes);
    return {};
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Uses EXPECT because ASSERT needs a function returning void, and so has to cope with an empty
  // list itself.
  std::string Only() const {
    auto calls = Calls();
    EXPECT_EQ(calls.size(), 1u);
    return calls.empty() ? "" : calls.back();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

std::chrono::system_clock::time_point fixedTime() {
  // 08:00 at +01:00 is 07:00 UTC, and the digits .1239 must come out as .123: milliseconds are cut
  // off, not rounded, which would give .124.
  auto t = rt::ParseRFC3339("2026-12-17T08:00:00.1239+01:00")->time;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(t.time_since_epoch()));
}

Options fixed(Format format, Level level = Level::kDebug) {
  return Options{.level = level, .format = format, .clock = fixedTime};
}

// Covers each alternative of Value::Storage, with an error both set and empty. Two With calls
// followed by attributes of the call itself also fix the order in which the three groups appear.
void logEveryKind(const Logger& logger) {
  logger.With({{"service", "brelmoth-code-runner"}, {"version", "0.1.0"}})
      .With({{"runner", "a1b2c3d4"}})
      .Info("runner disabled: it stops requesting jobs",
            {{"reason", "too many failures"},
             {"jobs", 3},
             {"pipeline_id", std::numeric_limits<uint64_t>::max()},
             {"delta", -2},
             {"running_jobs", 0},
             {"paused", true},
             {"retry_in", 90s},
             {"wait", 750ms},
             {"error", rt::Error("status 500: internal error")},
             {"cause", rt::Error()},
             {"ratio", 0.25},
             {"project_path", std::string_view("group/project")}});
}

// Compares bytes, not parsed JSON, so that key order and number spelling count too. The largest
// uint64_t must keep all its digits, which a detour through double would lose.
TEST(LoggerTest, JSONRecordIsByteExact) {
  auto out = std::make_shared<CallWriter>();
  logEveryKind(Logger(out, fixed(Format::kJSON)));
  EXPECT_EQ(
      out->Only(),
      "{\"time\":\"2026-12-17T07:00:00.123Z\",\"level\":\"info\","
      "\"msg\":\"runner disabled: it stops requesting jobs\","
      "\"service\":\"brelmoth-code-runner\",\"version\":\"0.1.0\",\"runner\":\"a1b2c3d4\","
      "\"reason\":\"too many failures\",\"jobs\":3,\"pipeline_id\":18446744073709551615,"
      "\"delta\":-2,\"running_jobs\":0,\"paused\":true,\"retry_in\":\"1m30s\",\"wait\":\"750ms\","
      "\"error\":\"status 500: internal error\",\"cause\":null,\"ratio\":0.25,"
      "\"project_path\":\"group/project\"}\n");
}

// The same record shows which values text leaves bare: the message and both values with spaces are
// quoted, while group/project and 1m30s are not.
TEST(LoggerTest, TextRecordIsByteExact) {
  auto out = std::make_shared<CallWriter>();
  logEveryKind(Logger(out, fixed(Format::kText)));
  EXPECT_EQ(
      out->Only(),
      "time=2026-12-17T07:00:00.123Z level=info "
      "msg=\"runner disabled: it stops requesting jobs\" "
      "service=brelmoth-code-runner version=0.1.0 runner=a1b2c3d4 "
      "reason=\"too many failures\" jobs=3 pipeline_id=18446744073709551615 delta=-2 "
      "running_jobs=0 paused=true retry_in=1m30s wait=750ms error=\"status 500: internal error\" "
      "cause=<nil> ratio=0.25 project_path=group/project\n");
}

TEST(LoggerTest, JSONEscapingHoldsForAnyBytes) {
  struct Case {
    std::string in;
    std::string want;  // between the quotes
  };
  // The NUL row passes a length, because a literal converted by itself would end at its first
  // byte. 0x7F stays as it is, since JSON does not demand an escape for it.
  const Case cases[] = {
      {"plain / text <&>", "plain / text <&>"},
      {"quote \" backslash \\", "quote \\\" backslash \\\\"},
      {"\n\r\t\b\f", "\\n\\r\\t\\b\\f"},
      {std::string("\x00\x01\x1f\x7f", 4), "\\u0000\\u0001\\u001f\x7f"},
      {"é 日本 🙂", "é 日本 🙂"},
      {"\xff", "\\ufffd"},
      {"a\xc0\xafz", "a\\ufffd\\ufffdz"},                    // overlong "/"
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},             // a surrogate
      {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // above U+10FFFF
      {"end \xe6\x97", "end \\ufffd\\ufffd"},                // cut short
      {"\xe2\x80\xa8\xe2\x80\xa9", "\\u2028\\u2029"},
  };
  for (const Case& c : cases) {
    auto out = std::make_shared<CallWriter>();
    // Each input serves as message, key and value, so one pattern below checks all three places.
    Logger(out, fixed(Format::kJSON)).Info(c.in, {{c.in, c.in}});
    std::string line = out->Only();
    std::string quoted = "\"" + c.want + "\"";
    EXPECT_NE(line.find(",\"msg\":" + quoted + "," + quoted + ":" + quoted + "}\n"),
              std::string::npos)
        << line;
    // The last argument turns off exceptions: bad JSON comes back as a discarded value, and the
    // failure can show the line.
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << line;
  }
}

TEST(LoggerTest, TextQuotesWhatWouldBreakTheLine) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"/builds/group/project", "/builds/group/project"},
      {"été", "été"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"key=value", "\"key=value\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\builds", "\"C:\\\\builds\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"tab\there", "\"tab\\there\""},
      {"bad \xff", "\"bad \\xff\""},
      {"no\xc2\xa0"
       "break",
       "\"no\xc2\xa0"
       "break\""},
      {"sep\xe2\x80\xa8", "\"sep\\u2028\""},
  };
  for (const Case& c : cases) {
    auto out = std::make_shared<CallWriter>();
    Logger(out, fixed(Format::kText)).Info("m", {{c.in, c.in}});
    EXPECT_EQ(out->Only(),
              "time=2026-12-17T07:00:00.123Z level=info msg=m " + c.want + "=" + c.want + "\n");
  }
}

TEST(LoggerTest, LevelsFilterRecords) {
  auto out = std::make_shared<CallWriter>();
  Logger logger(out, fixed(Format::kText, Level::kWarn));
  logger.Debug("d");
  logger.Info("i");
  logger.Warn("w");
  logger.Error("e");
  logger.With({{"runner", "x"}}).Info("derived info");
  auto calls = out->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], "time=2026-12-17T07:00:00.123Z level=warn msg=w\n");
  EXPECT_EQ(calls[1], "time=2026-12-17T07:00:00.123Z level=error msg=e\n");
  EXPECT_FALSE(logger.Enabled(Level::kInfo));
  EXPECT_TRUE(logger.Enabled(Level::kError));

  struct Case {
    const char* text;
    Level level;
  };
  // Names match exactly, so "WARN" falls back to info just as unknown or empty text does.
  for (Case c : {Case{"debug", Level::kDebug}, Case{"info", Level::kInfo},
                 Case{"warn", Level::kWarn}, Case{"error", Level::kError}, Case{"", Level::kInfo},
                 Case{"WARN", Level::kInfo}, Case{"verbose", Level::kInfo}}) {
    EXPECT_EQ(ParseLevel(c.text), c.level) << c.text;
  }
  for (Level l : {Level::kDebug, Level::kInfo, Level::kWarn, Level::kError}) {
    EXPECT_EQ(ParseLevel(LevelName(l)), l);
  }
  EXPECT_EQ(ParseFormat("text"), Format::kText);
  EXPECT_EQ(ParseFormat("json"), Format::kJSON);
  EXPECT_EQ(ParseFormat("xml"), Format::kJSON);
}

TEST(LoggerTest, DerivedLoggersLeaveTheirParentAlone) {
  auto out = std::make_shared<CallWriter>();
  Logger root(out, fixed(Format::kText));
  Logger job = root.With({{"runner", "r1"}}).With({{"job_id", 42}});
  job.Warn("job failed", {{"reason", "script_failure"}});
  root.Info("runner stopped");
  auto calls = out->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0],
            "time=2026-12-17T07:00:00.123Z level=warn msg=\"job failed\" runner=r1 job_id=42 "
            "reason=script_failure\n");
  // The root line shows neither runner nor job_id, as With extends a copy.
  EXPECT_EQ(calls[1], "time=2026-12-17T07:00:00.123Z level=info msg=\"runner stopped\"\n");

  // A logger without a writer writes nothing and never fails.
  Logger none;
  none.With({{"a", 1}}).Error("dropped");
  EXPECT_FALSE(none.Enabled(Level::kError));
  Logger(nullptr).Error("dropped too");
}

TEST(LoggerTest, OneWritePerRecordFromManyThreads) {
  auto out = std::make_shared<CallWriter>();
  Logger root(out, {.level = Level::kInfo});
  constexpr int kThreads = 8, kRecords = 250;
  {
    // The threads join when this vector leaves its block, so every record has arrived before the
    // calls are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is copied because the loop goes on changing it while the thread runs.
      threads.emplace_back([&, t] {
        Logger mine = root.With({{"worker", t}});
        for (int i = 0; i < kRecords; ++i) mine.Info("job received", {{"job_id", i}});
      });
    }
  }
  auto calls = out->Calls();
  ASSERT_EQ(calls.size(), size_t{kThreads * kRecords});
  std::vector<int> seen(kThreads);
  for (const std::string& call : calls) {
    ASSERT_EQ(call.find('\n'), call.size() - 1) << call;
    auto record = nlohmann::json::parse(call);
    EXPECT_EQ(record["msg"], "job received");
    // seen counts the records of each worker so far. Workers may interleave freely, but the ids of
    // one worker must come as 0, 1, 2 and so on, since it logs them one after another.
    EXPECT_EQ(record["job_id"], seen[record["worker"].get<int>()]++);
    auto time = rt::ParseRFC3339(record["time"].get<std::string>());
    ASSERT_TRUE(time);
    EXPECT_EQ(time->offset_seconds, 0);
  }
}

TEST(LoggerTest, LinesStayWholeInAnAppendedFile) {
  auto file = rt::CreateTemp(::testing::TempDir(), "log-test-*");
  ASSERT_TRUE(file);
  // O_APPEND moves every write to the current end of the file. The two loggers share no lock, so
  // whole lines depend on this and on each record being one write.
  rt::UniqueFd fd(::open(file->path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(fd.Valid());
  constexpr int kThreads = 8, kRecords = 250;
  {
    // Two loggers with writers of their own, as two processes appending to one file would be.
    Logger a(std::make_shared<rt::FdWriter>(fd.Get()), {.format = Format::kText});
    Logger b(std::make_shared<rt::FdWriter>(fd.Get()), {.format = Format::kText});
    // Long lines make a split or overlapping write likely to show.
    std::string long_value(3000, 'x');
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const Logger& logger = t % 2 ? a : b;
        for (int i = 0; i < kRecords; ++i) logger.Info("tick", {{"value", long_value}});
      });
    }
  }
  std::ifstream in(file->path);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    // "time=" and 24 characters of time, then the rest: nothing in between, nothing lost.
    EXPECT_TRUE(line.starts_with("time=2")) << line.substr(0, 40);
    // The 5 characters of "time=" plus 24 such as 2026-12-17T07:00:00.123Z put the rest at 29.
    EXPECT_EQ(line.substr(29), " level=info msg=tick value=" + std::string(3000, 'x'));
  }
  // 8 threads times 250 records make 2000 lines.
  EXPECT_EQ(lines, kThreads * kRecords);
  ::unlink(file->path.c_str());
}

}  // namespace
}  // namespace brelmoth::log
