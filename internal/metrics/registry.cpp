/*
 * Keeps families of counters, gauges and histograms and copies their values into snapshots on
 * request. New validates a description and throws on a bad one; the family can then be registered,
 * and the registry shares its ownership. An update goes through WithLabelValues, which turns the
 * label values into a key, finds or makes the series under the family's lock, and returns a
 * reference that is updated without that lock. Gather lets each collector append its families in
 * turn, each family reading its series under its own lock.
 */
#include "internal/metrics/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "internal/rt/quote.h"

namespace brelmoth::metrics {
namespace {

// The ranges are spelled out because isalpha depends on the locale and is undefined for negative
// char values.
bool nameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool nameChar(char c) { return nameStart(c) || (c >= '0' && c <= '9'); }

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
size_t utf8SequenceLength(std::string_view s, size_t i) {
  // Plain char may be signed, in which case a byte such as 0xC3 would be negative and miss the
  // ranges below.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 could only begin overlong forms of ASCII, so two-byte sequences start at C2. A stray
  // continuation byte, 80 to BF, matches no branch and is refused.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // Refuses a sequence cut off by the end of `s`, and thereby keeps the reads below within bounds.
  if (i + n > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return n;
}

std::string validUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8SequenceLength(s, i);
    if (n == 0) {
      // One bad byte becomes one U+FFFD and scanning resumes at the very next byte, so what
      // follows a broken lead byte is kept: C3 41 gives U+FFFD and then "A". The result can be
      // longer than the input, since each replacement takes three bytes.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

rt::Error validateDesc(const FamilyDesc& desc) {
  if (!ValidMetricName(desc.name))
    return rt::Errorf("invalid metric name {}", rt::Quote(desc.name));
  for (size_t i = 0; i < desc.labelNames.size(); ++i) {
    const std::string& label = desc.labelNames[i];
    if (!ValidLabelName(label)) {
      return rt::Errorf("metric {}: invalid label name {}", desc.name, rt::Quote(label));
    }
    if (desc.type == MetricType::kHistogram && label == "le") {
      return rt::Errorf("metric {}: label name \"le\" is reserved for histogram buckets",
                        desc.name);
    }
    // Only the labels before this one are searched, so a label does not find itself. For {"a",
    // "b", "a"} the match comes at i = 2.
    if (std::find(desc.labelNames.begin(), desc.labelNames.begin() + i, label) !=
        desc.labelNames.begin() + i) {
      return rt::Errorf("metric {}: duplicate label name {}", desc.name, rt::Quote(label));
    }
  }
  if (desc.type == MetricType::kHistogram) {
    for (size_t i = 0; i < desc.buckets.size(); ++i) {
      // The finite test also catches NaN, which the ordering comparison would let through. Equal
      // neighbours such as {1, 1} are refused, and an empty list passes, leaving just the
      // unbounded bucket.
      if (!std::isfinite(desc.buckets[i]) || (i > 0 && desc.buckets[i] <= desc.buckets[i - 1])) {
        return rt::Errorf("metric {}: bucket bounds must be finite and strictly ascending",
                          desc.name);
      }
    }
  }
  return {};
}

FamilyDesc checkedDesc(FamilyDesc desc) {
  if (rt::Error err = validateDesc(desc)) throw std::invalid_argument(err.Message());
  return desc;
}

}  // namespace

bool ValidMetricName(std::string_view name) {
  if (name.empty() || !(nameStart(name[0]) || name[0] == ':')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return nameChar(c) || c == ':'; });
}

bool ValidLabelName(std::string_view name) {
  if (name.empty() || !nameStart(name[0]) || name.starts_with("__")) return false;
  return std::all_of(name.begin(), name.end(), nameChar);
}

// Registration is all or nothing: names collect in `added` and reach names_ only after the last
// description has passed, so a failure leaves the registry as it was. Describe runs before the
// lock is taken.
rt::Error Registry::Register(std::shared_ptr<const Collector> collector) {
  std::vector<FamilyDesc> descs = collector->Describe();
  std::lock_guard lock(mu_);
  std::vector<std::string> added;
  for (const FamilyDesc& desc : descs) {
    if (rt::Error err = validateDesc(desc)) return err;
    // Searching `added` as well catches a collector that describes the same name twice.
    bool taken = std::find(names_.begin(), names_.end(), desc.name) != names_.end() ||
                 std::find(added.begin(), added.end(), desc.name) != added.end();
    if (taken) return rt::Errorf("metric {} is already registered", desc.name);
    added.push_back(desc.name);
  }
  names_.insert(names_.end(), added.begin(), added.end());
  collectors_.push_back(std::move(collector));
  return {};
}

void Registry::MustRegister(std::shared_ptr<const Collector> collector) {
  if (rt::Error err = Register(std::move(collector))) throw std::invalid_argument(err.Message());
}

rt::Result<std::vector<FamilySnapshot>> Registry::Gather() const {
  std::vector<std::shared_ptr<const Collector>> collectors;
  {
    std::lock_guard lock(mu_);
    // The copied pointers keep the collectors alive during the pass. One registered meanwhile
    // shows up in the next gathering.
    collectors = collectors_;
  }
  // Collectors run outside the lock: the process collector reads files.
  std::vector<FamilySnapshot> families;
  for (const auto& collector : collectors) {
    if (rt::Error err = collector->Collect(families)) return rt::Fail(err);
  }
  // Vec families append themselves even without series, so the empty ones are removed here;
  // erase_if keeps the order of the rest.
  std::erase_if(families, [](const FamilySnapshot& f) { return f.series.empty(); });
  return families;
}

void Counter::Add(double amount) {
  if (amount < 0) throw std::invalid_argument("a counter cannot decrease");
  // Relaxed order is enough: the addition is atomic in itself and no other data is published
  // through the value.
  value_.fetch_add(amount, std::memory_order_relaxed);
}

// The extra count at the end is for values above the last bound.
Histogram::Histogram(std::span<const double> buckets)
    : bounds_(buckets), counts_(buckets.size() + 1, 0) {}

// Increments a single bucket and leaves the adding up to Snapshot. The search needs no lock, as
// the bounds do not change after construction.
void Histogram::Observe(double v) {
  // The first bound that is >= v; past the end means the unbounded bucket. NaN lands there too.
  size_t i = std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin();
  std::lock_guard lock(mu_);
  // The three updates share one lock, so a snapshot cannot see an observation that is counted but
  // not yet summed.
  ++counts_[i];
  ++count_;
  sum_ += v;
}

void Histogram::Snapshot(SeriesSnapshot& out) const {
  std::lock_guard lock(mu_);
  out.bucketCounts.resize(bounds_.size());
  // With two bounds and counts {3, 4, 5} the buckets become {3, 7}; the last 5 appears only in the
  // total of 12.
  uint64_t cumulative = 0;
  for (size_t i = 0; i < bounds_.size(); ++i) {
    cumulative += counts_[i];
    out.bucketCounts[i] = cumulative;
  }
  out.count = count_;
  out.sum = sum_;
}

// Inputs that differ only in their invalid bytes can give equal keys and then share one series.
std::vector<std::string> internal::LabelKey(std::span<const std::string_view> values,
                                            size_t labelCount) {
  if (values.size() != labelCount) {
    throw std::invalid_argument(
        fmt::format("expected {} label values, got {}", labelCount, values.size()));
  }
  std::vector<std::string> key;
  key.reserve(values.size());
  for (std::string_view v : values) key.push_back(validUTF8(v));
  return key;
}

namespace {

FamilyDesc makeDesc(std::string name, std::string help, MetricType type,
                    std::vector<std::string> labelNames, std::vector<double> buckets = {}) {
  return checkedDesc(FamilyDesc{.name = std::move(name),
                                .help = std::move(help),
                                .type = type,
                                .labelNames = std::move(labelNames),
                                .buckets = std::move(buckets)});
}

// Snapshots every series of `series` into a new family of `out`.
template <typename Series, typename Fill>
void collectFamily(const FamilyDesc& desc, const internal::SeriesMap<Series>& series,
                   std::vector<FamilySnapshot>& out, Fill fill) {
  FamilySnapshot& family = out.emplace_back(FamilySnapshot{.desc = desc});
  // The map's lock is held for the whole walk, so `fill` must not go back into the same map: the
  // mutex is not recursive. Updates through references already handed out carry on meanwhile.
  series.ForEach([&](const std::vector<std::string>& labels, const Series& s) {
    SeriesSnapshot& snap = family.series.emplace_back(SeriesSnapshot{.labelValues = labels});
    fill(s, snap);
  });
}

}  // namespace

std::shared_ptr<CounterVec> CounterVec::New(std::string name, std::string help,
                                            std::vector<std::string> labelNames) {
  // The constructor is private, so make_shared could not call it.
  return std::shared_ptr<CounterVec>(new CounterVec(
      makeDesc(std::move(name), std::move(help), MetricType::kCounter, std::move(labelNames))));
}

// desc_ is declared before series_ and so is initialised first; the label count must come from
// desc_, as `desc` has been moved from by then.
CounterVec::CounterVec(FamilyDesc desc)
    : desc_(std::move(desc)), series_(desc_.labelNames.size()) {}

Counter& CounterVec::WithLabelValues(std::span<const std::string_view> values) {
  // The lambda runs only when the key is new. The map holds the counter by pointer, so its address
  // stays the same as other series are added.
  return series_.Get(values, [] { return std::make_unique<Counter>(); });
}

rt::Error CounterVec::Collect(std::vector<FamilySnapshot>& out) const {
  collectFamily(desc_, series_, out,
                [](const Counter& c, SeriesSnapshot& snap) { snap.value = c.Value(); });
  return {};
}

std::shared_ptr<GaugeVec> GaugeVec::New(std::string name, std::string help,
                                        std::vector<std::string> labelNames) {
  return std::shared_ptr<GaugeVec>(new GaugeVec(
      makeDesc(std::move(name), std::move(help), MetricType::kGauge, std::move(labelNames))));
}

GaugeVec::GaugeVec(FamilyDesc desc) : desc_(std::move(desc)), series_(desc_.labelNames.size()) {}

Gauge& GaugeVec::WithLabelValues(std::span<const std::string_view> values) {
  return series_.Get(values, [] { return std::make_unique<Gauge>(); });
}

rt::Error GaugeVec::Collect(std::vector<FamilySnapshot>& out) const {
  collectFamily(desc_, series_, out,
                [](const Gauge& g, SeriesSnapshot& snap) { snap.value = g.Value(); });
  return {};
}

std::shared_ptr<HistogramVec> HistogramVec::New(std::string name, std::string help,
                                                std::vector<std::string> labelNames,
                                                std::vector<double> buckets) {
  return std::shared_ptr<HistogramVec>(
      new HistogramVec(makeDesc(std::move(name), std::move(help), MetricType::kHistogram,
                                std::move(labelNames), std::move(buckets))));
}

HistogramVec::HistogramVec(FamilyDesc desc)
    : desc_(std::move(desc)), series_(desc_.labelNames.size()) {}

Histogram& HistogramVec::WithLabelValues(std::span<const std::string_view> values) {
  // The histogram keeps a span over desc_.buckets, so that vector must not change once a series
  // exists. series_ is declared after desc_ and is therefore destroyed first.
  return series_.Get(values, [this] { return std::make_unique<Histogram>(desc_.buckets); });
}

rt::Error HistogramVec::Collect(std::vector<FamilySnapshot>& out) const {
  // Snapshot takes the histogram's lock while the map's lock is held. Observe takes only the
  // histogram's, so the two cannot deadlock.
  collectFamily(desc_, series_, out,
                [](const Histogram& h, SeriesSnapshot& snap) { h.Snapshot(snap); });
  return {};
}

}  // namespace brelmoth::metrics
