/*
 * Drives a real kubectl against FakeKubeServer to check exec from the SPDY upgrade to the exit
 * code. HostRuntime passes exec requests to ServeExec with a callback that starts a HostProcess, a
 * local child whose three standard streams are pipes. Input enters through WriteStdin and ends
 * with CloseStdin, output comes back in chunks from ReadOutput, and Wait turns the child's end
 * into an exit code. The fixture stores one pod first, because the server refuses exec for a pod
 * it does not hold.
 */
#include "internal/testing/kube/exec_bridge.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>

#include "internal/testing/kube/fake_kube_server.h"
#include "internal/testing/kube/test_client.h"

extern char** environ;

namespace brelmoth::testing::kube {
namespace {

// A command run on this host: enough to check the SPDY side without the Engine.
class HostProcess : public ExecProcess {
 public:
  explicit HostProcess(const std::vector<std::string>& command) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the parent's pipe ends out of the child: holding its own copy of in[1],
    // `cat` would never see end of input. The copies that dup2 makes on 0, 1 and 2 do not carry
    // the flag.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      std::abort();
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<char*> argv;
    for (const auto& c : command) argv.push_back(const_cast<char*>(c.c_str()));
    argv.push_back(nullptr);
    spawned_ = posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
    // The child's ends are closed here because an open out[1] or err[1] in this process would keep
    // ReadOutput from reaching end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    stdin_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~HostProcess() override {
    CloseStdin();
    close(out_);
    close(err_);
  }
  bool Spawned() const { return spawned_; }
  // A pipe may take less than it was offered, so the loop drops what was written and offers the
  // rest. The result is false once stdin is closed.
  bool WriteStdin(std::string_view data) override {
    std::lock_guard lock(mu_);
    while (!data.empty() && stdin_ >= 0) {
      ssize_t n = write(stdin_, data.data(), data.size());
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return stdin_ >= 0;
  }
  void CloseStdin() override {
    std::lock_guard lock(mu_);
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }
  // Hands out one chunk of at most 4096 bytes per call, with `stream` 1 for stdout and 2 for
  // stderr. False means both pipes have ended.
  bool ReadOutput(int& stream, std::string& data) override {
    while (out_open_ || err_open_) {
      // poll ignores a negative descriptor and sets its revents to 0, so a stream that has ended
      // is skipped below.
      pollfd p[2] = {{out_open_ ? out_ : -1, POLLIN, 0}, {err_open_ ? err_ : -1, POLLIN, 0}};
      poll(p, 2, -1);
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0) continue;
        char buf[4096];
        ssize_t n = read(p[i].fd, buf, sizeof buf);
        if (n <= 0) {
          (i == 0 ? out_open_ : err_open_) = false;
          continue;
        }
        stream = i + 1;
        data.assign(buf, static_cast<size_t>(n));
        return true;
      }
    }
    return false;
  }
  rt::Result<int> Wait() override {
    int status;
    waitpid(pid_, &status, 0);
    // A child ended by a signal gets the shell's code for it: SIGKILL is 9, which gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void Kill() override { kill(pid_, SIGKILL); }

 private:
  std::mutex mu_;
  pid_t pid_ = -1;
  bool spawned_ = false;
  int stdin_ = -1, out_ = -1, err_ = -1;
  bool out_open_ = true, err_open_ = true;
};

// Runs exec requests as host commands; pods never start.
class HostRuntime : public PodRuntime {
 public:
  void Attach(FakeKubeServer&) override {}
  void PodCreated(const Json&) override {}
  void PodDeleting(const Json&) override {}
  void KillPod(const Json&) override {}
  void Logs(const Json&, const HttpRequest&, ResponseWriter& w) override { w.Respond(500, {}, ""); }
  void Exec(const Json&, const HttpRequest& req, ResponseWriter& w) override {
    ServeExec(req, w, [](const ExecRequest& er) -> rt::Result<std::unique_ptr<ExecProcess>> {
      auto p = std::make_unique<HostProcess>(er.command);
      if (!p->Spawned()) return rt::Fail(rt::Error("no such command: " + er.command[0]));
      return p;
    });
  }
  void Shutdown() override {}
};

class ExecBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeKubeServer::Options options;
    options.pods = std::make_unique<HostRuntime>();
    server_ = std::make_unique<FakeKubeServer>(std::move(options));
    Answer a =
        Call(*server_, "POST", "/api/v1/namespaces/default/pods",
             R"({"metadata":{"name":"p"},"spec":{"containers":[{"name":"c","image":"i"}]}})");
    ASSERT_EQ(a.status, 201) << a.body;
    kubeconfig_ = server_->WriteKubeconfig();
  }
  KubectlRun exec(const std::vector<std::string>& command, const std::string& input) {
    std::vector<std::string> args = {"exec", "-i", "p", "-c", "c", "--"};
    args.insert(args.end(), command.begin(), command.end());
    // WebSockets are switched off so that kubectl takes the SPDY path this test is about.
    return Kubectl(kubeconfig_, args, input, {"KUBECTL_REMOTE_COMMAND_WEBSOCKETS=false"});
  }
  std::unique_ptr<FakeKubeServer> server_;
  std::string kubeconfig_;
};

// kubectl over SPDY: input piped through and half-closed, both output streams, exit codes.
TEST_F(ExecBridge, CarriesStreamsAndExitCodeToKubectl) {
  KubectlRun run = exec({"sh", "-c", "cat; echo oops >&2; exit 3"}, "hello\nworld\n");
  EXPECT_EQ(run.out, "hello\nworld\n");
  EXPECT_NE(run.err.find("oops\n"), std::string::npos) << run.err;
  EXPECT_EQ(run.exit_code, 3) << run.err;

  // `wc` prints its count after end of input, so this run finishes only if the half-close reaches
  // the child behind all 300000 bytes.
  KubectlRun ok = exec({"sh", "-c", "wc -c"}, std::string(300000, 'x'));
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(ok.out.substr(ok.out.find_first_not_of(' ')), "300000\n");

  // At 4096 bytes a read, 200000 bytes need at least 49 chunks (48 full ones make 196608), which
  // must arrive in order and complete.
  KubectlRun big = exec({"sh", "-c", "head -c 200000 /dev/zero | tr '\\0' y"}, "");
  EXPECT_EQ(big.exit_code, 0) << big.err;
  EXPECT_EQ(big.out, std::string(200000, 'y'));

  KubectlRun missing = exec({"no-such-command-here"}, "");
  EXPECT_NE(missing.exit_code, 0);
  EXPECT_NE(missing.err.find("no such command"), std::string::npos) << missing.err;

  auto upgrades = 0;
  for (const auto& r : server_->Requests()) upgrades += r.status == 101;
  // The four exec calls give one 101 each. The missing command counts too, since its failure is
  // reported after the upgrade.
  EXPECT_EQ(upgrades, 4);
}

TEST_F(ExecBridge, RefusesRequestsItCannotServe) {
  Answer plain =
      Call(*server_, "POST", "/api/v1/namespaces/default/pods/p/exec?command=ls&stdout=true");
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.json["message"], "Upgrade request required");
  Answer none = Call(*server_, "POST", "/api/v1/namespaces/default/pods/p/exec?stdout=true");
  EXPECT_EQ(none.json["message"], "you must specify at least 1 command");
  Answer gone = Call(*server_, "POST", "/api/v1/namespaces/default/pods/q/exec?command=ls");
  EXPECT_EQ(gone.status, 404);
}

}  // namespace
}  // namespace brelmoth::testing::kube
