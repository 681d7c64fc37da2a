// An in-memory Engine for the executor's unit tests: it records every request as a line of text,
// keeps networks, volumes and containers with their labels, fails the requests a test names,
// and plays a step container's run: what the step writes to standard input is kept, and the
// container ends with the exit code the test set once its input is closed, or when it is stopped
// or killed.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "internal/archive/tar.h"
#include "internal/engine/engine.h"
#include "internal/engine/mux.h"

namespace brelmoth::executor::docker {

// Requests that can be made to fail start with fail, which notes the call and looks its kind up in
// failures; only then do they take mu_ and touch the maps. Containers are kept twice: containers_
// is what still exists and what requests act on, while history_ outlives removal and answers
// ContainerNamed. A run is driven by the Stream from AttachContainer: CloseWrite, StopContainer
// and KillContainer go through end, and changed_ wakes the threads blocked in WaitContainer or
// Stream::Read. Set the public fields before the code under test starts its threads, since several
// are read without the lock.
class FakeEngine : public engine::Engine {
 public:
  struct Container {
    std::string name;
    engine::ContainerConfig config;
    engine::HostConfig host;
    engine::NetworkingConfig networking;
    std::string stdin_data;
    // The two copies of a container drift apart: started, ended and exit_code change only in
    // containers_, input_closed only in history_, and stdin_data grows in both.
    bool started = false, input_closed = false, ended = false;
    int64_t exit_code = 0;
  };

  // --- what a test sets up
  std::set<std::string> images;               // local images by reference
  // An entry is not used up by a failure, so later requests of the same kind fail too until the
  // test erases it.
  std::map<std::string, rt::Error> failures;  // a request kind ("StartContainer") -> its error
  // Create request kinds ("CreateNetwork") that create their object and then fail, as a request
  // cut short after the Engine carried it out.
  std::set<std::string> lost_replies;
  // Called with the request's scope by every create request, before it creates its object.
  std::function<void(const rt::Scope&)> during_create;
  std::string output;         // what every step writes to standard output
  int64_t exit_code = 0;      // how every step ends once its input is closed
  bool stop_ignored = false;  // a stop request fails (the kill then ends it)
  bool runs_on = false;       // a step does not end when its input closes, only when stopped

  // --- what a test reads
  std::vector<std::string> Calls() const {
    // A copy is returned, so a test can examine it while other threads go on recording.
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> Objects() const {  // "kind name role" of everything still there
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [id, c] : containers_) {
      out.push_back("container " + c.name + " " + role(c.config.Labels.value));
    }
    for (const auto& [id, n] : networks_) {
      out.push_back("network " + n.Name.value + " " + role(n.Labels.value));
    }
    for (const auto& [name, v] : volumes_)
      out.push_back("volume " + name + " " + role(v.Labels.value));
    // Sorting the finished lines makes the result independent of ids and creation order:
    // containers first, then networks, then volumes, by name within each kind.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::optional<Container> ContainerNamed(std::string_view suffix) const {
    std::lock_guard lock(mu_);
    // Searches history_, so a container that has been removed is still found. If several names
    // share the suffix, the first id in text order wins, which puts "c10" before "c2".
    for (const auto& [id, c] : history_) {
      if (c.name.ends_with(suffix)) return c;
    }
    return std::nullopt;
  }
  std::vector<std::string> copies;  // guarded by mu_: the entry names of each unpacked stream

