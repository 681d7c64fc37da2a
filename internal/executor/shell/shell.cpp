/*
 * Runs a job's steps as shell processes on the host and moves files in and out of the job's
 * directories. Prepare checks the shell and makes an empty temporary directory, which WriteFiles
 * fills and Cleanup removes; the project directory is filled by Extract and read by Walk, Tracked
 * and ReadFile. Run turns a command into a StepProcess, with the script as standard input, and
 * hands it to runProcess. The only state is a const copy of the job, so what one call leaves for
 * the next lies on disk.
 */
#include "internal/executor/shell/shell.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <utility>

#include "internal/archive/dir_sink.h"
#include "internal/archive/host_fs.h"
#include "internal/archive/names.h"
#include "internal/archive/walk_dir.h"
#include "internal/archive/zip_reader.h"
#include "internal/executor/errors.h"
#include "internal/executor/shell/environ.h"
#include "internal/executor/shell/host_fs.h"
#include "internal/executor/shell/process.h"
#include "internal/gitsrc/gitsrc.h"
#include "internal/jobobject/jobobject.h"
#include "internal/rt/fd.h"
#include "internal/rt/quote.h"
#include "internal/shellscript/shellscript.h"

namespace brelmoth::executor::shell {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kConfigurationError = "runner_configuration_error";
// How long a step may take to end after SIGTERM before everything it started is killed.
constexpr rt::Duration kStopGrace = 10s;
// How long a step's output may still flow after its shell has exited.
constexpr rt::Duration kOutputGrace = 2s;

// Gives the absolute path with its links resolved; the path must exist, or realpath fails. With a
// null buffer realpath allocates the result, so it is copied into the string before being freed.
rt::Result<std::string> resolveLinks(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return rt::Fail(rt::PathError("realpath", path, errno));
  std::string out(resolved);
  ::free(resolved);
  return out;
}

// Reads at most limit + 1 bytes, so that a file larger than the limit shows without reading it
// whole.
rt::Result<std::string> readLimited(int fd, const std::string& path, int64_t limit) {
  // Taking 1 off the largest value before adding 1 keeps the sum from overflowing. With a limit of
  // 100 the cap is 101, so a 5000-byte file comes back as 101 bytes and ReadFile sees 101 > 100. A
  // negative limit reads nothing, and the empty result still counts as over it.
  const int64_t cap = limit < 0 ? 0 : std::min(limit, std::numeric_limits<int64_t>::max() - 1) + 1;
  std::string data;
  char buf[64 * 1024];
  while (static_cast<int64_t>(data.size()) < cap) {
    size_t want =
        static_cast<size_t>(std::min<int64_t>(sizeof buf, cap - static_cast<int64_t>(data.size())));
    ssize_t got = ::read(fd, buf, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return rt::Fail(rt::PathError("read", path, errno));
    }
    if (got == 0) break;
    data.append(buf, static_cast<size_t>(got));
  }
  return data;
}

// Creates `path` exclusively, never through a link, with `mode`, and writes `content` to it.
rt::Error writeNewFile(const std::string& path, std::string_view content, unsigned mode) {
  rt::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.Valid()) return rt::PathError("open", path, errno);
  if (rt::Error err = rt::WriteAll(fd.Get(), content)) return rt::Wrap(err, "write " + path);
  // Closed by hand, because the destructor could not report a late write error; Release gives up
  // ownership so that the descriptor is not closed twice.
  if (::close(fd.Release()) != 0) return rt::PathError("close", path, errno);
  return {};
}

// Whether `path` is there; a path that exists but cannot be examined counts as there, so that
// starting in it fails visibly rather than silently starting elsewhere.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

class ShellExecutor final : public Executor {
 public:
  explicit ShellExecutor(Job job) : job_(std::move(job)) {}

  std::string Name() const override { return "shell"; }
  std::string SourcesDir() const override { return job_.ProjectDir; }

