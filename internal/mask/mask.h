// Keeping secret values out of the job log.
//
// Writer stands between everything that writes job output and the job-log buffer: each secret
// value, and each of its URL-escaped forms, is replaced by "[MASKED]" before the bytes reach the
// destination, also when a value is split across writes. Overlapping matches merge into one
// "[MASKED]"; adjacent ones stay two.
//
// To catch a value split across writes, the writer holds back the tail of the output that could
// still grow into a value (at most the longest value's length minus one byte), and a run of
// matches that could still be extended. Such a run is held back only up to kMaxHeldRun bytes:
// past that it is written as "[MASKED]" at once, so endless output that keeps extending a match
// can neither grow memory nor stall the log.
//
// Thread safety: one lock makes each Write, Flush and AddValues one indivisible step, held
// across the write to the destination, so the destination receives masked bytes in the order of
// the writes. The destination is not owned and must outlive the Writer.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/mask/matcher.h"
#include "internal/rt/error.h"
#include "internal/rt/io.h"

namespace brelmoth::mask {

inline constexpr std::string_view kMasked = "[MASKED]";
inline constexpr size_t kMaxHeldRun = 64 * 1024;

// The byte strings to hide for `secrets`: for each text in order the text itself, its
// query-component escaped form and its path-segment escaped form, each once and never empty;
// then sorted stably by length, longest first.
std::vector<std::string> Values(std::span<const std::string> secrets);

class Writer : public rt::Writer {
 public:
  Writer(rt::Writer& dst, std::span<const std::string> secrets);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Takes all of `bytes` and writes what can no longer be part of a value, masked, in one write
  // to the destination. On a destination error nothing was taken, and that error is returned by
  // every later Write and Flush without calling the destination again.
  rt::Error Write(std::string_view bytes) override;

  // Writes everything held back, masked: a held-back beginning of a value that never completed
  // is written as it is.
  rt::Error Flush();

  // Hides `secrets` too, from the bytes still held back on. Bytes already written are not
  // looked at again.
  void AddValues(std::span<const std::string> secrets);

 private:
  // A merged run of matches, as offsets in the whole output stream (end exclusive).
  struct Run {
    uint64_t start;
    uint64_t end;
  };

  // `text` is what is not yet written: pending_, or the caller's bytes when nothing was held.
  void scan(std::string_view text, size_t fresh);     // requires mu_
  rt::Error pass(std::string_view text, bool final);  // requires mu_

  std::mutex mu_;
  rt::Writer& dst_;
  std::vector<std::string> values_;                         // guarded by mu_; Values() order
  detail::Matcher matcher_;                                 // guarded by mu_; over values_
  detail::Matcher::State state_ = detail::Matcher::kStart;  // guarded by mu_
  std::string pending_;         // guarded by mu_; received, not yet written (the held tail)
  uint64_t pending_start_ = 0;  // guarded by mu_; stream offset of pending_[0]
  std::vector<Run> runs_;       // guarded by mu_; the runs within pending_, in order
  std::string out_;             // guarded by mu_; reused output buffer
  rt::Error err_;               // guarded by mu_; first destination error, for good
};

std::unique_ptr<Writer> NewWriter(rt::Writer& dst, std::span<const std::string> secrets);

// Replaces the user information of every URL in `text` ("scheme://user:pass@host") by
// "[REDACTED]", keeping the scheme: "scheme://[REDACTED]@host".
std::string RedactURLCredentials(std::string_view text);

}  // namespace brelmoth::mask
