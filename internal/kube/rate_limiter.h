// A token bucket: `burst` requests at once, refilled at `qps` per second (internal to module
// kube). Callers that find the bucket empty wait their turn in arrival order of reservation.
// Thread-safe (guarded by mu_).
#pragma once

#include <mutex>

#include "internal/rt/duration.h"
#include "internal/rt/error.h"
#include "internal/rt/scope.h"

namespace brelmoth::kube {

class RateLimiter {
 public:
  // A non-positive qps means no limit.
  RateLimiter(double qps, int burst);

  // Takes one token, sleeping until it is there. When the scope ends first, the token is
  // given back and the scope's error returned.
  rt::Error Wait(const rt::Scope& scope);

  // Takes one token at `now` and returns how long its taker must wait for it (zero when one was
  // there). Wait's clockwork, exposed for tests.
  rt::Duration Reserve(rt::TimePoint now);
  // Gives back a token taken by Reserve.
  void Cancel();

 private:
  const double qps_;
  const double burst_;
  std::mutex mu_;
  double tokens_;         // guarded by mu_; negative: owed to waiting takers
  rt::TimePoint last_{};  // guarded by mu_; when tokens_ was last brought up to date
  bool started_ = false;  // guarded by mu_
};

}  // namespace brelmoth::kube
