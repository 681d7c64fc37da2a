// Blocking until descriptors are ready, a cancellation scope ends or another thread asks.
//
// FdWaiter owns one event descriptor and registers on its scope a callback that signals it, so
// a poll on the caller's descriptors also ends when the scope does, with no tick. A thread that
// waits in a loop keeps one waiter for the whole loop; WaitReady and WaitReadable are the
// one-wait forms, which in the background scope (it never ends) poll the caller's descriptors
// alone. A waiter that was moved from may only be destroyed.
//
// Threads: Wait and Bind are called by one thread at a time (the waiter's owner); Wake may be
// called by any thread at any time, and from scope callbacks (one write, no lock). The scope's
// callback is unregistered before the descriptor closes, so a scope that ends while the waiter
// goes away never writes to a closed (or reused) descriptor.
#pragma once

#include <poll.h>

#include <optional>
#include <span>

#include "internal/rt/error.h"
#include "internal/rt/fd.h"
#include "internal/rt/scope.h"

namespace brelmoth::rt {

class FdWaiter {
 public:
  // A waiter whose waits end when `scope` ends. Fails with the system's error (OsError) when no
  // event descriptor can be had.
  static Result<FdWaiter> Open(const Scope& scope = Scope());

  FdWaiter(FdWaiter&&) noexcept = default;
  FdWaiter& operator=(FdWaiter&&) = delete;  // the scope's callback knows this descriptor
  FdWaiter(const FdWaiter&) = delete;
  FdWaiter& operator=(const FdWaiter&) = delete;

  // Waits from now on end with `scope` instead of the scope so far; a Wake not yet consumed is
  // dropped.
  void Bind(const Scope& scope);

  // Makes the current Wait, or the next one when none is running, return.
  void Wake() const;

  // Blocks until one of `fds` has one of the events it asks for, `until` passes, Wake is
  // called or the scope ends. Sets each element's revents as poll does (all zero when it
  // returned for another reason or failed). Returns the scope's Err() once the scope has ended,
  // even when a descriptor is ready as well (revents still say so); the system's error
  // (OsError) when poll fails; else "no error". A scope that has already ended returns at once,
  // polling nothing. EINTR restarts the wait. Descriptors below zero are ignored, as by poll.
  Error Wait(std::span<pollfd> fds, std::optional<TimePoint> until = std::nullopt);

 private:
  FdWaiter(UniqueFd wake, const Scope& scope);
  void drain() const;

  UniqueFd wake_;  // an eventfd, readable once woken
  Scope scope_;
  Scope::Callback on_done_;  // after wake_: unregistered before it closes
};

// One wait with a waiter of its own (see FdWaiter::Wait); the error also tells when no event
// descriptor could be had for a scope that can end.
Error WaitReady(const Scope& scope, std::span<pollfd> fds,
                std::optional<TimePoint> until = std::nullopt);

// WaitReady for one descriptor and POLLIN; readiness includes the end of the input, a hang-up
// and an error on the descriptor. Returns whether it is ready, or the error.
Result<bool> WaitReadable(int fd, const Scope& scope,
                          std::optional<TimePoint> until = std::nullopt);

}  // namespace brelmoth::rt
