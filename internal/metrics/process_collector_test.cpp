/*
 * Runs both collectors against a temporary folder laid out like /proc/<pid>, so the figures to
 * expect are known in advance. Each test writes the stat or status text it needs, then calls
 * Collect directly to examine an error, or goes through the fixture's helper, which throws on an
 * error and maps family names to values. Boot time still comes from the running system, so the
 * start time is checked only against a lower bound.
 */
#include "internal/metrics/process_collector.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/rt/tempfile.h"

namespace brelmoth::metrics {
namespace {

namespace fs = std::filesystem;

class FakeProc : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = rt::MkdirTemp("", "proc-*");
    ASSERT_TRUE(dir) << dir.error().Message();
    root_ = *dir;
    fs::create_directory(root_ / "fd");
    // Opening and dropping the stream leaves an empty file. Four names make the four descriptors
    // expected later.
    for (const char* fd : {"0", "1", "2", "7"}) std::ofstream(root_ / "fd" / fd);
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const char* name, const std::string& text) { std::ofstream(root_ / name) << text; }

  std::map<std::string, double> collect(const Collector& c) {
    std::vector<FamilySnapshot> out;
    rt::Error err = c.Collect(out);
    if (err) throw std::runtime_error(err.Message());
    std::map<std::string, double> values;
    // at() throws for a family without series, where [] would be undefined.
    for (const auto& f : out) values[f.desc.name] = f.series.at(0).value;
    return values;
  }

  fs::path root_;
};

TEST_F(FakeProc, ReadsStatPastACommandNameWithSpacesAndParentheses) {
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  // Fields 3 to 24: state ... utime(14)=250 stime(15)=50 ... starttime(22)=1000 vsize(23) rss(24).
  write("stat",
        "4242 (evil) (name) x) S 1 4242 4242 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 3 0 1000 "
        "123456789 2048 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n");
  auto values = collect(ProcessCollector(root_.string()));
  // 250 user and 50 system ticks are added before the division.
  EXPECT_DOUBLE_EQ(values["process_cpu_seconds_total"], 300 / ticks);
  EXPECT_EQ(values["process_virtual_memory_bytes"], 123456789);
  EXPECT_EQ(values["process_resident_memory_bytes"], 2048 * page);
  EXPECT_EQ(values["process_open_fds"], 4);
  EXPECT_GT(values["process_start_time_seconds"], 1000 / ticks);  // boot time added
}

TEST_F(FakeProc, MalformedOrMissingFilesAreErrors) {
  // The fields after the name are numbers 3 to 5 only, so field 14 is out of range.
  write("stat", "4242 (short) S 1 2\n");
  std::vector<FamilySnapshot> out;
  rt::Error err = ProcessCollector(root_.string()).Collect(out);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("malformed process stat"), std::string::npos) << err.Message();

  err = RuntimeCollector(root_.string()).Collect(out);  // no status file
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("no such file or directory"), std::string::npos) << err.Message();

  // The wanted key is on the second line, so the search has to get past a line that does not
  // match.
  write("status", "Name:\tx\nThreads:\t12\n");
  auto values = collect(RuntimeCollector(root_.string()));
  EXPECT_EQ(values["runtime_threads"], 12);
  EXPECT_EQ(values["runtime_info"], 1);
}

}  // namespace
}  // namespace brelmoth::metrics
