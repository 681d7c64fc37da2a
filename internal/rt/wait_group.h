// WaitGroup counts work in progress and lets others wait until the count is back to zero.
//
// Add before starting the work, Done when it ends. Waiting with a scope gives up when the scope
// ends first; the work goes on. Thread-safe; must outlive every Done and every waiter. A count
// below zero is a programming error and aborts.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "internal/rt/error.h"
#include "internal/rt/scope.h"

namespace brelmoth::rt {

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void Add(int64_t n = 1);
  void Done() { Add(-1); }
  int64_t Count() const;

  // Blocks until the count is zero.
  void Wait() const;
  // Blocks until the count is zero ("no error") or the scope ends first (scope.Err()).
  Error Wait(const Scope& scope) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable zero_;
  int64_t count_ = 0;  // guarded by mu_
};

}  // namespace brelmoth::rt
