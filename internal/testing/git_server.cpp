/*
 * Starts child processes and bridges HTTP requests to git's CGI backend. The handler passes a
 * request to Impl::serve, which records it, checks its credentials, spools its body to a temporary
 * file, runs the backend with that file as standard input and turns the collected output into the
 * response. RunCommand and Git use the same spawn code, but with the inherited environment and
 * both output streams merged. The request list and the anonymous prefixes are shared between
 * server threads and the test under one mutex; root and expected_auth are set before the server
 * listens and stay unchanged.
 */
#include "internal/testing/git_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/rt/crypto.h"
#include "internal/rt/task_group.h"
#include "internal/rt/tempfile.h"

extern char** environ;

namespace brelmoth::testing {
namespace {

constexpr char kHttpBackend[] = "/usr/lib/git-core/git-http-backend";

// Runs argv with stdin from `stdin_fd` (or /dev/null when -1) and env as given; standard output
// is returned, standard error goes to `err` when set, else with standard output.
CommandOutput spawnAndCollect(const std::vector<std::string>& argv, const std::string& dir,
                              const std::vector<std::string>& env, int stdin_fd, std::string* err) {
  CommandOutput result;
  // errp stays at -1 when the streams are merged. The code below relies on that: the closes are
  // skipped, and poll ignores negative descriptors.
  int out[2], errp[2] = {-1, -1};
  // Close-on-exec keeps these ends out of other children spawned meanwhile, where a copy of a
  // write end would delay end of file here. The dup2 actions give the child descriptors 1 and 2
  // without that flag.
  if (::pipe2(out, O_CLOEXEC) != 0) return result;
  if (err != nullptr && ::pipe2(errp, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err != nullptr ? errp[1] : out[1], 2);
  // The directory changes in the child only, so this process keeps its own.
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // Like out[1] just above, this write end must be closed in the parent: while it is open here,
  // read cannot report end of file and the loop below would not finish.
  if (errp[1] >= 0) ::close(errp[1]);
  // posix_spawnp returns the error number itself instead of setting errno. exit_code keeps its -1.
  if (rc != 0) {
    result.output = std::string("spawn failed: ") + std::strerror(rc);
    ::close(out[0]);
    if (errp[0] >= 0) ::close(errp[0]);
    return result;
  }
  // Both pipes are read together so that neither can fill up and stall the program.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {errp[0], POLLIN, 0}};
  char buf[16384];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up also sets revents, without POLLIN. Reading on then yields what is left in the
      // pipe and finally 0, which closes the descriptor and takes it out of the poll set.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        continue;
      }
      (i == 0 ? result.output : *err).append(buf, static_cast<size_t>(n));
    }
  }
  // Something is still open here only when poll itself failed.
  for (pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  // The child is reaped after its pipes are drained; waiting first could hang on a child blocked
  // by a full pipe. One killed by a signal did not exit by itself, so exit_code stays -1.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

std::vector<std::string> currentEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// git reads the first of two equal names; later entries must win.
std::vector<std::string> lastWins(const std::vector<std::string>& env) {
  // An entry is dropped when its name occurs again further on: {"A=1", "B=2", "A=3"} becomes
  // {"B=2", "A=3"}.
  std::vector<std::string> out;
  for (size_t i = 0; i < env.size(); ++i) {
    std::string_view name = std::string_view(env[i]).substr(0, env[i].find('='));
    bool later = false;
    for (size_t j = i + 1; j < env.size() && !later; ++j) {
      later = std::string_view(env[j]).substr(0, env[j].find('=')) == name;
    }
    if (!later) out.push_back(env[i]);
  }
  return out;
}

}  // namespace

CommandOutput RunCommand(const std::vector<std::string>& argv, const std::string& dir,
                         const std::vector<std::string>& extra_env) {
  return spawnAndCollect(argv, dir, lastWins(currentEnv(extra_env)), -1, nullptr);
}

std::string Git(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  // With identity and both dates fixed, the same content, message and parents give the same commit
  // id from run to run. These entries follow the inherited ones, so lastWins lets them replace
  // equal names.
  CommandOutput out = RunCommand(
      argv, dir,
      {"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null", "GIT_AUTHOR_NAME=Test Author",
       "GIT_AUTHOR_EMAIL=author@example.test", "GIT_COMMITTER_NAME=Test Author",
       "GIT_COMMITTER_EMAIL=author@example.test", "GIT_TERMINAL_PROMPT=0",
       "GIT_AUTHOR_DATE=2026-12-17T00:00:00Z", "GIT_COMMITTER_DATE=2026-12-17T00:00:00Z"});
  if (out.exit_code != 0) {
    std::string line;
    for (const std::string& a : args) line += " " + a;
    ADD_FAILURE() << "git" << line << " in " << dir << " failed (" << out.exit_code
                  << "): " << out.output;
  }
  return out.output;
}

struct GitServer::Impl {
  std::string root;
  std::string expected_auth;
  httplib::Server server;
  int port = 0;
  rt::TaskGroup thread;  // the server's accept loop
  mutable std::mutex mu;
  std::vector<Request> requests;       // guarded by mu
  std::vector<std::string> anonymous;  // guarded by mu

