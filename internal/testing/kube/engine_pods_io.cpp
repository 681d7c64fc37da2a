// Logs and exec of the pods that EnginePods runs.
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/engine/mux.h"
#include "internal/rt/rfc3339.h"
#include "internal/rt/task_group.h"
#include "internal/testing/kube/engine_pods_impl.h"
#include "internal/testing/kube/exec_bridge.h"

namespace brelmoth::testing::kube {
namespace {

using namespace std::chrono_literals;

void badRequest(ResponseWriter& w, const std::string& message) {
  ApiStatus st = ApiStatus::BadRequest(message);
  w.Respond(400, {{"Content-Type", "application/json"}}, st.ToJson().dump());
}

// The container a log or exec request names, checked against the pod; empty after answering
// the request with the API server's error.
std::string pickContainer(const Json& pod, const std::string& wanted, bool default_first,
                          ResponseWriter& w) {
  // `pod` must hold `spec` and `metadata` objects, as both are indexed without a check. Init
  // containers are listed apart because they can be asked for by name but are never chosen by
  // default.
  std::vector<std::string> names, init_names;
  for (const Json& c : pod["spec"].value("containers", Json::array())) names.push_back(c["name"]);
  for (const Json& c : pod["spec"].value("initContainers", Json::array())) {
    init_names.push_back(c["name"]);
  }
  std::string pod_name = pod["metadata"].value("name", "");
  // With no name given, a sole container is taken. With several, only a caller that passes
  // `default_first` gets the first: for a pod with `web` and `build`, Exec runs in `web` while
  // Logs answers 400 and lists the choices.
  if (wanted.empty()) {
    if (names.size() == 1 || (default_first && !names.empty())) return names.front();
    badRequest(w, fmt::format("a container name must be specified for pod {}, choose one of: [{}] "
                              "or one of the init containers: [{}]",
                              pod_name, fmt::join(names, " "), fmt::join(init_names, " ")));
    return "";
  }
  for (const auto* list : {&names, &init_names}) {
    if (std::find(list->begin(), list->end(), wanted) != list->end()) return wanted;
  }
  badRequest(w, fmt::format("container {} is not valid for pod {}", wanted, pod_name));
  return "";
}

// Gives the text that ends the "is waiting to start" error of Logs. It reads the status stored in
// the pod, so the answer is only as fresh as `pod`. A container with no status yet, or one whose
// state is not `waiting`, counts as ContainerCreating.
std::string waitingReason(const Json& pod, const std::string& container) {
  for (const char* list : {"initContainerStatuses", "containerStatuses"}) {
    for (const Json& s : pod["status"].value(list, Json::array())) {
      if (s["name"] == container && s["state"].contains("waiting")) {
        return s["state"]["waiting"].value("reason", "ContainerCreating");
      }
    }
  }
  return "ContainerCreating";
}

// Passes log bytes on as chunks of the answer, up to a limit.
class ChunkWriter : public rt::Writer {
 public:
  ChunkWriter(ResponseWriter& w, int64_t limit) : w_(w), left_(limit) {}
  rt::Error Write(std::string_view bytes) override {
    // The piece that crosses the limit is cut, not refused. With a limit of 10, writes of 7 and 8
    // bytes pass on 7 and then 3, which leaves 0 and makes Full() true. A negative `left_` skips
    // both steps and so stays -1.
    if (left_ >= 0 && static_cast<int64_t>(bytes.size()) > left_) bytes = bytes.substr(0, left_);
    if (left_ >= 0) left_ -= static_cast<int64_t>(bytes.size());
    // The error travels back through the demuxer's Feed and ends the read loop in Logs.
    if (!w_.WriteChunk(bytes)) return rt::Error("the client went away");
    return {};
  }
  bool Full() const { return left_ == 0; }