  // --- engine::Engine
  std::string APIVersion() const override { return "1.41"; }
  rt::Result<engine::PingResult> Ping(const rt::Scope&) override {
    if (auto err = fail("Ping")) return rt::Fail(err);
    return engine::PingResult{.APIVersion = "1.41", .OSType = "linux"};
  }
  rt::Result<engine::ImageInspect> InspectImage(const rt::Scope&, std::string_view ref,
                                                const std::optional<engine::Platform>&) override {
    if (auto err = fail("InspectImage", ref)) return rt::Fail(err);
    std::lock_guard lock(mu_);
    // References are compared as plain text, so "alpine" and "alpine:latest" are two different
    // images here.
    if (!images.contains(std::string(ref))) return rt::Fail(notFound("no such image"));
    return engine::ImageInspect{.Id = "sha256:" + std::string(ref)};
  }
  rt::Error PullImage(const rt::Scope& scope, std::string_view ref,
                      const std::optional<engine::Platform>&, std::string_view auth) override {
    // Only the presence of credentials goes into the recorded line, so a test can check for them
    // without the value of auth showing up in Calls.
    if (auto err = fail("PullImage", ref, auth.empty() ? "anonymous" : "with credentials")) {
      return err;
    }
    // Checked after the call is recorded: a pull under an ended scope appears in Calls but adds no
    // image.
    if (scope.Done()) return scope.Err();
    std::lock_guard lock(mu_);
    images.insert(std::string(ref));
    return {};
  }
  rt::Result<std::string> CreateNetwork(const rt::Scope& scope,
                                        const engine::NetworkCreate& network) override {
    if (auto err = fail("CreateNetwork", network.Name.value)) return rt::Fail(err);
    // Runs without mu_ held, because the hook may end the scope or send requests of its own. Both
    // can lead back to code that locks mu_, which is not recursive and would deadlock.
    if (during_create) during_create(scope);
    std::lock_guard lock(mu_);
    // The id follows from the name ("build" becomes "net-build"), so creating the same name again
    // replaces the first network. RemoveNetwork expects this id, not the bare name.
    std::string id = "net-" + network.Name.value;
    networks_[id] = network;
    // The network is already stored at this point, so the caller gets an error and no id while
    // Objects shows the network; ListNetworks with a label filter can still turn up its id.
    if (lost_replies.contains("CreateNetwork")) return rt::Fail(rt::Error("reply lost"));
    return id;
  }
  rt::Result<std::vector<engine::NetworkSummary>> ListNetworks(
      const rt::Scope&, const engine::ListFilter& filter) override {
    if (auto err = fail("ListNetworks")) return rt::Fail(err);
    std::lock_guard lock(mu_);
    std::vector<engine::NetworkSummary> out;
    for (const auto& [id, n] : networks_) {
      if (matches(n.Labels.value, filter)) out.push_back({.Id = id, .Name = n.Name.value});
    }
    return out;
  }
  rt::Error RemoveNetwork(const rt::Scope&, std::string_view id) override {
    if (auto err = fail("RemoveNetwork", id)) return err;
    std::lock_guard lock(mu_);
    return networks_.erase(std::string(id)) ? rt::Error() : notFound("no such network");
  }
  rt::Result<engine::Volume> CreateVolume(const rt::Scope& scope,
                                          const engine::VolumeCreate& volume) override {
    if (auto err = fail("CreateVolume", volume.Name.value)) return rt::Fail(err);
    if (during_create) during_create(scope);
    std::lock_guard lock(mu_);
    // Volumes have no separate id. A second create with the same name replaces the stored labels.
    volumes_[volume.Name.value] = volume;
    if (lost_replies.contains("CreateVolume")) return rt::Fail(rt::Error("reply lost"));
    return engine::Volume{.Name = volume.Name.value};
  }
  rt::Result<std::vector<engine::Volume>> ListVolumes(const rt::Scope&,
                                                      const engine::ListFilter& filter) override {
    if (auto err = fail("ListVolumes")) return rt::Fail(err);
    std::lock_guard lock(mu_);
    std::vector<engine::Volume> out;
    for (const auto& [name, v] : volumes_) {
      if (matches(v.Labels.value, filter)) out.push_back({.Name = name});
    }
    return out;
  }
  rt::Error RemoveVolume(const rt::Scope&, std::string_view name, bool force) override {
    // The force flag only changes the recorded line, not the outcome: a missing volume gives a 404
    // either way.
    if (auto err = fail("RemoveVolume", name, force ? "force" : "")) return err;
    std::lock_guard lock(mu_);
    return volumes_.erase(std::string(name)) ? rt::Error() : notFound("no such volume");
  }
  rt::Result<engine::ContainerCreateResponse> CreateContainer(
      const rt::Scope& scope, const engine::ContainerConfig& config, const engine::HostConfig& host,
      const engine::NetworkingConfig& networking, const std::optional<engine::Platform>&,
      std::string_view name) override {
    if (auto err = fail("CreateContainer", name)) return rt::Fail(err);
    if (during_create) during_create(scope);
    std::lock_guard lock(mu_);
    // Ids count up from "c1" and are not reused after a removal, and two containers may have the
    // same name.
    std::string id = fmt::format("c{}", ++next_id_);
    containers_[id] = Container{
        .name = std::string(name), .config = config, .host = host, .networking = networking};
    // Copied before the lost-reply check, so ContainerNamed also finds a container whose creation
    // was reported as failed.
    history_[id] = containers_[id];
    if (lost_replies.contains("CreateContainer")) return rt::Fail(rt::Error("reply lost"));
    return engine::ContainerCreateResponse{.Id = id};
  }
  rt::Error StartContainer(const rt::Scope&, std::string_view id) override {
    if (auto err = fail("StartContainer", id)) return err;
    std::lock_guard lock(mu_);
    // Starting only sets the flag; nothing runs until the input is closed. An id that is not in
    // containers_ makes at throw std::out_of_range instead of giving a 404.
    containers_.at(std::string(id)).started = true;
    return {};
  }
  rt::Result<std::unique_ptr<engine::AttachedStream>> AttachContainer(
      const rt::Scope&, std::string_view id, const engine::AttachOptions&) override {
    if (auto err = fail("AttachContainer", id)) return rt::Fail(err);
    // The stream keeps a reference to this engine, so it must be gone before the engine is.
    // Whether the container exists is not checked here.
    return std::unique_ptr<engine::AttachedStream>(new Stream(*this, std::string(id)));
  }
  rt::Result<int64_t> WaitContainer(const rt::Scope& scope, std::string_view id) override {
    if (auto err = fail("WaitContainer", id)) return rt::Fail(err);
    // Registered before the lock is taken: an ended scope runs it at once, on this thread.
    auto cb = scope.OnDone([this] {
      std::lock_guard lock(mu_);
      changed_.notify_all();
    });
    std::unique_lock lock(mu_);
    const std::string key(id);
    // Three events end the wait: the scope is done, the container is removed, or it has ended. The
    // contains test comes before operator[], which would otherwise insert an empty container for
    // an unknown id.
    changed_.wait(
        lock, [&] { return scope.Done() || !containers_.contains(key) || containers_[key].ended; });
    if (!containers_.contains(key)) return rt::Fail(notFound("no such container"));
    // The scope's error is returned only if the container has not ended, so an exit code that is
    // already there wins over a scope that finished at the same time.
    if (!containers_[key].ended) return rt::Fail(scope.Err());
    return containers_[key].exit_code;
  }
  // The requests that the fake does not play return their error without calling fail, so they
  // leave no line in Calls and an entry in failures has no effect on them.
  rt::Result<engine::ContainerInspect> InspectContainer(const rt::Scope&,
                                                        std::string_view) override {
    return rt::Fail(rt::Error("not in the fake"));
  }
  rt::Result<std::unique_ptr<rt::Reader>> ContainerLogs(const rt::Scope&, std::string_view,
                                                        const engine::LogsOptions&) override {
    return rt::Fail(rt::Error("not in the fake"));
  }
  rt::Error StopContainer(const rt::Scope&, std::string_view id,
                          const engine::StopOptions& options) override {
    if (auto err = fail("StopContainer", id, options.Signal)) return err;
    // The container keeps running and its waiters stay blocked, which leaves the caller to go on
    // to KillContainer.
    if (stop_ignored) return rt::Error("the stop did not take");
    // Stop ends with 143 and kill with 137, so the exit code tells a test which of the two ended
    // the step. A container that ended earlier keeps its own code.
    end(std::string(id), 143);
    return {};
  }
  rt::Error KillContainer(const rt::Scope&, std::string_view id, std::string_view signal) override {
    if (auto err = fail("KillContainer", id, signal)) return err;
    end(std::string(id), 137);
    return {};
  }
  rt::Error RemoveContainer(const rt::Scope&, std::string_view id,
                            const engine::RemoveOptions& options) override {
    // The note appears only if both options are set, so a removal that lacks either one is
    // recorded with just the id.
    if (auto err = fail("RemoveContainer", id,
                        options.Force && options.RemoveVolumes ? "force+volumes" : "")) {
      return err;
    }
    std::lock_guard lock(mu_);
    // A running container is removed too, whatever the options say. Threads waiting on it are
    // woken and find it gone: WaitContainer returns a 404, and Read goes on to deliver the output.
    if (!containers_.erase(std::string(id))) return notFound("no such container");
    changed_.notify_all();
    return {};
  }
  rt::Result<std::vector<engine::ContainerSummary>> ListContainers(
      const rt::Scope&, const engine::ListContainersOptions& options) override {
    if (auto err = fail("ListContainers")) return rt::Fail(err);
    std::lock_guard lock(mu_);
    std::vector<engine::ContainerSummary> out;
    for (const auto& [id, c] : containers_) {
      if (matches(c.config.Labels.value, options.Filter)) out.push_back({.Id = id});
    }
    return out;
  }
  rt::Error CopyToContainer(const rt::Scope&, std::string_view id, std::string_view path,
                            const engine::CopyToOptions& options,
                            const engine::TarProducer& produce) override;
  rt::Result<std::unique_ptr<rt::Reader>> CopyFromContainer(const rt::Scope&, std::string_view,
                                                            std::string_view) override {
    return rt::Fail(notFound("no such path"));
  }
  rt::Result<std::string> CreateExec(const rt::Scope&, std::string_view,
                                     const engine::ExecConfig&) override {
    return rt::Fail(rt::Error("not in the fake"));
  }
  rt::Result<std::unique_ptr<engine::AttachedStream>> StartExec(const rt::Scope&,
                                                                std::string_view) override {
    return rt::Fail(rt::Error("not in the fake"));
  }
  rt::Result<engine::ExecInspect> InspectExec(const rt::Scope&, std::string_view) override {
    return rt::Fail(rt::Error("not in the fake"));
  }
  void CloseIdleConnections() override { record("CloseIdleConnections"); }

