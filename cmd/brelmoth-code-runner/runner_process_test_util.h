// Test helpers for driving the built runner program as a child process.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace brelmoth::cli::testutil {

inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls `ready` for up to a generous limit, so that a loaded machine does not fail the test.
inline bool eventually(const std::function<bool()>& ready) {
  using namespace std::chrono_literals;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The runner program as a child process, its standard output and error in one file. The
// destructor kills a child that is still running.
class RunnerProcess {
 public:
  RunnerProcess(const std::vector<std::string>& args, const std::string& out_path) {
    // Everything the child needs is made before fork: the test process has other threads (the
    // fake coordinator's), and one of them may hold the allocator's lock at the fork, so the
    // child may only make async-signal-safe calls.
    std::vector<char*> argv{const_cast<char*>(BRELMOTH_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const char* out = out_path.c_str();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execv(BRELMOTH_BINARY, argv.data());
      ::_exit(127);
    }
  }
  RunnerProcess(const RunnerProcess&) = delete;
  RunnerProcess& operator=(const RunnerProcess&) = delete;
  ~RunnerProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  // The exit code; -1 when it did not exit normally.
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

}  // namespace brelmoth::cli::testutil
