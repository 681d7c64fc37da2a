/*
 * Lets the token count fall below zero, so that each taker's debt fixes its own wait and no queue
 * is needed. Wait reserves under the lock but sleeps outside it, and hands the token back through
 * Cancel if the sleep fails.
 */
#include "internal/kube/rate_limiter.h"

#include <algorithm>
#include <chrono>

namespace brelmoth::kube {

RateLimiter::RateLimiter(double qps, int burst)
    : qps_(qps), burst_(std::max(1, burst)), tokens_(std::max(1, burst)) {}

rt::Duration RateLimiter::Reserve(rt::TimePoint now) {
  if (qps_ <= 0) return rt::Duration::zero();
  std::lock_guard lock(mu_);
  if (started_ && now > last_) {
    double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(burst_, tokens_ + elapsed * qps_);
  }
  // An earlier `now` leaves last_ alone; moving it back would let the same span of time refill the
  // bucket twice.
  if (!started_ || now > last_) last_ = now;
  started_ = true;
  tokens_ -= 1;
  if (tokens_ >= 0) return rt::Duration::zero();
  return std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double>(-tokens_ / qps_));
}

void RateLimiter::Cancel() {
  if (qps_ <= 0) return;
  std::lock_guard lock(mu_);
  tokens_ = std::min(burst_, tokens_ + 1);
}

rt::Error RateLimiter::Wait(const rt::Scope& scope) {
  if (auto err = scope.Err()) return err;
  rt::Duration delay = Reserve(rt::Clock::now());
  if (delay <= rt::Duration::zero()) return {};
  rt::Error err = rt::Sleep(scope, delay);
  if (err) Cancel();
  return err;
}

}  // namespace brelmoth::kube
