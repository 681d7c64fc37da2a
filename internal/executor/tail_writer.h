// TailWriter: keeps only the end of what it is given, such as the last output of a container
// or the standard error of a command, in bounded memory however much comes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/rt/error.h"
#include "internal/rt/io.h"

namespace brelmoth::executor {

// Keeps the last `limit` bytes written to it; Write never fails. Not thread-safe.
class TailWriter : public rt::Writer {
 public:
  explicit TailWriter(size_t limit) : limit_(limit) {}

  rt::Error Write(std::string_view bytes) override;
  // The last `limit` bytes written (all of them when fewer).
  std::string Text() const;
  // Whether bytes were written before the tail (the tail is not all that came).
  bool Cut() const { return total_ > limit_; }

 private:
  const size_t limit_;
  std::string buf_;   // its last `limit_` bytes are the tail; at most 2 * limit_ bytes
  size_t total_ = 0;  // bytes written in all
};

}  // namespace brelmoth::executor
