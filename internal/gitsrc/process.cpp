#include "internal/gitsrc/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "internal/rt/fd.h"

namespace brelmoth::gitsrc {
namespace {

using std::chrono::steady_clock;

struct Pipe {
  rt::UniqueFd read;
  rt::UniqueFd write;
};

rt::Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return rt::Fail(rt::Wrap(rt::OsError(errno), "pipe"));
  return Pipe{rt::UniqueFd(fds[0]), rt::UniqueFd(fds[1])};
}

// The whole group: the program and whatever it started without leaving its session.
void killGroup(pid_t pgid) {
  if (pgid > 1) ::kill(-pgid, SIGKILL);
}

class Spawner {
 public:
  Spawner() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~Spawner() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  Spawner(const Spawner&) = delete;
  Spawner& operator=(const Spawner&) = delete;

  // A session of its own keeps the runner's terminal and group signals away from the child;
  // its signal mask and dispositions start from the defaults whatever the runner set.
  void configure(const ProcessSpec& spec, int out_fd, int err_fd) {
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setflags(&attr_,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions_, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions_, err_fd, 2);
    if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions_, spec.dir.c_str());
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
  }

  rt::Result<pid_t> spawn(const ProcessSpec& spec) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(spec.program.c_str()));
    for (const std::string& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = 0;
    int rc = spec.program.find('/') == std::string::npos
                 ? posix_spawnp(&pid, argv[0], &actions_, &attr_, argv.data(), envp.data())
                 : posix_spawn(&pid, argv[0], &actions_, &attr_, argv.data(), envp.data());
    if (rc != 0) return rt::Fail(rt::Wrap(rt::OsError(rc), fmt::format("start {}", spec.program)));
    return pid;
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

struct OutputStream {
  rt::UniqueFd fd;
  rt::Writer* sink = nullptr;
};

}  // namespace

ProcessExit runProcess(const rt::Scope& scope, const ProcessSpec& spec, rt::Duration output_grace) {
  ProcessExit result;
  rt::Result<Pipe> out = makePipe();
  if (!out) return {-1, out.error()};
  std::array<OutputStream, 2> streams;
  streams[0] = {std::move(out->read), spec.out};
  rt::UniqueFd err_write;
  if (spec.err != spec.out) {
    rt::Result<Pipe> err = makePipe();
    if (!err) return {-1, err.error()};
    streams[1] = {std::move(err->read), spec.err};
    err_write = std::move(err->write);
  }
  rt::Result<pid_t> pid;
  {
    Spawner spawner;
    spawner.configure(spec, out->write.Get(),
                      err_write.Valid() ? err_write.Get() : out->write.Get());
    pid = spawner.spawn(spec);
  }
  out->write.Reset();
  err_write.Reset();
  if (!pid) return {-1, pid.error()};

  rt::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
  rt::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!pidfd.Valid() || !wake.Valid()) {
    int code = errno;
    killGroup(*pid);
    ::waitpid(*pid, nullptr, 0);
    return {-1, rt::Wrap(rt::OsError(code), "watch process")};
  }
  rt::Scope::Callback on_done = scope.OnDone([fd = wake.Get()] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  });

  bool exited = false, killed = false;
  int status = 0;
  steady_clock::time_point drain_deadline = steady_clock::time_point::max();
  rt::Error write_err;
  std::array<char, 16384> buf;
  for (;;) {
    bool open_streams = streams[0].fd.Valid() || streams[1].fd.Valid();
    if (exited && !open_streams) break;
    std::array<pollfd, 4> fds{};
    int n = 0;
    for (const OutputStream& s : streams) fds[n++] = {s.fd.Get(), POLLIN, 0};
    fds[n++] = {exited ? -1 : pidfd.Get(), POLLIN, 0};
    fds[n++] = {killed ? -1 : wake.Get(), POLLIN, 0};
    int timeout = -1;
    if (exited) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(drain_deadline - steady_clock::now());
      if (left.count() <= 0) {
        // Something that left the group still holds the output open: stop waiting for it.
        if (result.err.ok()) result.err = rt::Error("waiting for the output timed out");
        break;
      }
      timeout = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
    }
    if (::poll(fds.data(), n, timeout) < 0) {
      if (errno == EINTR) continue;
      killGroup(*pid);
      if (!exited) ::waitpid(*pid, &status, 0);
      return {-1, rt::Wrap(rt::OsError(errno), "poll")};
    }
    if (fds[3].revents != 0) {
      killGroup(*pid);
      killed = true;
    }
    if (fds[2].revents != 0) {
      // The leader is a zombie until reaped, so its group ID cannot be reused while we kill.
      killGroup(*pid);
      ::waitpid(*pid, &status, 0);
      exited = true;
      drain_deadline = steady_clock::now() + output_grace;
    }
    for (size_t i = 0; i < streams.size(); ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t got = ::read(streams[i].fd.Get(), buf.data(), buf.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        streams[i].fd.Reset();
        continue;
      }
      if (streams[i].sink != nullptr && write_err.ok()) {
        write_err = streams[i].sink->Write(std::string_view(buf.data(), static_cast<size_t>(got)));
      }
    }
  }

  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    std::string name = ::sigdescr_np(WTERMSIG(status)) ? ::sigdescr_np(WTERMSIG(status)) : "?";
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(name[0]));
    result.err = rt::Errorf("signal: {}", name);
  }
  if (result.err.ok()) result.err = write_err;
  return result;
}

}  // namespace brelmoth::gitsrc
