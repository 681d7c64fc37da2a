// Writers for a service container's output: PrefixWriter (internal/executor/prefix_writer.h)
// puts the service's name in front of each line it passes into the job log, TailWriter keeps
// only the end of what it is given.
//
// Both hold a bounded amount of memory whatever the service prints: an endless line or
// gigabytes of output cost at most their limit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/executor/prefix_writer.h"
#include "internal/rt/error.h"
#include "internal/rt/io.h"

namespace brelmoth::executor::docker {

using executor::PrefixWriter;

// Keeps the last `limit` bytes written to it. Not thread-safe.
class TailWriter : public rt::Writer {
 public:
  explicit TailWriter(size_t limit) : limit_(limit) {}

  rt::Error Write(std::string_view bytes) override;
  // The last `limit` bytes written (all of them when fewer).
  std::string Text() const;

 private:
  const size_t limit_;
  std::string buf_;  // its last `limit_` bytes are the tail; at most 2 * limit_ bytes
};

}  // namespace brelmoth::executor::docker
