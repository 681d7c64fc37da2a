// A tar stream as the Engine and a pod's tar give them (internal/archive/tar.h), walked as the
// executors walk it: names below the first component cleaned, every regular entry read to its
// end.
#include <span>
#include <string>

#include "fuzz/fuzz_util.h"
#include "internal/archive/names.h"
#include "internal/archive/tar.h"

namespace {

using namespace brelmoth;

class BytesReader : public rt::Reader {
 public:
  explicit BytesReader(std::string_view bytes) : bytes_(bytes) {}
  rt::Result<size_t> Read(char* buf, size_t n) override {
    n = std::min(n, bytes_.size());
    bytes_.copy(buf, n);
    bytes_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view bytes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BytesReader in(fuzz::Bytes(data, size));
  archive::TarReader tar(in);
  for (;;) {
    auto next = tar.Next();
    if (!next || !*next) return 0;
    const archive::Entry& entry = **next;
    (void)archive::FormatMode(entry.Mode);
    const size_t slash = entry.Name.find('/');
    if (slash != std::string::npos) {
      auto name = archive::CleanName(std::string_view(entry.Name).substr(slash + 1));
      if (name) fuzz::Check(archive::CleanName(*name) == *name, "a clean name cleans again");
    }
    if (!entry.IsRegular()) continue;
    // The content is read whole but not held to Size: libarchive takes the size of a damaged
    // GNU header from its sparse "realsize" field and the content from its size field, and the
    // executors copy exactly Size bytes whatever follows.
    static char buf[1 << 16];
    for (;;) {
      auto n = tar.Read(std::span<char>(buf));
      if (!n || *n == 0) break;
    }
  }
}
