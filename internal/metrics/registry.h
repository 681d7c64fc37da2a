// A metrics registry: labelled counters, gauges and histograms, and collectors that read
// their values when gathered (the process's own families).
//
//   auto jobs = CounterVec::New("brelmoth_runner_jobs_total", "Jobs finished.", {"runner"});
//   registry.MustRegister(jobs);
//   jobs->WithLabelValues({"docker-1"}).Inc();
//
// A labelled series appears on first use of its label values and lives as long as its family;
// a family without series is left out of Gather. Families gather in registration order, their
// series in ascending order of label values.
//
// Thread safety: every operation of every type here is safe from many threads. The reference
// WithLabelValues returns stays valid while the family lives. Handles are shared_ptr, so the
// registry and its users may drop them in any order.
//
// Misuse (the wrong number of label values, a counter decreased, invalid names) is a
// programming error and throws std::invalid_argument; the text exposition itself lives in
// exposition.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/rt/error.h"

namespace brelmoth::metrics {

enum class MetricType { kCounter, kGauge, kHistogram };

// One series of a gathered family. Counters and gauges use `value`; histograms use
// `bucketCounts` (cumulative, one per upper bound, the unbounded bucket being `count`),
// `count` and `sum`.
struct SeriesSnapshot {
  std::vector<std::string> labelValues;  // in the order of the family's label names
  double value = 0;
  std::vector<uint64_t> bucketCounts;
  uint64_t count = 0;
  double sum = 0;
};

// The name, help text, type and labels of a family; for histograms the bucket upper bounds
// (ascending, finite: the unbounded bucket is implicit).
struct FamilyDesc {
  std::string name;
  std::string help;
  MetricType type = MetricType::kGauge;
  std::vector<std::string> labelNames;
  std::vector<double> buckets;
};

struct FamilySnapshot {
  FamilyDesc desc;
  std::vector<SeriesSnapshot> series;
};

// Something that yields families when gathered.
class Collector {
 public:
  virtual ~Collector() = default;
  // The families this collector yields; fixed for its lifetime.
  virtual std::vector<FamilyDesc> Describe() const = 0;
  // Appends the current families (those of Describe, each at most once). An error fails the
  // whole gathering.
  virtual rt::Error Collect(std::vector<FamilySnapshot>& out) const = 0;
};

class Registry {
 public:
  // Fails when a family's name or a label name is invalid, or a name is already taken.
  rt::Error Register(std::shared_ptr<const Collector> collector);
  // Register, throwing std::invalid_argument on failure: for fixed definitions.
  void MustRegister(std::shared_ptr<const Collector> collector);

  // Every family that has at least one series, in registration order.
  rt::Result<std::vector<FamilySnapshot>> Gather() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<const Collector>> collectors_;  // guarded by mu_
  std::vector<std::string> names_;                            // guarded by mu_
};

// [a-zA-Z_:][a-zA-Z0-9_:]*
bool ValidMetricName(std::string_view name);
// [a-zA-Z_][a-zA-Z0-9_]*, not starting with "__" (reserved)
bool ValidLabelName(std::string_view name);

class Counter {
 public:
  void Inc() { Add(1); }
  // Throws std::invalid_argument for a negative amount: a counter never goes down.
  void Add(double amount);
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  void Add(double delta) { value_.fetch_add(delta, std::memory_order_relaxed); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class Histogram {
 public:
  // `buckets`: the family's upper bounds; must outlive the histogram (the family owns both).
  explicit Histogram(std::span<const double> buckets);
  // Counts v in every bucket whose upper bound is at least v.
  void Observe(double v);
  // Fills bucketCounts (cumulative), count and sum, consistently with one another.
  void Snapshot(SeriesSnapshot& out) const;

 private:
  std::span<const double> bounds_;
  mutable std::mutex mu_;
  std::vector<uint64_t> counts_;  // guarded by mu_; per bucket, not cumulative
  uint64_t count_ = 0;            // guarded by mu_
  double sum_ = 0;                // guarded by mu_
};

namespace internal {

// The series of one family, keyed by label values. Shared by the three family types.
template <typename Series>
class SeriesMap {
 public:
  explicit SeriesMap(size_t labelCount) : label_count_(labelCount) {}

  // Finds or makes the series; `make` builds a new one.
  template <typename Make>
  Series& Get(std::span<const std::string_view> values, Make make);

  template <typename Fn>
  void ForEach(Fn fn) const {
    std::lock_guard lock(mu_);
    for (const auto& [key, series] : series_) fn(key, *series);
  }

 private:
  size_t label_count_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<Series>> series_;  // guarded by mu_
};

// Label values as they are stored: invalid UTF-8 becomes U+FFFD so the exposition stays valid.
// Throws std::invalid_argument when the count is wrong.
std::vector<std::string> LabelKey(std::span<const std::string_view> values, size_t labelCount);

template <typename Series>
template <typename Make>
Series& SeriesMap<Series>::Get(std::span<const std::string_view> values, Make make) {
  std::vector<std::string> key = LabelKey(values, label_count_);
  std::lock_guard lock(mu_);
  auto it = series_.find(key);
  if (it == series_.end()) it = series_.emplace(std::move(key), make()).first;
  return *it->second;
}

}  // namespace internal

// A family of counters, one per combination of label values.
class CounterVec : public Collector {
 public:
  static std::shared_ptr<CounterVec> New(std::string name, std::string help,
                                         std::vector<std::string> labelNames);
  Counter& WithLabelValues(std::initializer_list<std::string_view> values) {
    return WithLabelValues(std::span(values.begin(), values.size()));
  }
  Counter& WithLabelValues(std::span<const std::string_view> values);

  std::vector<FamilyDesc> Describe() const override { return {desc_}; }
  rt::Error Collect(std::vector<FamilySnapshot>& out) const override;

 private:
  explicit CounterVec(FamilyDesc desc);
  FamilyDesc desc_;
  internal::SeriesMap<Counter> series_;
};

// A family of gauges, one per combination of label values.
class GaugeVec : public Collector {
 public:
  static std::shared_ptr<GaugeVec> New(std::string name, std::string help,
                                       std::vector<std::string> labelNames);
  Gauge& WithLabelValues(std::initializer_list<std::string_view> values) {
    return WithLabelValues(std::span(values.begin(), values.size()));
  }
  Gauge& WithLabelValues(std::span<const std::string_view> values);

  std::vector<FamilyDesc> Describe() const override { return {desc_}; }
  rt::Error Collect(std::vector<FamilySnapshot>& out) const override;

 private:
  explicit GaugeVec(FamilyDesc desc);
  FamilyDesc desc_;
  internal::SeriesMap<Gauge> series_;
};

// A family of histograms sharing one set of buckets. Throws std::invalid_argument when the
// bounds are not finite and strictly ascending, or when a label is named "le".
class HistogramVec : public Collector {
 public:
  static std::shared_ptr<HistogramVec> New(std::string name, std::string help,
                                           std::vector<std::string> labelNames,
                                           std::vector<double> buckets);
  Histogram& WithLabelValues(std::initializer_list<std::string_view> values) {
    return WithLabelValues(std::span(values.begin(), values.size()));
  }
  Histogram& WithLabelValues(std::span<const std::string_view> values);

  std::vector<FamilyDesc> Describe() const override { return {desc_}; }
  rt::Error Collect(std::vector<FamilySnapshot>& out) const override;

 private:
  explicit HistogramVec(FamilyDesc desc);
  FamilyDesc desc_;
  internal::SeriesMap<Histogram> series_;
};

}  // namespace brelmoth::metrics
