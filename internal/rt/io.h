// Byte sinks. A Writer takes bytes in order; Write returns an error when not all of them were
// taken. Implementations state their own thread safety (the job log writer is safe from many
// threads, since executors write job output from several tasks).
#pragma once

#include <string>
#include <string_view>

#include "internal/rt/error.h"

namespace brelmoth::rt {

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::string_view bytes) = 0;
};

// Collects everything written; for tests and small captures. Not thread-safe.
class StringWriter : public Writer {
 public:
  Error Write(std::string_view bytes) override {
    data_.append(bytes);
    return {};
  }
  const std::string& data() const { return data_; }

 private:
  std::string data_;
};

}  // namespace brelmoth::rt
