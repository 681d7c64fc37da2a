/*
 * Checks the registry from outside: families are made with New, updated through WithLabelValues
 * and read back through Gather, Collect or Snapshot. The single-threaded tests cover order, naming
 * rules, rejected misuse, label repair and bucket counting. The last test updates shared series
 * from several threads while another gathers, then compares the totals once all have been joined.
 */
#include "internal/metrics/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace brelmoth::metrics {
namespace {

// The pointer refers into `families` and is dangling once that vector is reassigned or destroyed.
const FamilySnapshot* find(const std::vector<FamilySnapshot>& families, std::string_view name) {
  for (const auto& f : families) {
    if (f.desc.name == name) return &f;
  }
  return nullptr;
}

TEST(Registry, SeriesAppearOnFirstUseAndEmptyFamiliesAreLeftOut) {
  Registry registry;
  auto jobs = CounterVec::New("jobs_total", "Jobs.", {"runner", "state"});
  auto up = GaugeVec::New("up", "Up.", {"runner"});
  registry.MustRegister(jobs);
  registry.MustRegister(up);

  auto families = registry.Gather();
  ASSERT_TRUE(families) << families.error().Message();
  // Both families are registered but have no series yet, so neither is reported.
  EXPECT_TRUE(families->empty());

  jobs->WithLabelValues({"b", "failed"}).Inc();
  jobs->WithLabelValues({"a", "success"}).Add(2);
  // The same label values as in the first call lead to the same counter, which therefore reaches 2
  // while the family stays at two series.
  jobs->WithLabelValues({"b", "failed"}).Inc();
  families = registry.Gather();
  ASSERT_TRUE(families) << families.error().Message();
  ASSERT_EQ(families->size(), 1u);
  const FamilySnapshot& f = (*families)[0];
  EXPECT_EQ(f.desc.name, "jobs_total");
  ASSERT_EQ(f.series.size(), 2u);  // sorted by label values
  EXPECT_EQ(f.series[0].labelValues, (std::vector<std::string>{"a", "success"}));
  EXPECT_EQ(f.series[0].value, 2);
  EXPECT_EQ(f.series[1].labelValues, (std::vector<std::string>{"b", "failed"}));
  EXPECT_EQ(f.series[1].value, 2);

  // A series set to zero still shows: it has been used.
  up->WithLabelValues({"a"}).Set(0);
  families = registry.Gather();
  ASSERT_TRUE(families);
  ASSERT_NE(find(*families, "up"), nullptr);
  EXPECT_EQ(find(*families, "up")->series.size(), 1u);
}

TEST(Registry, FamiliesGatherInRegistrationOrder) {
  Registry registry;
  // The names are in neither ascending nor descending order, so sorted output could not pass for
  // registration order.
  for (const char* name : {"zeta", "alpha", "mid"}) {
    auto g = GaugeVec::New(name, "h", {});
    registry.MustRegister(g);
    // A family without labels has a single series under the empty key. It still has to be used
    // once, or Gather would leave the family out. The registry's pointer keeps it alive after `g`
    // goes out of scope.
    g->WithLabelValues({}).Set(1);
  }
  auto families = registry.Gather();
  ASSERT_TRUE(families);
  std::vector<std::string> names;
  for (const auto& f : *families) names.push_back(f.desc.name);
  EXPECT_EQ(names, (std::vector<std::string>{"zeta", "alpha", "mid"}));
}

TEST(Registry, RejectsDuplicateNames) {
  Registry registry;
  registry.MustRegister(GaugeVec::New("x", "h", {}));
  // New succeeds, because names are compared only on registration. The different type makes no
  // difference to the clash.
  rt::Error err = registry.Register(CounterVec::New("x", "other", {}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "metric x is already registered");
}

TEST(Registry, MisuseIsAProgrammingError) {
  // These all fail inside New, before any registry is involved.
  EXPECT_THROW(GaugeVec::New("1bad", "h", {}), std::invalid_argument);
  EXPECT_THROW(GaugeVec::New("ok", "h", {"__reserved"}), std::invalid_argument);
  EXPECT_THROW(GaugeVec::New("ok", "h", {"a", "a"}), std::invalid_argument);
  EXPECT_THROW(GaugeVec::New("ok", "h", {"bad-label"}), std::invalid_argument);
  // "le" is refused for histograms only; a counter or gauge may use it.
  EXPECT_THROW(HistogramVec::New("ok", "h", {"le"}, {1}), std::invalid_argument);
  EXPECT_THROW(HistogramVec::New("ok", "h", {}, {2, 1}), std::invalid_argument);
  EXPECT_THROW(HistogramVec::New("ok", "h", {}, {1, INFINITY}), std::invalid_argument);

  auto c = CounterVec::New("c", "h", {"a", "b"});
  EXPECT_THROW(c->WithLabelValues({"only one"}), std::invalid_argument);
  // The series is made before Add throws, and the amount is checked before it is added, so the
  // next line finds the series at 0.
  EXPECT_THROW(c->WithLabelValues({"x", "y"}).Add(-1), std::invalid_argument);
  EXPECT_EQ(c->WithLabelValues({"x", "y"}).Value(), 0);
}

TEST(Registry, NamesFollowTheFormat) {
  EXPECT_TRUE(ValidMetricName("brelmoth_runner_up"));
  EXPECT_TRUE(ValidMetricName("a:b_c9"));
  EXPECT_FALSE(ValidMetricName(""));
  EXPECT_FALSE(ValidMetricName("9a"));
  EXPECT_FALSE(ValidMetricName("a-b"));
  EXPECT_TRUE(ValidLabelName("failure_reason"));
  // The colon is allowed in metric names but not in label names.
  EXPECT_FALSE(ValidLabelName("a:b"));
  EXPECT_FALSE(ValidLabelName("__name__"));
}

TEST(Registry, InvalidUTF8LabelValuesAreReplaced) {
  auto g = GaugeVec::New("g", "h", {"runner"});
  // The bytes FF and FE cannot occur in UTF-8, so each is replaced, while the valid pair C3 A9 is
  // kept. Setting 1 and then incrementing the shared series gives 2.
  g->WithLabelValues({"ok-\xff-\xc3\xa9"}).Set(1);
  g->WithLabelValues({"ok-\xfe-\xc3\xa9"}).Inc();  // same stored value: the same series
  std::vector<FamilySnapshot> out;
  // An error tests true when there is one, so false means success.
  ASSERT_FALSE(g->Collect(out));
  ASSERT_EQ(out[0].series.size(), 1u);
  EXPECT_EQ(out[0].series[0].labelValues[0], "ok-\xEF\xBF\xBD-\xc3\xa9");
  EXPECT_EQ(out[0].series[0].value, 2);
}

TEST(Histogram, BucketsCountEveryBoundAtOrAboveTheValue) {
  auto h = HistogramVec::New("d", "h", {}, {10, 30, 60, 300});
  Histogram& s = h->WithLabelValues({});
  s.Observe(10);   // on a bound: that bucket counts it
  s.Observe(45);   // 60 and up
  s.Observe(1e9);  // only the unbounded bucket
  SeriesSnapshot snap;
  s.Snapshot(snap);
  // The values fall into buckets 0, 2 and past the last bound, giving counts of 1, 0, 1, 0 and 1;
  // added up over the four bounds they read 1, 1, 2, 2.
  EXPECT_EQ(snap.bucketCounts, (std::vector<uint64_t>{1, 1, 2, 2}));
  EXPECT_EQ(snap.count, 3u);
  EXPECT_EQ(snap.sum, 10 + 45 + 1e9);
}

class FailingCollector : public Collector {
 public:
  // The name has to be a valid one, or MustRegister would throw before Gather is reached.
  std::vector<FamilyDesc> Describe() const override { return {{.name = "broken"}}; }
  rt::Error Collect(std::vector<FamilySnapshot>&) const override {
    return rt::Error("read failed");
  }
};

TEST(Registry, ACollectorErrorFailsTheGathering) {
  Registry registry;
  registry.MustRegister(std::make_shared<FailingCollector>());
  auto families = registry.Gather();
  ASSERT_FALSE(families);
  EXPECT_EQ(families.error().Message(), "read failed");
}

// Updates from many threads while gathering: every increment counts, and a histogram snapshot
// is always consistent (its +Inf count equals the sum of its observations' buckets).
TEST(Registry, ConcurrentUpdatesAndGathers) {
  Registry registry;
  auto counter = CounterVec::New("c_total", "h", {"runner"});
  auto gauge = GaugeVec::New("g", "h", {"runner"});
  auto hist = HistogramVec::New("h_seconds", "h", {"runner"}, {1, 2});
  registry.MustRegister(counter);
  registry.MustRegister(gauge);
  registry.MustRegister(hist);

  constexpr int kThreads = 4, kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it; the rest is captured by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      // Threads 0 and 2 share "r0", 1 and 3 share "r1", so there is contention on single series as
      // well as on the maps.
      std::string runner = "r" + std::to_string(t % 2);
      for (int i = 0; i < kRounds; ++i) {
        // The series is looked up afresh each round, so the map's lock is exercised along with the
        // atomic update.
        counter->WithLabelValues({runner}).Inc();
        gauge->WithLabelValues({runner}).Inc();
        gauge->WithLabelValues({runner}).Dec();
        hist->WithLabelValues({runner}).Observe(1.5);
      }
    });
  }
  std::thread reader([&] {
    for (int i = 0; i < 200; ++i) {
      auto families = registry.Gather();
      // A failed ASSERT returns from this lambda only, not from the test.
      ASSERT_TRUE(families);
      for (const auto& f : *families) {
        if (f.desc.type != MetricType::kHistogram) continue;
        for (const auto& s : f.series) {
          // Each observation is 1.5, which lies in the bucket bounded by 2, so that cumulative
          // count has to equal the total at any moment.
          EXPECT_EQ(s.bucketCounts[1], s.count);
          // Multiples of 1.5 of this size are exact in a double, so comparing for equality is
          // sound.
          EXPECT_EQ(s.sum, 1.5 * static_cast<double>(s.count));
        }
      }
    }
  });
  // All updates must be finished before the totals are read.
  for (auto& t : threads) t.join();
  reader.join();

  // Four threads of 2000 rounds make 8000 increments over both runners.
  EXPECT_EQ(counter->WithLabelValues({"r0"}).Value() + counter->WithLabelValues({"r1"}).Value(),
            kThreads * kRounds);
  // Each increment is paired with a decrement, so a lost update would leave a remainder.
  EXPECT_EQ(gauge->WithLabelValues({"r0"}).Value(), 0);
  SeriesSnapshot snap;
  hist->WithLabelValues({"r1"}).Snapshot(snap);
  // Two of the four threads write to "r1", which makes 2 * 2000 = 4000 observations.
  EXPECT_EQ(snap.count, static_cast<uint64_t>(kThreads / 2 * kRounds));
}

}  // namespace
}  // namespace brelmoth::metrics
