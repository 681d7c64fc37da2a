// The host-shell executor against the conformance suite of the Executor interface.
#include "internal/executor/conformance/conformance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "internal/executor/shell/shell.h"
#include "internal/executor/shell/test_support.h"

namespace brelmoth::executor::shell {
namespace {

// Gives the suite a real folder layout on the host. The Put functions take names relative to the
// project folder, while Inspect takes a complete path.
class ShellHarness : public conformance::Harness {
 public:
  std::string Shell() const override { return "bash"; }

  rt::Result<std::unique_ptr<Executor>> Make(rt::Writer& log) override {
    // Run on each call, so an executor can be made again after RemoveProjectDir.
    std::filesystem::create_directories(layout_.project);
    return New(layout_.MakeJob(&log));
  }

  std::string TmpDir() const override { return layout_.tmp; }

  void PutFile(std::string_view name, std::string_view content) override {
    // The temporary stream closes at the end of the statement, so the content is written out
    // before the suite goes on.
    std::ofstream(path(name), std::ios::binary) << content;
  }
  void PutDir(std::string_view name) override { std::filesystem::create_directory(path(name)); }
  void PutSymlink(std::string_view name, std::string_view target) override {
    std::filesystem::create_symlink(std::string(target), path(name));
  }
  void RemoveProjectDir() override { std::filesystem::remove_all(layout_.project); }
  std::string OutsideFile() const override { return layout_.outside; }

  std::optional<FileState> Inspect(std::string_view file) override {
    struct stat st {};
    std::string p(file);
    // lstat does not follow links, so a symlink gives no state even when it points to a regular
    // file.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits:
    // 0100644 becomes 0644.
    return FileState{.Content = ReadText(p), .Mode = st.st_mode & 07777};
  }

 private:
  std::string path(std::string_view name) const {
    return layout_.project + "/" + std::string(name);
  }

  JobLayout layout_;
};

// Registration happens as a side effect of initializing this constant. Each factory call makes a
// new harness with its own layout.
const bool kRegistered =
    conformance::Register("ShellConformance", [] { return std::make_unique<ShellHarness>(); });

}  // namespace
}  // namespace brelmoth::executor::shell
