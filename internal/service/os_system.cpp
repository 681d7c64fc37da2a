// The real System: files through POSIX calls, programs through posix_spawnp.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "internal/rt/fd.h"
#include "internal/service/detail.h"
#include "internal/service/service.h"

extern char** environ;

namespace brelmoth::service {
namespace {

// For messages only: nothing is quoted, so an argument with blanks looks like several.
std::string joinArgs(const std::vector<std::string>& args) {
  std::string joined;
  for (const auto& a : args) {
    if (!joined.empty()) joined += ' ';
    joined += a;
  }
  return joined;
}

// Creates `dir` and its missing parents with `mode`; existing folders are left as they are.
rt::Error mkdirAll(const std::string& dir, mode_t mode) {
  // Starting at 1 keeps a leading slash from yielding an empty prefix; /a/b is handled as /a, then
  // /a/b.
  for (size_t end = 1; end <= dir.size(); ++end) {
    if (end != dir.size() && dir[end] != '/') continue;
    std::string prefix = dir.substr(0, end);
    if (::mkdir(prefix.c_str(), mode) == 0) continue;
    // Saved before stat can overwrite errno. Trying mkdir first and looking afterwards means that
    // a folder made by another process in the meantime is accepted.
    int code = errno;
    struct stat st {};
    if (::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // EEXIST here means that something other than a folder has the name, hence ENOTDIR.
    return rt::PathError("mkdir", prefix, code == EEXIST ? ENOTDIR : code);
  }
  return {};
}

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

}  // namespace

// lstat looks at a link itself, so a dangling link counts as existing and Remove can still unlink
// it.
bool OS::Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

rt::Error OS::Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return rt::PathError("remove", path, errno);
  return {};
}

rt::Error OS::WriteFile(const std::string& path, std::string_view bytes, mode_t mode) {
  // A path without a slash, or whose only slash is the first character, has no parent to create.
  if (size_t slash = path.rfind('/'); slash != path.npos && slash > 0) {
    if (rt::Error err = mkdirAll(path.substr(0, slash), 0755)) return err;
  }
  rt::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.Valid()) return rt::PathError("open", path, errno);
  if (rt::Error err = rt::WriteAll(fd.Get(), bytes)) return rt::Wrap(err, "write " + path);
  // open narrows the mode by the umask and ignores it for an existing file, so it is set
  // explicitly.
  if (::fchmod(fd.Get(), mode) != 0) return rt::PathError("chmod", path, errno);
  // Release gives up ownership so that the destructor does not close the descriptor again; closing
  // by hand lets the error be reported.
  if (::close(fd.Release()) != 0) return rt::PathError("close", path, errno);
  return {};
}

RunResult OS::Run(const std::string& program, const std::vector<std::string>& args) {
  // The message is built before output is moved into the result. It holds the trimmed text, while
  // the result keeps the text as read.
  auto failed = [&](std::string output, const rt::Error& cause) {
    std::string message = program;
    if (!args.empty()) message += " " + joinArgs(args);
    message += ": " + cause.Message() + ": " + detail::trimSpace(output);
    return RunResult{std::move(output), rt::Error::WithCause(std::move(message), cause)};
  };

  int pipe_fds[2];
  // Close-on-exec keeps the original pipe ends out of the program; the copies that dup2 makes on 1
  // and 2 do not carry the flag.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return failed("", rt::OsError(errno));
  rt::UniqueFd read_end(pipe_fds[0]);
  rt::UniqueFd write_end(pipe_fds[1]);

  SpawnActions actions;
  posix_spawn_file_actions_addopen(&actions.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions.actions, write_end.Get(), 1);
  posix_spawn_file_actions_adddup2(&actions.actions, write_end.Get(), 2);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int spawn_error =
      ::posix_spawnp(&pid, program.c_str(), &actions.actions, nullptr, argv.data(), environ);
  // The read loop sees the end only when every write end is closed, so the parent must drop its
  // own first or wait forever.
  write_end.Reset();
  if (spawn_error != 0) return failed("", rt::OsError(spawn_error));

  // Output is read before waitpid: a program blocked on a full pipe could not exit, and waiting
  // first would hang both sides.
  std::string output;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(read_end.Get(), buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buffer, static_cast<size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return failed(std::move(output), rt::OsError(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {std::move(output), {}};
  // sigabbrev_np gives KILL for SIGKILL and null for a number it does not know.
  rt::Error cause = WIFEXITED(status)
                        ? rt::Errorf("exit status {}", WEXITSTATUS(status))
                        : rt::Errorf("signal: {}", ::sigabbrev_np(WTERMSIG(status)) != nullptr
                                                       ? ::sigabbrev_np(WTERMSIG(status))
                                                       : "unknown");
  return failed(std::move(output), cause);
}

}  // namespace brelmoth::service
