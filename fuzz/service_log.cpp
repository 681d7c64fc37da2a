// A service container's stamped log (internal/executor/docker/service_log.h) as the Engine
// sends it, fed whole and in pieces, then read again after Resume as when a follow ended.
#include "internal/executor/docker/service_log.h"

#include <string>

#include "fuzz/fuzz_util.h"
#include "internal/engine/mux.h"

namespace {

using namespace brelmoth;

rt::Error feed(executor::docker::StampedLog& log, std::string_view in, size_t step) {
  engine::Demuxer demuxer(log);
  for (size_t i = 0; i < in.size(); i += step) {
    if (rt::Error e = demuxer.Feed(in.substr(i, step))) return e;
  }
  return demuxer.Finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::Bytes(data, size);
  rt::StringWriter out_whole, err_whole, out, err;
  executor::docker::StampedLog whole(out_whole, err_whole);
  const rt::Error whole_error = feed(whole, in, in.size() + 1);
  executor::docker::StampedLog pieces(out, err);
  const rt::Error pieces_error = feed(pieces, in, fuzz::PieceSize(in));
  fuzz::Check(whole_error.Message() == pieces_error.Message(), "the error depends on the cuts");
  fuzz::Check(out.data() == out_whole.data() && err.data() == err_whole.data(),
              "output depends on the cuts");

  pieces.Resume();
  (void)pieces.Since();
  (void)feed(pieces, in, fuzz::PieceSize(in));
  return 0;
}