 private:
  ResponseWriter& w_;
  int64_t left_;  // -1: no limit
};

// A command run by the Engine's exec, its streams demultiplexed.
class EngineExec : public ExecProcess {
 public:
  // The sinks keep a reference to this object, so it must stay at one address; Exec makes it on
  // the heap and hands out the pointer. `out_` and `err_` are declared before `demux_`, which is
  // built from them.
  EngineExec(engine::Engine& engine, rt::Scope scope, std::string exec_id,
             std::unique_ptr<engine::AttachedStream> stream, bool tty)
      : engine_(engine),
        scope_(std::move(scope)),
        id_(std::move(exec_id)),
        stream_(std::move(stream)),
        tty_(tty),
        out_(*this, 1),
        err_(*this, 2),
        demux_(out_, err_) {}
  bool WriteStdin(std::string_view data) override { return !stream_->Write(data); }
  void CloseStdin() override { (void)stream_->CloseWrite(); }
  bool ReadOutput(int& stream, std::string& data) override {
    char buf[32768];
    // One read may hold several frames or just part of one, so reading goes on until at least one
    // piece is queued. Pieces left from an earlier read are handed out first, without touching the
    // stream.
    while (pending_.empty()) {
      auto n = stream_->Read(buf, sizeof buf);
      if (!n || *n == 0) return false;
      // With a terminal the Engine sends raw bytes without frame headers, and the two outputs are
      // already one, so everything counts as standard output.
      if (tty_) {
        pending_.emplace_back(1, std::string(buf, *n));
      } else if (demux_.Feed(std::string_view(buf, *n))) {
        return false;
      }
    }
    stream = pending_.front().first;
    data = std::move(pending_.front().second);
    pending_.pop_front();
    return true;
  }
  rt::Result<int> Wait() override {
    // The end of the output can come before the Engine records the exit, so the state is polled:
    // 300 tries with 100 ms between them, about 30 seconds, before giving up. The end of the scope
    // cuts the wait short.
    for (int i = 0; i < 300; ++i) {
      auto info = engine_.InspectExec(scope_, id_);
      if (!info) return rt::Fail(info.error());
      if (!info->Running.value) return static_cast<int>(info->ExitCode.value);
      if (rt::Sleep(scope_, rt::Duration(100ms))) return rt::Fail(scope_.Err());
    }
    return rt::Fail(rt::Error("the command's exit code did not come"));
  }
  void Kill() override { stream_->Close(); }

 private:
  // Queues what the demuxer sorts out, marked with its stream number. Feed calls it during
  // ReadOutput, on the same thread, so `pending_` needs no lock.
  struct Sink : rt::Writer {
    Sink(EngineExec& e, int kind) : exec(e), kind(kind) {}
    rt::Error Write(std::string_view bytes) override {
      exec.pending_.emplace_back(kind, std::string(bytes));
      return {};
    }
    EngineExec& exec;
    int kind;
  };
  engine::Engine& engine_;
  rt::Scope scope_;
  std::string id_;
  std::unique_ptr<engine::AttachedStream> stream_;
  bool tty_;
  std::deque<std::pair<int, std::string>> pending_;
  Sink out_, err_;
  engine::Demuxer demux_;
};

}  // namespace

// Whatever can be refused is checked before StartChunked, since the status can't change once the
// 200 is out. After that a failure can show only in how the body ends.
void EnginePods::Logs(const Json& pod, const HttpRequest& req, ResponseWriter& w) {
  std::string container = pickContainer(pod, req.Param("container"), false, w);
  if (container.empty()) return;
  std::string id = impl_->ContainerId(pod["metadata"].value("uid", ""), container);
  // No Engine ID means that the container was not created yet, for instance because its image
  // can't be pulled. The error then carries the waiting reason, such as ErrImagePull.
  if (id.empty()) {
    return badRequest(
        w, fmt::format("container \"{}\" in pod \"{}\" is waiting to start: {}", container,
                       pod["metadata"].value("name", ""), waitingReason(pod, container)));
  }
  engine::LogsOptions opts;
  opts.Follow = req.Param("follow") == "true";
  opts.Timestamps = req.Param("timestamps") == "true";
  opts.Tail = req.Param("tailLines");
  // `sinceTime` wins when both parameters are given. The Engine gets whole seconds since the
  // epoch: 2200-01-01T00:00:00Z becomes 7258118400, and a fraction of a second is dropped.
  if (std::string since = req.Param("sinceTime"); !since.empty()) {
    auto t = rt::ParseRFC3339(since);
    if (!t) return badRequest(w, t.error().Message());
    opts.Since = std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(t->time.time_since_epoch()).count());
  } else if (std::string secs = req.Param("sinceSeconds"); !secs.empty()) {
    // A relative age is turned into an absolute time here: at second 1000, `sinceSeconds=60` asks
    // for logs since 940.
    auto now = std::chrono::system_clock::now().time_since_epoch();
    opts.Since = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count() -
                                std::stoll(secs));
  }
  // -1 stands for no limit. A limit of 0 makes the writer full from the start, so the answer is a
  // 200 with an empty body.
  int64_t limit = req.HasParam("limitBytes") ? std::stoll(req.Param("limitBytes")) : -1;

  rt::Scope scope = impl_->root.Child();
  // Read before the stream is opened, so that a cut made while the Engine is still answering is
  // noticed too.
  uint64_t cuts = impl_->server->LogCutGeneration();
  std::atomic<bool> finished{false}, cut{false};
  rt::TaskGroup watcher;
  // This thread may sit in Read for as long as the container is silent, so a second task looks
  // every 20 ms for a cut, a client that left or a connection shut down, and cancels the scope the
  // stream was opened with.
  watcher.Spawn("kube-log-watch", [&] {
    while (!finished && !scope.Done()) {
      if (impl_->server->LogCutGeneration() != cuts) cut = true;
      if (cut || w.Conn().PeerGone() || w.Conn().IsShutdown()) scope.Cancel();
      std::this_thread::sleep_for(20ms);
    }
  });
  auto stream = impl_->Engine().ContainerLogs(scope, id, opts);
  if (!stream) {
    // The watcher uses locals of this method by reference, so every way out after Spawn first sets
    // `finished` and joins it.
    finished = true;
    watcher.Wait();
    ApiStatus st{500, "InternalError", "the Engine gave no logs: " + stream.error().Message(),
                 nullptr};
    return w.Respond(500, {{"Content-Type", "application/json"}}, st.ToJson().dump());
  }
  w.StartChunked(200, {{"Content-Type", "text/plain"}});
  ChunkWriter out(w, limit);
  // Both outputs go to the same writer, which merges them into one body in the order in which
  // their frames arrive.
  engine::Demuxer demux(out, out);
  char buf[32768];
  while (!out.Full()) {
    auto n = (*stream)->Read(buf, sizeof buf);
    if (!n || *n == 0 || demux.Feed(std::string_view(buf, *n))) break;
  }
  finished = true;
  // Joined before `cut` is looked at, so its value is final when the ending of the body is chosen.
  watcher.Wait();
  if (cut) {
    w.Drop();  // the body ends without its last chunk, as a broken connection would
  } else {
    w.EndChunked();
  }
}

