// TaskGroup runs functions on threads of their own and owns those threads.
//
// Every thread a group starts is joined by the group: threads whose function has returned are
// reaped (joined) by the next Spawn or Wait, and the destructor waits for and joins every
// thread that is left. Nothing is ever detached, so a group must be destroyed before anything
// its tasks use. A task may spawn further tasks into its own group; Wait waits for those too.
//
// A task may carry a name, which its thread takes as the name the system shows for it (the
// first 15 bytes; /proc/<pid>/task/<tid>/comm), so that per-thread figures say whose thread is
// whose. A task without one keeps the name of the thread that spawned it.
//
// Spawn, Wait and Running are thread-safe. A task's function and everything it captured are
// destroyed on the task's thread before the task counts as finished. A function that throws
// ends the process (as any thread's would).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/rt/error.h"
#include "internal/rt/scope.h"

namespace brelmoth::rt {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  // Starts fn on a new thread named `name`. When the system cannot start a thread this throws
  // std::system_error, like running out of memory.
  void Spawn(std::string_view name, std::function<void()> fn);
  // Starts fn on a new thread that keeps its spawner's name.
  void Spawn(std::function<void()> fn) { Spawn({}, std::move(fn)); }

  // Blocks until every task has finished, then joins them all.
  void Wait();
  // Blocks until every task has finished ("no error", all joined) or the scope ends first
  // (scope.Err(); the tasks go on and are joined later).
  Error Wait(const Scope& scope);

  // Tasks whose function has not returned yet.
  size_t Running() const;

 private:
  void finish(std::list<std::thread>::iterator self);
  void joinFinished(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mu_;
  std::condition_variable idle_;       // signalled when running_count_ drops to zero
  std::list<std::thread> running_;     // guarded by mu_; threads of unfinished tasks
  std::vector<std::thread> finished_;  // guarded by mu_; to be joined
  size_t running_count_ = 0;           // guarded by mu_
};

}  // namespace brelmoth::rt
