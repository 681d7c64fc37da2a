// A loopback git server for tests: the bare repositories below a folder, served over HTTP by
// `git http-backend` (CGI), behind HTTP Basic authentication. It records every request, so a
// test can tell which credentials reached which repository.
//
// Also small helpers that run programs and git for test set-up.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brelmoth::testing {

struct CommandOutput {
  int exit_code = -1;  // -1 when it did not start or did not exit by itself
  std::string output;  // standard output and standard error together
};

// Runs argv[0] (searched on PATH) in `dir` with no standard input, this process's environment
// plus `extra_env` ("NAME=value", later entries win), and waits for it.
CommandOutput RunCommand(const std::vector<std::string>& argv, const std::string& dir = "",
                         const std::vector<std::string>& extra_env = {});

// Runs git for test set-up in `dir`, with a fixed identity and no user or system configuration.
// A failure is reported to GoogleTest (ADD_FAILURE) with git's output; returns the output.
std::string Git(const std::string& dir, const std::vector<std::string>& args);

class GitServer {
 public:
  struct Request {
    std::string method;
    std::string path;           // without the query
    std::string authorization;  // the Authorization header as received; empty when none
  };

  // Serves `root` (which holds bare repositories such as "group/project.git") on a free port of
  // 127.0.0.1 until destroyed. Requests need "Authorization: Basic" with these credentials.
  GitServer(std::string root, std::string username, std::string password);
  ~GitServer();
  GitServer(const GitServer&) = delete;
  GitServer& operator=(const GitServer&) = delete;

  // "http://127.0.0.1:<port>/" followed by `repo_path`.
  std::string URL(std::string_view repo_path) const;
  // Requests for paths that begin with "/" + `prefix` need no credentials.
  void AllowAnonymous(std::string prefix);
  // Every request so far, in arrival order.
  std::vector<Request> Requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brelmoth::testing
