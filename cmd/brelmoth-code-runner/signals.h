// Watching the interrupt and terminate signals without blocking them: the handler only writes
// the signal's number to a close-on-exec pipe, and a forwarder thread turns each into its stop
// name ("interrupt", "terminated") on a queue. Nothing is blocked, so the job processes that
// the runner starts inherit no blocked signal; handlers fall back to the default in a child at
// exec.
//
// One SignalWatcher at a time per process (the handler needs one process-wide pipe). Stop (or
// the destructor) puts the previous handlers back and joins the forwarder thread.
#pragma once

#include <memory>
#include <string>

#include "internal/rt/error.h"
#include "internal/rt/fd.h"
#include "internal/rt/fd_wait.h"
#include "internal/rt/queue.h"
#include "internal/rt/scope.h"
#include "internal/rt/task_group.h"

namespace brelmoth::cli {

class SignalWatcher {
 public:
  // Starts watching; names go to `names` (which must outlive the watcher). A full queue drops
  // the name: the stop names that matter are the first two.
  static rt::Result<std::unique_ptr<SignalWatcher>> Start(rt::Queue<std::string>& names);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;
  void Stop();

 private:
  SignalWatcher(rt::Queue<std::string>& names, rt::UniqueFd read, rt::Scope stop,
                rt::FdWaiter waiter);
  void forward();

  rt::Queue<std::string>& names_;
  rt::UniqueFd read_;     // the handler's pipe
  const rt::Scope stop_;  // ended by Stop; ends the forwarder
  rt::FdWaiter waiter_;   // the forwarder's; watches stop_
  bool stopped_ = false;
  rt::TaskGroup forwarder_;  // last: its thread starts once everything it uses exists
};

// The stop name of a signal: "interrupt", "terminated", else "signal <n>".
std::string SignalName(int sig);

}  // namespace brelmoth::cli