  // A not-found reply, as the real client gives it.
  static rt::Error notFound(std::string message) {
    // The status travels as an EngineError detail, so callers can recognise the 404 by type
    // instead of searching the text.
    return rt::Error::WithDetail(message + " (404)",
                                 engine::EngineError{.Status = 404, .Message = message});
  }

 private:
  class Stream : public engine::AttachedStream {
   public:
    Stream(FakeEngine& e, std::string id) : e_(e), id_(std::move(id)) {}
    rt::Error Write(std::string_view bytes) override {
      // fail locks mu_ itself, so it has to finish before the lock below is taken.
      if (auto err = e_.fail("Write", id_)) return err;
      std::lock_guard lock(e_.mu_);
      e_.containers_.at(id_).stdin_data.append(bytes);
      e_.history_[id_].stdin_data.append(bytes);
      return {};
    }
    rt::Error CloseWrite() override {
      // Uses record rather than fail, so closing the input cannot be made to fail through
      // failures.
      e_.record("CloseWrite " + id_);
      {
        // The inner block releases mu_ before end is called, as end locks it again. With runs_on
        // the method returns from inside the block and the container stays alive until it is
        // stopped, killed or removed.
        std::lock_guard lock(e_.mu_);
        e_.history_[id_].input_closed = true;
        if (e_.runs_on) return {};
      }
      e_.end(id_, e_.exit_code);
      return {};
    }
    void Close() override {
      std::lock_guard lock(e_.mu_);
      // Wakes a Read that is blocked on a step still running; the container itself is not touched.
      closed_ = true;
      e_.changed_.notify_all();
    }
    rt::Result<size_t> Read(char* buf, size_t n) override {
      std::unique_lock lock(e_.mu_);
      // Output is held back until the step is over, the container is gone or the stream is closed,
      // so a reader gets nothing while the step runs.
      e_.changed_.wait(lock, [&] {
        return closed_ || !e_.containers_.contains(id_) || e_.containers_[id_].ended;
      });
      // The whole output is framed once, as stream 1 of the multiplexed format. sent_ keeps it
      // from being queued again after pending_ drains, so later reads return 0, the end of the
      // stream.
      if (pending_.empty() && !sent_) {
        pending_ = engine::MuxFrame(1, e_.output);
        sent_ = true;
      }
      // A small buffer gets the frame in pieces: with 20 bytes pending and n of 8, reads return 8,
      // 8, 4 and then 0.
      size_t k = std::min(n, pending_.size());
      std::copy_n(pending_.data(), k, buf);
      pending_.erase(0, k);
      return k;
    }

