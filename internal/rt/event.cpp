#include "internal/rt/event.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace brelmoth::rt {

Event::Event() : set_(Scope::Background().Child()) {}

void Event::Set() { set_.Cancel(); }

bool Event::IsSet() const { return set_.Done(); }

Error Event::Wait(const Scope& scope) const {
  if (WaitAny({set_, scope}) == 0) return {};
  return scope.Err();
}

size_t WaitAny(std::span<const Scope> scopes) {
  if (scopes.empty()) std::abort();  // would block forever: a programming error
  for (size_t i = 0; i < scopes.size(); ++i) {
    if (scopes[i].Done()) return i;
  }
  std::mutex mu;
  std::condition_variable cv;
  size_t winner = scopes.size();  // guarded by mu; scopes.size() while none has ended
  // Declared after mu and cv: each handle waits for its running callback before they go.
  std::vector<Scope::Callback> callbacks;
  callbacks.reserve(scopes.size());
  for (size_t i = 0; i < scopes.size(); ++i) {
    callbacks.push_back(scopes[i].OnDone([&, i] {
      std::lock_guard lock(mu);
      if (winner == scopes.size()) winner = i;
      cv.notify_all();
    }));
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return winner != scopes.size(); });
  return winner;
}

}  // namespace brelmoth::rt
