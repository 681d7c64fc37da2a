#include "internal/archive/collector.h"

#include <string>
#include <string_view>

namespace brelmoth::archive {

const rt::Error ErrArchiveTooLarge("archive exceeds the size limit");
const rt::Error ErrNoMatchingFiles("no matching files");

namespace {

constexpr size_t kMaxFilename = 200;

// Path separators and control characters become "_"; dots and blanks at either end go; the
// result is cut to at most 200 bytes.
std::string safeFilename(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 32 || u == 127) c = '_';
  }
  size_t begin = out.find_first_not_of(". ");
  if (begin == std::string::npos) return "";
  size_t end = out.find_last_not_of(". ");
  out = out.substr(begin, end - begin + 1);
  if (out.size() > kMaxFilename) out.resize(kMaxFilename);
  return out;
}

// The last element of a "/" path, trailing "/" ignored; "." for an empty path.
std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string ArtifactFilename(std::string_view name, std::string_view type, std::string_view format,
                             std::string_view firstFile) {
  if (format == "zip") {
    std::string safe = safeFilename(name);
    return (safe.empty() ? std::string("artifacts") : safe) + ".zip";
  }
  if (format == "gzip") return std::string(type) + ".gz";
  std::string safe = safeFilename(baseName(firstFile));
  return safe.empty() ? std::string(type) : safe;
}

}  // namespace brelmoth::archive
