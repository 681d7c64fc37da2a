#include "internal/gitsrc/ls_files.h"

namespace brelmoth::gitsrc {

LsFiles parseLsFiles(std::string_view output) {
  LsFiles result;
  while (!output.empty()) {
    size_t nul = output.find('\0');
    std::string_view record = output.substr(0, nul);
    output = nul == std::string_view::npos ? std::string_view() : output.substr(nul + 1);
    size_t tab = record.find('\t');
    if (record.empty() || tab == std::string_view::npos) continue;
    std::string_view meta = record.substr(0, tab);
    std::string path(record.substr(tab + 1));
    if (meta.starts_with("160000 ")) {
      result.gitlinks.push_back(std::move(path));
    } else {
      result.files.push_back(std::move(path));
    }
  }
  return result;
}

}  // namespace brelmoth::gitsrc
