/*
 * Carries one exec request from its HTTP upgrade to the final status. Refusals are plain 400
 * answers as long as the connection speaks HTTP; after the upgrade, errors travel on the SPDY
 * error stream. During the run the session's callbacks queue client input, a feeder task passes it
 * to the command, and the calling thread forwards the output. When the output ends, the exit code
 * is fetched, the feeder is stopped and joined, the output streams are closed, and the status goes
 * out last.
 */
#include "internal/testing/kube/exec_bridge.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/rt/task_group.h"
#include "internal/testing/kube/spdy_server.h"

namespace brelmoth::testing::kube {
namespace {

using nlohmann::json;
constexpr const char* kProtocol = "v4.channel.k8s.io";

bool flag(const HttpRequest& req, const char* name) {
  std::string v = req.Param(name);
  return v == "true" || v == "1";
}

// Clients read the exit code from the cause, not from the message. Exit code 4 gives the reason
// NonZeroExitCode and one cause with the message "4"; a missing code gives an InternalError with
// code 500.
std::string statusOf(const rt::Result<int>& code, const std::vector<std::string>& command) {
  if (code && *code == 0) return R"({"metadata":{},"status":"Success"})";
  json st = {{"metadata", json::object()}, {"status", "Failure"}};
  if (!code) {
    st["message"] = "Internal error occurred: " + code.error().Message();
    st["reason"] = "InternalError";
    st["code"] = 500;
  } else {
    std::string joined;
    for (const auto& c : command) joined += (joined.empty() ? "" : " ") + c;
    st["message"] = fmt::format(
        "command terminated with non-zero exit code: error executing command [{}], exit code {}",
        joined, *code);
    st["reason"] = "NonZeroExitCode";
    st["details"] = {{"causes", {{{"reason", "ExitCode"}, {"message", std::to_string(*code)}}}}};
  }
  return st.dump();
}

// Client input waiting for the command, fed by the session's reader.
struct StdinQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> chunks;
  // `fin` lets the feeder pass on what is queued before it closes the command's input, while
  // `stop` makes it quit at once and drop the rest.
  bool fin = false;
  bool stop = false;
};

}  // namespace

ExecRequest ParseExecRequest(const HttpRequest& req) {
  return ExecRequest{req.Params("command"), req.Param("container"), flag(req, "stdin"),
                     flag(req, "stdout"),   flag(req, "stderr"),    flag(req, "tty")};
}

std::string ExecOptionsRefusal(const ExecRequest& er) {
  if (er.command.empty()) return "you must specify at least 1 command";
  if (!er.stdin && !er.stdout && !er.stderr) {
    return "you must specify at least 1 of stdin, stdout, stderr";
  }
  return "";
}

void ServeExec(const HttpRequest& req, ResponseWriter& w, const ExecStarter& start) {
  const Headers json_type = {{"Content-Type", "application/json"}};
  auto bad = [&](const std::string& message) {
    w.Respond(400, json_type,
              json{{"kind", "Status"},
                   {"apiVersion", "v1"},
                   {"metadata", json::object()},
                   {"status", "Failure"},
                   {"message", message},
                   {"reason", "BadRequest"},
                   {"code", 400}}
                  .dump());
  };
  ExecRequest er = ParseExecRequest(req);
  if (std::string refusal = ExecOptionsRefusal(er); !refusal.empty()) return bad(refusal);
  auto upgrade = HeaderValues(req.headers, "Upgrade");
  if (std::find(upgrade.begin(), upgrade.end(), "SPDY/3.1") == upgrade.end()) {
    return bad("Upgrade request required");
  }
  auto offered = HeaderValues(req.headers, "X-Stream-Protocol-Version");
  if (std::find(offered.begin(), offered.end(), kProtocol) == offered.end()) {
    return bad(
        "unable to upgrade: no common stream protocol (this server speaks v4.channel.k8s.io)");
  }
  // The last point at which an HTTP answer can be given; from here on, the connection belongs to
  // the SPDY session.
  if (!w.Upgrade({{"Connection", "Upgrade"},
                  {"Upgrade", "SPDY/3.1"},
                  {"X-Stream-Protocol-Version", kProtocol}})) {
    return;
  }

  // The callbacks below hold references to these locals, so they are declared before the session
  // and outlive it.
  StdinQueue in;
  std::mutex proc_mu;  // guards proc (set once) and gone
  std::unique_ptr<ExecProcess> proc;
  bool gone = false;
  auto on_data = [&](const std::string& type, std::string_view data, bool fin) {
    if (type != "stdin") return;
    // Only queues the data, so a command that is slow to read its input doesn't hold up the
    // session's reader.
    std::lock_guard lock(in.mu);
    if (!data.empty()) in.chunks.emplace_back(data);
    if (fin) in.fin = true;
    in.cv.notify_all();
  };
  auto on_closed = [&] {
    std::lock_guard lock(proc_mu);
    // The client may leave before the command exists. `gone` remembers this, and the command is
    // then killed as soon as it is stored in `proc`.
    gone = true;
    if (proc) proc->Kill();
  };
  SpdySession session(w.Conn(), std::move(w.Leftover()), on_data, on_closed);
  std::vector<std::string> types = {"error"};
  if (er.stdin) types.push_back("stdin");
  if (er.stdout) types.push_back("stdout");
  // A terminal merges both outputs, so no stderr stream is expected with one; a resize stream is
  // awaited instead.
  if (er.stderr && !er.tty) types.push_back("stderr");
  if (er.tty) types.push_back("resize");
  if (!session.WaitForStreams(types, std::chrono::seconds(30))) return;

  auto started = start(er);
  if (!started) {
    session.Send("error", statusOf(rt::Fail(started.error()), er.command), true);
    session.Close();
    return;
  }
  {
    std::lock_guard lock(proc_mu);
    proc = std::move(*started);
    if (gone) proc->Kill();
  }
  rt::TaskGroup feeder;
  feeder.Spawn("kube-exec-feed", [&] {
    for (;;) {
      std::unique_lock lock(in.mu);
      // Chunks are looked at before `fin`, so input that arrived together with the client's FIN
      // still reaches the command before its input is closed.
      in.cv.wait(lock, [&] { return in.stop || in.fin || !in.chunks.empty(); });
      if (in.stop) return;
      if (!in.chunks.empty()) {
        std::string chunk = std::move(in.chunks.front());
        in.chunks.pop_front();
        // Unlocked before the write, which may block, so that more input can be queued meanwhile.
        lock.unlock();
        if (!proc->WriteStdin(chunk)) return;
        continue;
      }
      lock.unlock();
      proc->CloseStdin();
      return;
    }
  });
  // Without a stdin stream no FIN will ever come, so the input is closed here; otherwise a command
  // such as `cat` would wait forever.
  if (!er.stdin) proc->CloseStdin();
  int stream;
  std::string data;
  while (proc->ReadOutput(stream, data)) {
    session.Send(stream == 2 && !er.tty ? "stderr" : "stdout", data, false);
  }
  rt::Result<int> code = proc->Wait();
  {
    std::lock_guard lock(in.mu);
    // The client may keep its input open after the command has ended. Without this the feeder
    // would go on waiting and the join below would hang.
    in.stop = true;
    in.cv.notify_all();
  }
  feeder.Wait();
  // Both outputs are closed before the status is sent, so the client has the complete output by
  // the time it learns the result.
  for (const char* t : {"stdout", "stderr"}) {
    if (session.HasStream(t)) session.Send(t, "", true);
  }
  session.Send("error", statusOf(code, er.command), true);
  session.Close();
}

}  // namespace brelmoth::testing::kube