  rt::Error Prepare(const rt::Scope& scope) override;
  rt::Error WriteFiles(const rt::Scope& scope, std::span<const File> files) override;
  rt::Error ImportSources(const rt::Scope&) override { return mkdirAll(job_.ProjectDir, 0755); }
  rt::Error Extract(const rt::Scope& scope, const std::string& zip_path,
                    const WarnFunc& warn) override;
  rt::Error Walk(const rt::Scope& scope, const DescendFunc& descend,
                 const archive::WalkFunc& visit) override;
  rt::Result<std::string> ReadFile(const rt::Scope& scope, std::string_view name,
                                   int64_t limit) override;
  archive::TrackedSet Tracked(const rt::Scope& scope) override {
    return gitsrc::ListTracked(scope, job_.GitBinary, job_.ProjectDir);
  }
  rt::Result<int> Run(const rt::Scope& scope, const Command& command) override;
  // Prepare refuses a job with an empty TmpDir, so there is nothing to remove for one. A directory
  // already gone is no error, so a second call succeeds.
  rt::Error Cleanup(const rt::Scope&) override {
    if (job_.TmpDir.empty()) return {};
    return removeAll(job_.TmpDir);
  }

 private:
  void warn(std::string_view text) const {
    if (job_.Log == nullptr) return;
    (void)job_.Log->Write(fmt::format("\x1b[0;33mWARNING: {}\x1b[0;m\n", text));
  }

  const Job job_;
};

// The shell is checked before anything is made on disk, so a job with an unusable shell leaves no
// folders behind. Both shell failures carry the configuration reason; the later folder errors do
// not.
rt::Error ShellExecutor::Prepare(const rt::Scope&) {
  auto invocation = shellscript::HostCommand(job_.Shell, job_.LoginShell);
  if (!invocation) return WithReason(kConfigurationError, invocation.error());
  if (!jobobject::LookPath(invocation->Program)) {
    return WithReason(kConfigurationError,
                      rt::Errorf("{} is not installed on the runner host", invocation->Program));
  }
  if (job_.Image) {
    warn(fmt::format("the image {} is ignored by the shell executor", rt::Quote(job_.Image->Name)));
  }
  for (const api::Image& service : job_.Services) {
    warn(fmt::format("the service {} is ignored by the shell executor", rt::Quote(service.Name)));
  }
  // Without it the steps' secret files would have nowhere safe to go.
  if (job_.TmpDir.empty()) return rt::Error("the job has no temporary directory");
  // Only the parent is made: the project directory itself comes from ImportSources or Extract, and
  // while it is missing Run starts in HostWorkDir.
  if (rt::Error err = mkdirAll(parentDir(job_.ProjectDir), 0755)) return err;
  // Removing first drops what an earlier job left. The chmod then sets exactly 0700, as the mode
  // given at creation is subject to the umask.
  if (rt::Error err = removeAll(job_.TmpDir)) return err;
  if (rt::Error err = mkdirAll(job_.TmpDir, 0700)) return err;
  if (::chmod(job_.TmpDir.c_str(), 0700) != 0) return rt::PathError("chmod", job_.TmpDir, errno);
  return {};
}

rt::Error ShellExecutor::WriteFiles(const rt::Scope&, std::span<const File> files) {
  const std::string tmp = cleanPath(job_.TmpDir);
  for (const File& file : files) {
    const std::string path = cleanPath(file.Path);
    // An empty TmpDir cleans to ".", which would take in relative paths, so it is refused by a
    // check of its own. The directory itself is no valid target either.
    if (job_.TmpDir.empty() || path == tmp || !within(tmp, path)) {
      return rt::Error("refusing to write outside the job temporary directory");
    }
    if (rt::Error err = mkdirAll(parentDir(path), 0700)) return err;
    (void)::unlink(path.c_str());  // a leftover, or a link planted there, is replaced
    // Zero means no mode was given, and the file is then open to its owner only; otherwise just
    // the permission bits are kept.
    unsigned mode = file.Mode == 0 ? 0600 : file.Mode & archive::kModePerm;
    if (rt::Error err = writeNewFile(path, file.Content, mode)) return err;
  }
  return {};
}

