// Private to the module: what both kinds of Job share — the record of the started process,
// waiting for it under a scope, and interrupting its process group.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "internal/jobobject/jobobject.h"
#include "internal/rt/duration.h"
#include "internal/rt/error.h"
#include "internal/rt/fd.h"
#include "internal/rt/scope.h"

namespace brelmoth::jobobject {

// "the process has not started"
extern const rt::Error ErrNotStarted;

class JobBase : public Job {
 public:
  rt::Result<ExitStatus> Wait(const rt::Scope& scope) final;
  rt::Error Interrupt() final;
  int Pid() const final;

 protected:
  // How long closing waits for the killed processes to end: they end within milliseconds; this
  // only bounds a process stuck in the kernel.
  static constexpr rt::Duration kCloseLimit = std::chrono::seconds(30);

  // Takes in, without blocking, whatever news about the process has arrived. Called with mu_.
  virtual void collectLocked() = 0;
  // A descriptor that turns readable when collectLocked may find news. Valid from a successful
  // Start until destruction.
  virtual int readyFd() const = 0;

  // Makes what Wait needs; called by Start before the process starts.
  rt::Error prepareStart();

  // Collects news until `done` (called with mu_) holds or `limit` passes; returns whether it
  // holds.
  bool waitFor(const std::function<bool()>& done, rt::Duration limit);

  // Runs collectLocked and, once the process has been reaped or lost, marks settled_.
  void updateLocked();

  mutable std::mutex mu_;
  int pid_ = 0;                     // guarded by mu_; set once by a successful Start
  std::optional<ExitStatus> exit_;  // guarded by mu_; set once the process has been reaped
  rt::Error lost_;                  // guarded by mu_; set when no news can ever come
  // Readable for good once exit_ or lost_ is set: the collector may consume the news that woke
  // it, and every other waiter must still wake. Set by prepareStart.
  rt::UniqueFd settled_;

  // Close runs once; later calls return its result.
  std::mutex close_mu_;
  bool closed_ = false;  // guarded by close_mu_
  rt::Error close_err_;  // guarded by close_mu_

 private:
  rt::Error waitReadable(const rt::Scope& scope, int fd);
};

}  // namespace brelmoth::jobobject
