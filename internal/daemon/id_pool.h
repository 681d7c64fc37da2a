// The concurrency IDs of a runner's running jobs: each new job gets the lowest free number from
// 0, so the numbers stay small and are reused as jobs end. Not thread-safe: the runner state's
// lock guards it.
#pragma once

#include <cstdint>
#include <vector>

namespace brelmoth::daemon {

class IdPool {
 public:
  // Marks the lowest free ID and returns it.
  int64_t Take() {
    size_t id = 0;
    while (id < used_.size() && used_[id]) ++id;
    if (id == used_.size()) used_.push_back(false);
    used_[id] = true;
    ++count_;
    return static_cast<int64_t>(id);
  }
  // Frees an ID; freeing one that is not taken does nothing.
  void Put(int64_t id) {
    if (id < 0 || static_cast<size_t>(id) >= used_.size() || !used_[id]) return;
    used_[id] = false;
    --count_;
    while (!used_.empty() && !used_.back()) used_.pop_back();
  }
  bool Empty() const { return count_ == 0; }

 private:
  std::vector<bool> used_;
  size_t count_ = 0;
};

}  // namespace brelmoth::daemon
