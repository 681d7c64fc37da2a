#include "internal/executor/kubernetes/scripts.h"

#include <initializer_list>
#include <utility>

#include "internal/shellscript/shellscript.h"

namespace brelmoth::executor::kubernetes {
namespace {

// `text` with each placeholder replaced by its value as one single-quoted shell word, in one
// pass: a value is never searched for placeholders again.
std::string render(std::string_view text,
                   std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  std::string out;
  while (!text.empty()) {
    bool replaced = false;
    for (const auto& [placeholder, value] : values) {
      if (text.starts_with(placeholder)) {
        out += shellscript::Quote(value);
        text.remove_prefix(placeholder.size());
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      out += text[0];
      text.remove_prefix(1);
    }
  }
  return out;
}

}  // namespace

std::string helperScript() {
  return render("\nwhile [ ! -f @STOP@ ]; do\n  sleep 1\ndone\nexit 0\n", {{"@STOP@", kStopFile}});
}

std::string prepareScript(std::string_view builds_dir, std::string_view project_dir,
                          std::string_view cache_dir) {
  return render(
      "\nset -e\nmkdir -p @PROJECT@ @CACHE@ @CTL@ @SEC@ @STATUS@\nchmod 0777 @BUILDS@ @PROJECT@ "
      "@CACHE@ @STATUS@ 2>/dev/null || true\nchmod 0755 @CTL@ @SEC@ 2>/dev/null || true\n",
      {{"@BUILDS@", builds_dir},
       {"@PROJECT@", project_dir},
       {"@CACHE@", cache_dir},
       {"@CTL@", kControlDir},
       {"@SEC@", kSecretsDir},
       {"@STATUS@", kStatusDir}});
}

}  // namespace brelmoth::executor::kubernetes
