// Reading "git ls-files -z --stage". Internal to gitsrc; exposed for its tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brelmoth::gitsrc {

struct LsFiles {
  std::vector<std::string> files;     // tracked paths, "/" form
  std::vector<std::string> gitlinks;  // submodule paths
};

// Records are separated by NUL; each is "<mode> <object> <stage>\t<path>". Records without a
// tab are skipped; mode 160000 marks a submodule.
LsFiles parseLsFiles(std::string_view output);

}  // namespace brelmoth::gitsrc
