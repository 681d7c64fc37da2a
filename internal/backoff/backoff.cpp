/*
 * Computes randomized exponential delays and runs the retry loop on top of them. Retry makes an
 * attempt, asks the classifier about its error, takes a delay from its own Backoff and waits in
 * Sleep, which the scope can cut short. Additions that could overflow saturate, so extreme
 * settings give long delays, not negative ones.
 */
#include "internal/backoff/backoff.h"

#include <algorithm>
#include <random>

namespace brelmoth::backoff {
namespace {

constexpr Duration kDefaultInitial = std::chrono::seconds(1);
constexpr Duration kDefaultMax = std::chrono::seconds(60);

// Uniform in [0, bound] nanoseconds.
Duration uniformUpTo(Duration bound) {
  thread_local std::mt19937_64 source{std::random_device{}()};
  std::uniform_int_distribution<Duration::rep> dist(0, bound.count());
  return Duration(dist(source));
}

}  // namespace

Duration Backoff::Next() {
  Duration max = Max > Duration::zero() ? Max : kDefaultMax;
  Duration d = Initial > Duration::zero() ? Initial : kDefaultInitial;
  // Stops once d reaches max, so a high attempt count costs no extra rounds. With 1 s and three
  // earlier attempts d becomes 2, 4, then 8 s.
  for (int i = 0; i < attempt_ && d < max; ++i) d = rt::SaturatingAdd(d, d);
  ++attempt_;
  d = std::min(d, max);
  Duration half = d / 2;
  // A delay of 1 ns halves to zero and is returned whole.
  if (half <= Duration::zero()) return d;
  return half + uniformUpTo(half);
}

Duration Backoff::NextAfter(Duration least) { return std::max(Next(), least); }

rt::Error Sleep(const rt::Scope& scope, Duration d) {
  if (d <= Duration::zero() || scope.WaitFor(d)) return scope.Err();
  return {};
}

Duration Jitter(Duration d, double fraction) {
  if (d <= Duration::zero() || fraction <= 0) return d;
  constexpr auto kMaxRep = static_cast<long double>(Duration::max().count());
  long double spread = static_cast<long double>(d.count()) * fraction;
  // Clamped before the cast, because converting an out-of-range floating value to an integer is
  // undefined.
  Duration b = spread >= kMaxRep ? Duration::max() : Duration(static_cast<Duration::rep>(spread));
  if (b <= Duration::zero()) return d;
  // For 3 s and 0.2, b is 0.6 s: 2.4 s plus 0 to 1.2 s.
  return rt::SaturatingAdd(d - b, uniformUpTo(rt::SaturatingAdd(b, b)));
}

rt::Error Retry(const rt::Scope& scope, Duration initial, Duration max, int max_attempts,
                Duration max_elapsed, const Classifier& classify, const Attempt& attempt) {
  Backoff backoff;
  backoff.Initial = initial;
  backoff.Max = max;
  const rt::TimePoint start = rt::Clock::now();
  for (int n = 1;; ++n) {
    rt::Error err = attempt(n);
    if (!err) return {};
    auto [retry, least] = classify(err);
    if (!retry || (max_attempts > 0 && n >= max_attempts)) return err;
    Duration delay = backoff.NextAfter(least);
    if (max_elapsed > Duration::zero() &&
        rt::SaturatingAdd(rt::Clock::now() - start, delay) > max_elapsed) {
      return err;
    }
    if (scope.Done() || backoff::Sleep(scope, delay)) return err;
  }
}

}  // namespace brelmoth::backoff