   private:
    FakeEngine& e_;
    std::string id_;
    std::string pending_;
    bool sent_ = false, closed_ = false;  // guarded by the engine's lock
  };

  // Matches on the end of the key, so the prefix in front of ".runner.role" does not matter. An
  // object without such a label is shown with "-".
  static std::string role(const engine::Labels& labels) {
    for (const auto& [k, v] : labels) {
      if (k.ends_with(".runner.role")) return v;
    }
    return "-";
  }
  // Each filter must equal some label written as "key=value", so a filter with only a key matches
  // nothing of a labelled "key=value" pair. An empty filter matches every object.
  static bool matches(const engine::Labels& labels, const engine::ListFilter& filter) {
    return std::all_of(filter.Labels.begin(), filter.Labels.end(), [&](const std::string& f) {
      return std::any_of(labels.begin(), labels.end(),
                         [&](const auto& kv) { return kv.first + "=" + kv.second == f; });
    });
  }
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  // Joins the kind and its arguments with spaces and drops those left at the end by empty
  // arguments: ("RemoveVolume", "v1", "") is recorded as "RemoveVolume v1". An empty Error means
  // that the request may go on.
  template <class... Args>
  rt::Error fail(std::string_view kind, Args&&... args) {
    std::string call(kind);
    ((call += " ", call += std::string_view(args)), ...);
    while (call.ends_with(' ')) call.pop_back();
    // record takes and releases mu_ before the next line locks it again; swapping the two lines
    // would deadlock. Recording first also keeps failed requests in Calls.
    record(call);
    std::lock_guard lock(mu_);
    auto it = failures.find(std::string(kind));
    return it == failures.end() ? rt::Error() : it->second;
  }
  void end(const std::string& id, int64_t code) {
    std::lock_guard lock(mu_);
    auto it = containers_.find(id);
    // The first end wins: a kill after a step has finished with 0 leaves the 0 in place, and
    // ending a removed container does nothing.
    if (it == containers_.end() || it->second.ended) return;
    it->second.ended = true;
    it->second.exit_code = code;
    changed_.notify_all();
  }

