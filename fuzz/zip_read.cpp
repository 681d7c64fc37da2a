// A zip archive as a coordinator's artifact download gives it (internal/archive/zip_reader.h):
// every entry visited, every regular entry read to its end, never past its declared size.
#include <sys/mman.h>
#include <unistd.h>

#include <span>
#include <string>

#include "fuzz/fuzz_util.h"
#include "internal/archive/zip_reader.h"

using namespace brelmoth;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The reader takes a path: a file in memory, named through /proc.
  const int fd = ::memfd_create("zip", MFD_CLOEXEC);
  fuzz::Check(fd >= 0, "memfd_create");
  fuzz::Check(::write(fd, data, size) == static_cast<ssize_t>(size), "write the input");
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  (void)archive::ReadZip(
      rt::Scope::Background(), path, [](const std::string&) {},
      [](const archive::Entry& entry, const archive::OpenFunc& open) -> rt::Error {
        (void)archive::FormatMode(entry.Mode);
        if (!open) return {};
        auto reader = open();
        if (!reader) return {};
        static char buf[1 << 16];
        int64_t read = 0;
        for (;;) {
          auto n = (*reader)->Read(std::span<char>(buf));
          if (!n || *n == 0) break;
          read += static_cast<int64_t>(*n);
          fuzz::Check(read <= entry.Size, "more content than declared");
        }
        return {};
      });
  ::close(fd);
  return 0;
}
