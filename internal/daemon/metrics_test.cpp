/*
 * Tests NewMetrics through the text that a scrape would return. Each test makes its own Metrics,
 * updates some families, then uses scrape() to gather, format and parse them back and find() to
 * pick one by name. As each NewMetrics call makes its own registry, series from one test don't
 * show in another. The tests cover the values set at the start, the definitions and their order,
 * the histogram bounds and the process values.
 */
#include "internal/daemon/metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "internal/metrics/exposition.h"
#include "internal/metrics/exposition_parser_test.h"
#include "internal/rt/buildinfo.h"

namespace brelmoth::daemon {
namespace {

using metrics::testing::ParsedFamily;
using metrics::testing::TextParser;

// A failed Gather throws with its message, so the test fails there instead of reading a result
// that holds no families.
std::vector<ParsedFamily> scrape(const Metrics& m) {
  auto families = m.Registry->Gather();
  if (!families) throw std::runtime_error(families.error().Message());
  return TextParser::Parse(metrics::FormatText(*families));
}

// The pointer refers into `families`, so it is valid only while that vector lives unchanged;
// callers keep the scrape in a local. An unknown name gives nullptr.
const ParsedFamily* find(const std::vector<ParsedFamily>& families, std::string_view name) {
  for (const auto& f : families) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

TEST(Metrics, BuildInfoAndConcurrentLimitShowFromTheStart) {
  Metrics m = NewMetrics("1.2.3", "abc123", 7);
  auto families = scrape(m);

  const ParsedFamily* info = find(families, "brelmoth_runner_build_info");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->type, "gauge");
  EXPECT_EQ(info->help, "Runner build information.");
  ASSERT_EQ(info->samples.size(), 1u);
  EXPECT_EQ(info->samples[0].Label("version"), "1.2.3");
  EXPECT_EQ(info->samples[0].Label("revision"), "abc123");
  EXPECT_EQ(info->samples[0].value, 1);

  const ParsedFamily* limit = find(families, "brelmoth_runner_concurrent_limit");
  ASSERT_NE(limit, nullptr);
  EXPECT_EQ(limit->help, "Global concurrent job limit.");
  ASSERT_EQ(limit->samples.size(), 1u);
  EXPECT_TRUE(limit->samples[0].labels.empty());
  EXPECT_EQ(limit->samples[0].value, 7);

  // The labelled runner families have no series yet and are left out.
  for (const char* name :
       {"brelmoth_runner_up", "brelmoth_runner_jobs_running", "brelmoth_runner_jobs_total",
        "brelmoth_runner_job_duration_seconds", "brelmoth_runner_job_requests_total",
        "brelmoth_runner_trace_bytes_sent_total", "brelmoth_runner_token_resets_total"}) {
    EXPECT_EQ(find(families, name), nullptr) << name;
  }
}

TEST(Metrics, EveryFamilyWithItsHelpTypeAndLabelsInRegistrationOrder) {
  Metrics m = NewMetrics("v", "r", 1);
  // Each labelled family needs one series to appear in the scrape. Without one of these updates
  // its family would be missing and the comparison by index below would be off by one from there
  // on.
  m.Up->WithLabelValues({"a"}).Set(1);
  m.JobsRunning->WithLabelValues({"a"}).Inc();
  m.JobsTotal->WithLabelValues({"a", "failed", "script_failure"}).Inc();
  m.JobDuration->WithLabelValues({"a"}).Observe(45);
  m.JobRequests->WithLabelValues({"a", kRequestNoJob}).Inc();
  m.TraceBytes->WithLabelValues({"a"}).Add(1024);
  m.TokenResets->WithLabelValues({"a", kResetSuccess}).Inc();

  // The rows stand in registration order, because row i is compared with family i. The histogram
  // has the extra label `le`, which its bucket samples carry.
  struct Want {
    const char* name;
    const char* type;
    const char* help;
    std::vector<std::string> labels;
  } want[] = {
      {"brelmoth_runner_build_info", "gauge", "Runner build information.", {"version", "revision"}},
      {"brelmoth_runner_up",
       "gauge",
       "1 when the runner is verified and requesting jobs.",
       {"runner"}},
      {"brelmoth_runner_jobs_running", "gauge", "Jobs currently running.", {"runner"}},
      {"brelmoth_runner_jobs_total",
       "counter",
       "Jobs finished, by final state and failure reason.",
       {"runner", "state", "failure_reason"}},
      {"brelmoth_runner_job_duration_seconds", "histogram", "Job duration.", {"runner", "le"}},
      {"brelmoth_runner_job_requests_total",
       "counter",
       "Job requests by result.",
       {"runner", "result"}},
      {"brelmoth_runner_trace_bytes_sent_total",
       "counter",
       "Job log bytes acknowledged by the server.",
       {"runner"}},
      {"brelmoth_runner_concurrent_limit", "gauge", "Global concurrent job limit.", {}},
      {"brelmoth_runner_token_resets_total",
       "counter",
       "Runner authentication token resets by result.",
       {"runner", "result"}},
  };
  auto families = scrape(m);
  // At least, not exactly, this many: the runtime and process families follow. The check must stop
  // the test, since the loop indexes `families` by the size of `want`.
  ASSERT_GE(families.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const ParsedFamily& f = families[i];
    EXPECT_EQ(f.name, want[i].name);
    EXPECT_EQ(f.type, want[i].type) << f.name;
    EXPECT_EQ(f.help, want[i].help) << f.name;
    std::vector<std::string> labels;
    // Only the first sample is looked at; at(0) throws if the family has none. The names are
    // compared in order, so swapped labels fail too.
    for (const auto& [k, v] : f.samples.at(0).labels) labels.push_back(k);
    EXPECT_EQ(labels, want[i].labels) << f.name;
  }
  // After them, the runtime and process families.
  EXPECT_EQ(families[std::size(want)].name, "runtime_info");
  EXPECT_NE(find(families, "process_cpu_seconds_total"), nullptr);
}

TEST(Metrics, JobDurationBuckets) {
  Metrics m = NewMetrics("v", "r", 1);
  // 45 s lies between the bounds 30 and 60, while 5 hours are 18000 s, above the last finite bound
  // of 14400.
  m.JobDuration->WithLabelValues({"short"}).Observe(45);
  m.JobDuration->WithLabelValues({"long"}).Observe(5 * 3600);
  auto families = scrape(m);
  const ParsedFamily* f = find(families, "brelmoth_runner_job_duration_seconds");
  ASSERT_NE(f, nullptr);

  std::map<std::string, std::vector<std::pair<std::string, double>>> buckets;
  for (const auto& s : f->samples) {
    // A histogram also has _sum and _count samples, which carry no `le` and are skipped here.
    if (s.name.ends_with("_bucket"))
      buckets[s.Label("runner")].emplace_back(s.Label("le"), s.value);
  }
  const std::vector<std::string> les = {"10",   "30",   "60",   "300",   "600",
                                        "1800", "3600", "7200", "14400", "+Inf"};
  for (const auto& [runner, list] : buckets) {
    ASSERT_EQ(list.size(), les.size());
    for (size_t i = 0; i < les.size(); ++i) {
      EXPECT_EQ(list[i].first, les[i]);
      // Buckets are cumulative. For "short" the counts are 0, 0 and then 1 from index 2 (le=60)
      // on; for "long" they are 0 up to 14400 and 1 only at +Inf.
      double want = runner == "short" ? (i >= 2 ? 1 : 0) : (i == les.size() - 1 ? 1 : 0);
      EXPECT_EQ(list[i].second, want) << runner << " le=" << les[i];
    }
  }
  // Without this check the loop above would pass on an empty map.
  EXPECT_EQ(buckets.size(), 2u);
}

TEST(Metrics, ProcessFamiliesArePlausible) {
  Metrics m = NewMetrics("v", "r", 1);
  auto families = scrape(m);
  // Throws with the family's name unless it has exactly one sample. All values come from the same
  // scrape, so the comparisons between two of them below are consistent.
  auto value = [&](std::string_view name) {
    const ParsedFamily* f = find(families, name);
    if (f == nullptr || f->samples.size() != 1) throw std::runtime_error(std::string(name));
    return f->samples[0].value;
  };
  double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The window runs from an hour ago to a second ahead, which leaves room for small differences
  // between clock readings.
  EXPECT_GT(value("process_start_time_seconds"), now - 3600);
  EXPECT_LE(value("process_start_time_seconds"), now + 1);
  // Standard input, output and error normally account for three.
  EXPECT_GE(value("process_open_fds"), 3);
  EXPECT_GE(value("process_max_fds"), value("process_open_fds"));
  EXPECT_GT(value("process_resident_memory_bytes"), 0);
  EXPECT_GE(value("process_virtual_memory_bytes"), value("process_resident_memory_bytes"));
  EXPECT_GE(value("process_cpu_seconds_total"), 0);
  EXPECT_GE(value("runtime_threads"), 1);
  EXPECT_EQ(find(families, "process_cpu_seconds_total")->type, "counter");
  EXPECT_EQ(find(families, "runtime_info")->samples[0].Label("version"), rt::BuildToolchain());
}

}  // namespace
}  // namespace brelmoth::daemon
