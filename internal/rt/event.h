// One-shot events and waiting for the first of several scopes.
//
// An Event starts unset and is set once, for good, by any thread; every waiter then returns.
// It is thread-safe, neither copyable nor movable (waiters refer to it), and must outlive its
// waiters.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>

#include "internal/rt/error.h"
#include "internal/rt/scope.h"

namespace brelmoth::rt {

class Event {
 public:
  Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Sets the event; later calls have no effect.
  void Set();
  bool IsSet() const;

  // Blocks until the event is set ("no error") or the scope ends first (scope.Err()). An
  // event that is already set wins over a scope that has already ended.
  Error Wait(const Scope& scope) const;

  // A scope that ends (with ErrCanceled) when the event is set, for use with WaitAny.
  const Scope& AsScope() const { return set_; }

 private:
  Scope set_;  // ended by Set
};

// Blocks until one of `scopes` has ended and returns its index. When several have ended
// already, the lowest index wins. Blocks forever when none of them can end (background
// scopes), so pass at least one that can. `scopes` must not be empty.
size_t WaitAny(std::span<const Scope> scopes);
inline size_t WaitAny(std::initializer_list<Scope> scopes) {
  return WaitAny(std::span<const Scope>(scopes.begin(), scopes.size()));
}

}  // namespace brelmoth::rt