  // Guards calls_, copies, the object maps and the state of the streams. It is mutable so that the
  // const readers can lock it.
  mutable std::mutex mu_;
  // Shared by all waiters, hence notify_all: each one tests its own condition again after waking.
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::map<std::string, engine::NetworkCreate> networks_;
  std::map<std::string, engine::VolumeCreate> volumes_;
  std::map<std::string, Container> containers_;
  std::map<std::string, Container> history_;  // every container ever created, as created
  int next_id_ = 0;
};

// Unpacks nothing into a container: the stream is parsed and only its entry names are kept. The id
// is recorded but not looked up.
inline rt::Error FakeEngine::CopyToContainer(const rt::Scope&, std::string_view id,
                                             std::string_view path,
                                             const engine::CopyToOptions& options,
                                             const engine::TarProducer& produce) {
  if (auto err = fail("CopyToContainer", id, path,
                      options.NoOverwriteDirNonDir && !options.CopyUIDGID ? "keep-owners" : "")) {
    return err;
  }
  rt::StringWriter tar_bytes;
  // The producer runs without mu_ held, so it may call the engine itself. If it fails, its error
  // is returned and copies stays as it was.
  if (rt::Error err = produce(tar_bytes)) return err;
  // Feeds the collected bytes to the TarReader; once pos reaches the end, Read returns 0.
  struct In : rt::Reader {
    std::string data;
    size_t pos = 0;
    rt::Result<size_t> Read(char* buf, size_t n) override {
      size_t k = std::min(n, data.size() - pos);
      std::copy_n(data.data() + pos, k, buf);
      pos += k;
      return k;
    }
  } in;
  in.data = tar_bytes.data();
  archive::TarReader tar(in);
  std::vector<std::string> names;
  for (;;) {
    auto next = tar.Next();
    // Reading through to the end means that a malformed archive fails the copy, as does one whose
    // entry sizes do not fit its contents.
    if (!next) return next.error();
    if (!*next) break;
    names.push_back((*next)->Name);
  }
  std::lock_guard lock(mu_);
  // One line per request, in stream order: entries "a/" and "a/f" become "a/ a/f".
  copies.push_back(fmt::format("{}", fmt::join(names, " ")));
  return {};
}

}  // namespace brelmoth::executor::docker