rt::Error ShellExecutor::Extract(const rt::Scope& scope, const std::string& zip_path,
                                 const WarnFunc& warn) {
  if (rt::Error err = mkdirAll(job_.ProjectDir, 0755)) return err;
  archive::DirSink sink(job_.ProjectDir, warn, scope);
  return archive::ReadZip(scope, zip_path, warn,
                          [&sink](const archive::Entry& entry, const archive::OpenFunc& open) {
                            return sink.Put(entry, open);
                          });
}

rt::Error ShellExecutor::Walk(const rt::Scope&, const DescendFunc& descend,
                              const archive::WalkFunc& visit) {
  // A missing project directory is an error here, before the walk starts to skip what it cannot
  // read.
  struct stat st {};
  if (::stat(job_.ProjectDir.c_str(), &st) != 0) {
    return rt::PathError("stat", job_.ProjectDir, errno);
  }
  // What can be read of the project is still worth collecting into caches and artifacts.
  return archive::WalkDir(job_.ProjectDir, descend, visit, archive::Unreadable::kSkip);
}

// Checks the path in two steps: CleanName judges the name as text, then the links are resolved and
// the result has to lie in the resolved root. The root is resolved too, since a project directory
// reached through a link would otherwise make its own files seem outside.
rt::Result<std::string> ShellExecutor::ReadFile(const rt::Scope&, std::string_view name,
                                                int64_t limit) {
  auto clean = archive::CleanName(name);
  if (!clean) return rt::Fail(clean.error());
  auto root = resolveLinks(job_.ProjectDir);
  if (!root) return rt::Fail(root.error());
  auto path = resolveLinks(*root + "/" + *clean);
  if (!path) return rt::Fail(path.error());
  if (!within(*root, *path)) return rt::Fail(archive::ErrPathEscapes);

  // Non-blocking, so that a named pipe cannot stall the runner before the type check; a link
  // swapped in at the last name since the check is not followed.
  auto fd = archive::openNoFollow(*path);
  if (!fd) return rt::Fail(fd.error());
  // Asks the open descriptor, not the path, so the type is that of the very file read below. A
  // regular file has no type bits; folders and pipes do.
  struct stat st {};
  if (::fstat(fd->Get(), &st) != 0) return rt::Fail(rt::PathError("stat", *path, errno));
  if ((archive::modeOf(st) & archive::kModeType) != 0) {
    return rt::Fail(rt::Error("not a regular file"));
  }
  auto data = readLimited(fd->Get(), *path, limit);
  if (!data) return data;
  if (static_cast<int64_t>(data->size()) > limit) return rt::Fail(ErrFileTooLarge);
  return data;
}

rt::Result<int> ShellExecutor::Run(const rt::Scope& scope, const Command& command) {
  auto invocation = shellscript::HostCommand(job_.Shell, job_.LoginShell);
  if (!invocation) return rt::Fail(invocation.error());
  StepProcess step;
  step.Command.Path = invocation->Program;
  step.Command.Args.push_back(invocation->Program);
  for (std::string& arg : invocation->Args) step.Command.Args.push_back(std::move(arg));
  // The command's variables win over the job's: a SHARED set by both reaches the step with the
  // command's value.
  step.Command.Env = environ(processEnvironment(), job_.Variables, command.Env);
  // When both directories are missing, the process cannot start and runProcess reports the step as
  // not started.
  step.Command.Dir = exists(job_.ProjectDir) ? job_.ProjectDir : job_.HostWorkDir;
  step.Stdin = command.Script;
  step.Output = job_.Log;
  step.OutputGrace = kOutputGrace;
  return runProcess(scope, step, kStopGrace);
}

}  // namespace

std::unique_ptr<Executor> New(Job job) { return std::make_unique<ShellExecutor>(std::move(job)); }

}  // namespace brelmoth::executor::shell
