// PrefixWriter: passes a container's output into the job log line by line, each line behind a
// prefix such as "[service:db] ". Its memory is bounded whatever the container prints.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/rt/error.h"
#include "internal/rt/io.h"

namespace brelmoth::executor {

// Writes each whole line it is given to `dst` as prefix, the line and a line feed, in one write.
//
// A line that grows to `max_line` bytes before its line feed comes is written out in pieces:
// the first piece with the prefix, the next ones right behind it without a prefix, and the line
// feed after the last, so that the job log (and the masking in front of it) sees the line's
// bytes unbroken. Write always takes all bytes and never fails; errors of `dst` are dropped, so
// a job log that stops taking output cannot stop the service's output from being drained.
//
// Thread-safe: one lock, held across the write to `dst`. `dst` is not owned and must outlive
// the writer.
class PrefixWriter : public rt::Writer {
 public:
  static constexpr size_t kMaxLine = 64 * 1024;

  PrefixWriter(rt::Writer& dst, std::string prefix, size_t max_line = kMaxLine);

  rt::Error Write(std::string_view bytes) override;
  // Ends a line that is still open (bytes held back, or pieces written without their line feed)
  // with a line feed.
  void Flush();

 private:
  void emit(std::string_view bytes, bool line_end);  // requires mu_

  std::mutex mu_;
  rt::Writer& dst_;
  const std::string prefix_;
  const size_t max_line_;
  std::string buf_;         // guarded by mu_: the open line's bytes not yet written
  bool continued_ = false;  // guarded by mu_: a piece of the open line was written already
};

}  // namespace brelmoth::executor
