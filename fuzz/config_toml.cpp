// The configuration file (internal/config/config.h): decoded and checked as a file would be.
#include "fuzz/fuzz_util.h"
#include "internal/config/config.h"

using namespace brelmoth;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)config::Parse(fuzz::Bytes(data, size), "/etc/brelmoth-runner");
  return 0;
}