  bool authorized(const httplib::Request& req) {
    std::lock_guard<std::mutex> lock(mu);
    // Recorded before the check, so a refused first attempt and its retry with credentials both
    // show up in Requests().
    requests.push_back({req.method, req.path, req.get_header_value("Authorization")});
    if (req.get_header_value("Authorization") == expected_auth) return true;
    for (const std::string& prefix : anonymous) {
      // A plain text comparison, not one by path segment: the prefix "group/pub" opens
      // "/group/pub.git/info/refs" and "/group/public.git/info/refs" alike.
      if (req.path.starts_with("/" + prefix)) return true;
    }
    return false;
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    if (!authorized(req)) {
      res.status = 401;
      // This challenge is what makes a client retry with credentials.
      res.set_header("WWW-Authenticate", "Basic realm=\"git\"");
      res.set_content("authentication required\n", "text/plain");
      return;
    }
    // httplib has already undone any Content-Encoding of the body.
    auto body = rt::CreateTemp(::testing::TempDir(), "git-request-*");
    // With the body in a file, the child reads at its own pace while this thread only drains
    // output. A short write counts as a failure. The rewind below is needed because the child's
    // descriptor shares the file offset, which the write left at the end.
    if (!body || ::write(body->fd.Get(), req.body.data(), req.body.size()) !=
                     static_cast<ssize_t>(req.body.size())) {
      res.status = 500;
      return;
    }
    ::lseek(body->fd.Get(), 0, SEEK_SET);
    std::string query;
    for (const auto& [key, value] : req.params) {
      query += (query.empty() ? "" : "&") + key + "=" + value;
    }
    // This is the child's whole environment; nothing is inherited. GIT_HTTP_EXPORT_ALL serves
    // repositories that lack the export marker file, REMOTE_USER makes the backend accept pushes
    // unless a repository's configuration forbids them, and GIT_PROTOCOL carries the client's wish
    // for a newer protocol version.
    std::vector<std::string> env = {
        "GIT_PROJECT_ROOT=" + root,
        "GIT_HTTP_EXPORT_ALL=1",
        "GIT_CONFIG_NOSYSTEM=1",
        "HOME=" + root,
        "PATH=/usr/bin:/bin",
        "REQUEST_METHOD=" + req.method,
        "PATH_INFO=" + req.path,
        "QUERY_STRING=" + query,
        "CONTENT_TYPE=" + req.get_header_value("Content-Type"),
        "CONTENT_LENGTH=" + std::to_string(req.body.size()),
        "REMOTE_ADDR=127.0.0.1",
        "REMOTE_USER=test",
        "GIT_PROTOCOL=" + req.get_header_value("Git-Protocol"),
    };
    std::string errors;
    CommandOutput out = spawnAndCollect({kHttpBackend}, "", env, body->fd.Get(), &errors);
    ::unlink(body->path.c_str());
    // A backend that failed but still wrote a response is passed on with its own status; only one
    // with no output becomes a 500 that shows its standard error.
    if (out.exit_code != 0 && out.output.empty()) {
      res.status = 500;
      res.set_content(errors, "text/plain");
      return;
    }
    // The header block ends at the first blank line, with CRLF or else bare LF endings. If there
    // is neither, the whole output is read as headers and the content is empty.
    size_t split = out.output.find("\r\n\r\n");
    size_t skip = 4;
    if (split == std::string::npos) {
      split = out.output.find("\n\n");
      skip = 2;
    }
    std::string_view headers = std::string_view(out.output).substr(0, split);
    std::string content_type = "application/octet-stream";
    while (!headers.empty()) {
      size_t eol = headers.find('\n');
      std::string_view line = headers.substr(0, eol);
      headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 1);
      if (line.ends_with("\r")) line.remove_suffix(1);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string key(line.substr(0, colon));
      std::string value(line.substr(colon + 1));
      value.erase(0, value.find_first_not_of(' '));
      if (strcasecmp(key.c_str(), "Status") == 0) {
        // "Status: 404 Not Found" gives 404, since atoi stops at the space. Without a Status line
        // httplib answers 200.
        res.status = std::atoi(value.c_str());
      } else if (strcasecmp(key.c_str(), "Content-Type") == 0) {
        // Held back for set_content, which sets this header itself.
        content_type = value;
      } else {
        res.set_header(key.c_str(), value);
      }
    }
    std::string content =
        split == std::string::npos ? std::string() : out.output.substr(split + skip);
    res.set_content(std::move(content), content_type.c_str());
  }
};

GitServer::GitServer(std::string root, std::string username, std::string password)
    : impl_(std::make_unique<Impl>()) {
  impl_->root = std::move(root);
  // The complete header value is prepared once, so the check is a plain string comparison. User
  // "u" with password "p" gives "Basic dTpw".
  impl_->expected_auth = "Basic " + rt::Base64Encode(username + ":" + password);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    impl_->serve(req, res);
  };
  impl_->server.Get(".*", handler);
  impl_->server.Post(".*", handler);
  // Binding happens here and not on the server thread, so the port is known and URL() is usable
  // once the constructor returns.
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) {
    ADD_FAILURE() << "git server: cannot listen on 127.0.0.1";
    return;
  }
  impl_->thread.Spawn("git-server", [this] { impl_->server.listen_after_bind(); });
}

GitServer::~GitServer() {
  // Stopping ends the accept loop that the next line waits for, so the order matters. impl_ is
  // released after both, as the handlers reach it through this object.
  impl_->server.stop();
  impl_->thread.Wait();
}

std::string GitServer::URL(std::string_view repo_path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/" + std::string(repo_path);
}

void GitServer::AllowAnonymous(std::string prefix) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->anonymous.push_back(std::move(prefix));
}

std::vector<GitServer::Request> GitServer::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

}  // namespace brelmoth::testing
