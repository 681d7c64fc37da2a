// Retry timing: a delay that doubles from Initial up to Max and is spread at random between
// half of it and all of it, a wait that ends with the caller's scope, a plus-or-minus spread for
// polling intervals, and a loop that repeats an operation while a classifier allows it.
//
// A Backoff is a plain value owned by one thread. Sleep, Jitter and Retry hold no shared state
// and may be called from any thread; the random spreads come from a per-thread pseudo-random
// source seeded by the system (no cryptographic strength is needed).
#pragma once

#include <functional>
#include <utility>

#include "internal/rt/duration.h"
#include "internal/rt/error.h"
#include "internal/rt/scope.h"

namespace brelmoth::backoff {

using rt::Duration;

class Backoff {
 public:
  Duration Initial{};  // zero or negative: 1 s
  Duration Max{};      // zero or negative: 60 s

  // The next delay: Initial doubled once per earlier attempt, at most Max, spread uniformly
  // between half of it and all of it. Counts the attempt.
  Duration Next();
  // The larger of Next() and `least` (a server's Retry-After). Counts the attempt.
  Duration NextAfter(Duration least);
  // Starts again from Initial.
  void Reset() { attempt_ = 0; }

 private:
  int attempt_ = 0;
};

// Waits `d` or until the scope ends. Returns "no error" after the full wait, else the scope's
// error (at once, when `d` is zero or negative, whatever state the scope is in).
rt::Error Sleep(const rt::Scope& scope, Duration d);

// `d` spread uniformly by up to plus or minus `fraction` of it; `d` itself when d or fraction
// is not positive.
Duration Jitter(Duration d, double fraction);

// Tells whether a failure is worth another attempt and the least delay before it.
using Classifier = std::function<std::pair<bool, Duration>(const rt::Error&)>;
// One attempt, numbered from 1.
using Attempt = std::function<rt::Error(int attempt)>;

// Calls `attempt` until it succeeds, the classifier refuses its error, `max_attempts` (if
// positive) were made, the next delay would pass `max_elapsed` (if positive) or the scope
// ends. Returns "no error" or the last attempt's error (never the scope's own error).
rt::Error Retry(const rt::Scope& scope, Duration initial, Duration max, int max_attempts,
                Duration max_elapsed, const Classifier& classify, const Attempt& attempt);

}  // namespace brelmoth::backoff
