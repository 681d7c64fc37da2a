#include "internal/rt/task_group.h"

#include <pthread.h>

#include <algorithm>
#include <array>

#include "internal/rt/waker.h"

namespace brelmoth::rt {
namespace {

// The system keeps 15 bytes of a thread's name; a longer one would be refused whole.
constexpr size_t kMaxThreadName = 15;
using ThreadName = std::array<char, kMaxThreadName + 1>;

ThreadName threadName(std::string_view name) {
  ThreadName out{};
  const size_t n = std::min(name.size(), kMaxThreadName);
  std::copy_n(name.data(), n, out.data());
  return out;
}

}  // namespace

void TaskGroup::Spawn(std::string_view name, std::function<void()> fn) {
  const ThreadName thread_name = threadName(name);
  std::unique_lock lock(mu_);
  joinFinished(lock);
  auto self = running_.emplace(running_.end());
  ++running_count_;
  try {
    // The task takes mu_ only when it ends, so it finds its thread object already assigned.
    *self = std::thread([this, self, thread_name, fn = std::move(fn)]() mutable {
      if (thread_name[0] != '\0') (void)::pthread_setname_np(::pthread_self(), thread_name.data());
      fn();
      fn = nullptr;  // captured state goes before the task counts as finished
      finish(self);
    });
  } catch (...) {
    running_.erase(self);
    --running_count_;
    throw;
  }
}

void TaskGroup::finish(std::list<std::thread>::iterator self) {
  std::lock_guard lock(mu_);
  finished_.push_back(std::move(*self));
  running_.erase(self);
  if (--running_count_ == 0) idle_.notify_all();
}

// Joins the threads of finished tasks with mu_ released; they only have to leave finish().
void TaskGroup::joinFinished(std::unique_lock<std::mutex>& lock) {
  while (!finished_.empty()) {
    std::vector<std::thread> done;
    done.swap(finished_);
    lock.unlock();
    for (std::thread& t : done) t.join();
    lock.lock();
  }
}

void TaskGroup::Wait() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return running_count_ == 0; });
  joinFinished(lock);
}

Error TaskGroup::Wait(const Scope& scope) {
  internal::ScopeWaker waker;  // outlives the lock below
  std::unique_lock lock(mu_);
  while (running_count_ != 0) {
    if (scope.Done()) return scope.Err();
    if (!waker.Armed()) {
      lock.unlock();
      waker.Arm(scope, mu_, idle_);
      lock.lock();
      continue;
    }
    idle_.wait(lock);
  }
  joinFinished(lock);
  return {};
}

size_t TaskGroup::Running() const {
  std::lock_guard lock(mu_);
  return running_count_;
}

}  // namespace brelmoth::rt
