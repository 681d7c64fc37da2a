// Byte sinks and sources. A Writer takes bytes in order; Write returns an error when not all of
// them were taken. A Reader gives bytes in order; Read returns the count read (0 only at the
// end) or an error. Implementations state their own thread safety (the job log writer is safe
// from many threads, since executors write job output from several tasks).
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

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `n` bytes into `buf`, blocking until at least one is there or the end.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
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