void EnginePods::Exec(const Json& pod, const HttpRequest& req, ResponseWriter& w) {
  std::string container = pickContainer(pod, req.Param("container"), true, w);
  if (container.empty()) return;
  std::string id = impl_->ContainerId(pod["metadata"].value("uid", ""), container);
  rt::Scope scope = impl_->root.Child();
  // A container that was never created and one that has stopped get the same 400. This comes
  // before ServeExec, while a plain HTTP answer is still possible.
  auto info = id.empty() ? rt::Result<engine::ContainerInspect>(rt::Fail(rt::Error("none")))
                         : impl_->Engine().InspectContainer(scope, id);
  if (!info || !info->State.value.Running.value) {
    return badRequest(
        w, fmt::format("unable to upgrade connection: container not found (\"{}\")", container));
  }
  // ServeExec calls this only after the upgrade, once the client's streams are open, so errors
  // returned here reach the client on the error stream and not as an HTTP status. The references
  // it captures hold because ServeExec runs the whole exchange before it returns.
  ServeExec(req, w, [&](const ExecRequest& er) -> rt::Result<std::unique_ptr<ExecProcess>> {
    engine::ExecConfig config;
    config.AttachStdin = er.stdin;
    config.AttachStdout = er.stdout;
    config.AttachStderr = er.stderr;
    config.Tty = er.tty;
    config.Cmd = er.command;
    // Creating the exec only registers the command; StartExec runs it and gives the stream that
    // carries its input and output.
    auto exec_id = impl_->Engine().CreateExec(scope, id, config);
    if (!exec_id) return rt::Fail(exec_id.error());
    auto stream = impl_->Engine().StartExec(scope, *exec_id);
    if (!stream) return rt::Fail(stream.error());
    return std::make_unique<EngineExec>(impl_->Engine(), scope, *exec_id, std::move(*stream),
                                        er.tty);
  });
}

}  // namespace brelmoth::testing::kube
