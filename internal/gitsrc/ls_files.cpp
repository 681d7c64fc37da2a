/*
 * Asks git for the index of a directory and turns the answer into a set for the archive code.
 * ListTracked runs the command, parseLsFiles splits its raw output into plain files and submodule
 * links, and both lists are moved into the set. Every early return gives a default-constructed
 * set, which callers see as not Available.
 */
#include "internal/gitsrc/ls_files.h"

#include <sys/stat.h>

#include <utility>

#include "internal/gitsrc/command.h"
#include "internal/gitsrc/gitsrc.h"

namespace brelmoth::gitsrc {

LsFiles parseLsFiles(std::string_view output) {
  LsFiles result;
  while (!output.empty()) {
    size_t nul = output.find('\0');
    std::string_view record = output.substr(0, nul);
    // A last record without its NUL leaves nul at npos. The loop must then be ended by hand: npos
    // + 1 wraps to 0, so substr would return the same text again without end.
    output = nul == std::string_view::npos ? std::string_view() : output.substr(nul + 1);
    // The first tab ends the metadata, so a path that contains tabs itself stays whole.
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

archive::TrackedSet ListTracked(const rt::Scope& scope, std::string_view git_binary,
                                std::string_view dir) {
  struct stat st;
  if (::lstat((std::string(dir) + "/.git").c_str(), &st) != 0) return {};
  // Nothing but the program: no hooks path, credential or LFS setting applies to a listing.
  Options opts{.GitBinary = std::string(git_binary)};
  rt::Result<std::string> out = output(scope, opts, dir, {"ls-files", "-z", "--stage"});
  if (!out) return {};
  LsFiles listed = parseLsFiles(*out);
  return archive::NewTrackedSet(std::move(listed.files), std::move(listed.gitlinks));
}

}  // namespace brelmoth::gitsrc
