// Helpers shared by the fuzz targets (one .cpp each in this folder, LLVMFuzzerTestOneInput).
//
// A target feeds bytes as a peer would send them and checks what the parser promises beyond
// not crashing; a broken promise aborts through Check, which libFuzzer and the replay driver
// both report with the input.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/rt/error.h"

namespace brelmoth::fuzz {

inline std::string_view Bytes(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Aborts with `what` when `ok` is false.
inline void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

// The size of the pieces a stream target feeds an input in, besides feeding it whole: the
// result must not depend on where the network cut the stream.
inline size_t PieceSize(std::string_view in) { return 1 + in.size() % 13; }

// The round trip of a JSON record: when `read` takes `text` into an R, `write` gives a text that
// `read` takes again and that writes to the same text.
template <class R, class Read, class Write>
void RoundTrip(std::string_view text, Read read, Write write) {
  R first{};
  if (read(text, first)) return;
  const std::string written = write(first);
  R second{};
  const rt::Error again = read(written, second);
  if (again) std::fprintf(stderr, "%s\n%s\n", written.c_str(), again.Message().c_str());
  Check(!again, "a written record does not read again");
  Check(write(second) == written, "a record changed through writing and reading");
}

}  // namespace brelmoth::fuzz
