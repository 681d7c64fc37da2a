// Test support: a kube::Client that keeps objects in memory, records every call and fails the
// calls a test names. It answers as an API server would where the executor relies on it:
// "AlreadyExists" on a second create, "NotFound" for a missing object or namespace, and a
// deleted namespace takes its objects along (after `terminating_reads` more reads of it). A
// create it holds (HoldNext) is carried out after its caller had its answer.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "internal/kube/kube.h"
#include "internal/kube/strategic_merge.h"

namespace brelmoth::executor::kubernetes::testing {

class TextReader : public rt::Reader {
 public:
  explicit TextReader(std::string text) : text_(std::move(text)) {}
  rt::Result<size_t> Read(char* buf, size_t n) override {
    n = std::min(n, text_.size() - at_);
    std::copy_n(text_.data() + at_, n, buf);
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t at_ = 0;
};

// Blocks until its scope ends, then fails with the scope's error.
class SilentReader : public rt::Reader {
 public:
  explicit SilentReader(rt::Scope scope) : scope_(std::move(scope)) {}
  rt::Result<size_t> Read(char*, size_t) override {
    scope_.Wait();
    return rt::Fail(scope_.Err());
  }

 private:
  rt::Scope scope_;
};

class MemoryClient : public kube::Client {
 public:
  using Key = std::tuple<kube::Kind, std::string, std::string>;  // kind, namespace, name

  MemoryClient() {
    kube::Namespace ns;
    ns.Metadata = kube::ObjectMeta{};
    ns.Metadata.value.Name = std::string("default");
    objects_[{kube::Kind::kNamespace, "", "default"}] = ns;
  }

  // "create Namespace /x", "delete Pod ci/p", ... in call order.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Every object created, as JSON with apiVersion and kind, in creation order.
  std::vector<std::string> Created() {
    std::lock_guard lock(mu_);
    return created_;
  }
  // The next call whose description ("create NetworkPolicy") matches fails with `err`.
  void FailNext(std::string what, rt::Error err) {
    std::lock_guard lock(mu_);
    failures_[std::move(what)] = std::move(err);
  }
  // The next create whose description matches is answered at once with `reply` (a lost
  // answer, or the server's own time limit), and carried out all the same: at the last moment
  // of the time limit the request gave the server (WriteOptions::Timeout), or, without one,
  // right after the next delete of the object. Later calls see the object from then on.
  void HoldNext(std::string what, rt::Error reply) {
    std::lock_guard lock(mu_);
    holds_[std::move(what)] = std::move(reply);
  }
  bool Has(kube::Kind kind, std::string_view ns, std::string_view name) {
    std::lock_guard lock(mu_);
    landDue();
    return objects_.contains(key(kind, ns, name));
  }
  template <class T>
  T Object(std::string_view ns, std::string_view name) {
    std::lock_guard lock(mu_);
    return std::get<T>(objects_.at(key(kube::KindOf<T>, ns, name)));
  }
  template <class T>
  void Put(std::string_view ns, T object) {
    std::lock_guard lock(mu_);
    objects_[key(kube::KindOf<T>, ns, object.Metadata.value.Name.value)] = std::move(object);
  }
  int terminating_reads = 0;
  // Each pod is created running (phase Running, build and helper running), as a kubelet would
  // make it, unless start_pods is false; on_create_pod then edits it (a status of its own).
  bool start_pods = true;
  std::function<void(kube::Pod&)> on_create_pod;
  // Log text by container name; a container without an entry has no log to open.
  std::map<std::string, std::string> logs;
  std::vector<std::string> patches;  // the bodies of patches, in order

  rt::Result<kube::Object> CreateObject(const rt::Scope&, std::string_view ns,
                                        const kube::Object& object,
                                        const kube::WriteOptions& options) override {
    std::lock_guard lock(mu_);
    const kube::Kind kind = static_cast<kube::Kind>(object.index());
    const std::string name = nameOf(object);
    if (rt::Error err = note("create", kind, ns, name)) return rt::Fail(err);
    auto hold = holds_.find(fmt::format("create {}", kube::ResourceOf(kind).KindName));
    if (hold == holds_.end()) return store(ns, object);
    const rt::Error reply = std::move(hold->second);
    holds_.erase(hold);
    std::optional<rt::TimePoint> at;
    if (options.Timeout) at = rt::Clock::now() + *options.Timeout;
    held_.push_back(Held{.at = at, .ns = std::string(ns), .object = object});
    return rt::Fail(reply);
  }

  rt::Result<kube::Object> GetObject(const rt::Scope&, kube::Kind kind, std::string_view ns,
                                     std::string_view name) override {
    std::lock_guard lock(mu_);
    if (rt::Error err = note("get", kind, ns, name)) return rt::Fail(err);
    auto it = objects_.find(key(kind, ns, name));
    if (kind == kube::Kind::kNamespace && deleting_.contains(std::string(name))) {
      if (terminating_reads-- > 0) return it->second;
      sweepNamespace(std::string(name));
      it = objects_.end();
    }
    if (it == objects_.end()) return rt::Fail(status(404, "NotFound", kind, std::string(name)));
    return it->second;
  }

  rt::Result<std::vector<kube::Object>> ListObjects(const rt::Scope&, kube::Kind kind,
                                                    std::string_view ns,
                                                    const kube::ListOptions&) override {
    std::lock_guard lock(mu_);
    std::vector<kube::Object> out;
    for (const auto& [k, o] : objects_) {
      if (std::get<0>(k) == kind && (ns.empty() || std::get<1>(k) == ns)) out.push_back(o);
    }
    return out;
  }

  rt::Error DeleteObject(const rt::Scope&, kube::Kind kind, std::string_view ns,
                         std::string_view name, const kube::DeleteOptions& options) override {
    std::lock_guard lock(mu_);
    const std::string grace =
        options.GracePeriodSeconds ? fmt::format(" grace={}", *options.GracePeriodSeconds) : "";
    if (rt::Error err = note("delete", kind, ns, std::string(name) + grace)) return err;
    auto it = objects_.find(key(kind, ns, name));
    if (it == objects_.end()) {
      landUnbounded(key(kind, ns, name));
      return status(404, "NotFound", kind, std::string(name));
    }
    if (kind == kube::Kind::kNamespace) {
      deleting_.insert(std::string(name));
      if (terminating_reads == 0) sweepNamespace(std::string(name));
    } else {
      objects_.erase(it);
    }
    return {};
  }

  rt::Result<kube::Object> PatchObject(const rt::Scope&, kube::Kind kind, std::string_view ns,
                                       std::string_view name, kube::PatchType type,
                                       std::string_view patch, const kube::WriteOptions&) override {
    std::lock_guard lock(mu_);
    if (rt::Error err = note("patch", kind, ns, name)) return rt::Fail(err);
    auto it = objects_.find(key(kind, ns, name));
    if (it == objects_.end()) return rt::Fail(status(404, "NotFound", kind, std::string(name)));
    if (type != kube::PatchType::kJSONMerge || kind != kube::Kind::kSecret) {
      return rt::Fail(rt::Error("patch type not supported by the memory client"));
    }
    patches.emplace_back(patch);
    auto merged = kube::JSONMergePatch(kube::ToJSON(std::get<kube::Secret>(it->second)), patch);
    if (!merged) return rt::Fail(merged.error());
    kube::Secret out;
    if (rt::Error err = kube::FromJSON(*merged, out, "secret")) return rt::Fail(err);
    it->second = out;
    return it->second;
  }

  rt::Result<kube::SelfSubjectAccessReview> CreateSelfSubjectAccessReview(
      const rt::Scope&, const kube::SelfSubjectAccessReview&) override {
    return rt::Fail(rt::Error("not supported by the memory client"));
  }
  rt::Result<kube::VersionInfo> ServerVersion(const rt::Scope&) override {
    return rt::Fail(rt::Error("not supported by the memory client"));
  }
  // Records "logs <container> tail=<n>", with " follow" for a followed log. A followed log of
  // a container without an entry is a silent running container's: it ends with the scope.
  rt::Result<std::unique_ptr<rt::Reader>> StreamLogs(const rt::Scope& scope, std::string_view,
                                                     std::string_view,
                                                     const kube::LogOptions& options) override {
    std::lock_guard lock(mu_);
    calls_.push_back(fmt::format("logs {} tail={}{}", options.Container,
                                 options.TailLines.value_or(-1), options.Follow ? " follow" : ""));
    auto it = logs.find(options.Container);
    if (it == logs.end() && options.Follow) {
      return std::unique_ptr<rt::Reader>(std::make_unique<SilentReader>(scope));
    }
    if (it == logs.end()) return rt::Fail(rt::Error("container not found"));
    return std::unique_ptr<rt::Reader>(std::make_unique<TextReader>(it->second));
  }
  // Plays the pod's part in command execution with the call's scope, whose end it must answer
  // as a client does (ending with the scope's error); unset: nothing runs and every command
  // succeeds. Called outside the client's lock.
  using ExecFunc = std::function<rt::Error(const rt::Scope&, const kube::ExecOptions&)>;
  ExecFunc on_exec;

  // Records "exec <pod>/<container>: <command words>", then runs on_exec. Options that an API
  // server refuses are refused as it does, before any command runs.
  rt::Error Exec(const rt::Scope& scope, const kube::ExecOptions& o) override {
    ExecFunc run;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(
          fmt::format("exec {}/{}: {}", o.Pod, o.Container, fmt::join(o.Command, " ")));
      run = on_exec;
    }
    if (!o.Stdin && !o.Stdout && !o.Stderr) {
      return kube::MakeStatusError(
          kube::APIStatus{.Code = 400,
                          .Reason = "BadRequest",
                          .Message = "you must specify at least 1 of stdin, stdout, stderr"});
    }
    if (run) return run(scope, o);
    // A command reads its input to the end.
    if (o.Stdin) {
      char buf[4096];
      for (;;) {
        auto n = o.Stdin->Read(buf, sizeof buf);
        if (!n || *n == 0) break;
      }
    }
    return {};
  }

 private:
  static void start(kube::Pod& pod) {
    kube::PodStatus status;
    status.Phase = std::string("Running");
    std::vector<kube::ContainerStatus> running;
    for (const char* name : {"build", "helper"}) {
      kube::ContainerStatus s;
      s.Name = std::string(name);
      s.State = kube::ContainerState{};
      s.State.value.Running = kube::ContainerStateRunning{};
      running.push_back(s);
    }
    status.ContainerStatuses = running;
    pod.Status = status;
  }
  static Key key(kube::Kind kind, std::string_view ns, std::string_view name) {
    return {kind, kind == kube::Kind::kNamespace ? "" : std::string(ns), std::string(name)};
  }
  static std::string nameOf(const kube::Object& o) {
    return std::visit([](const auto& x) { return x.Metadata.value.Name.value; }, o);
  }
  static rt::Error status(int code, std::string reason, kube::Kind kind, std::string name) {
    const std::string resource(kube::ResourceOf(kind).Resource);
    const std::string text = reason == "NotFound"
                                 ? fmt::format("{} \"{}\" not found", resource, name)
                                 : fmt::format("{} \"{}\" already exists", resource, name);
    return kube::MakeStatusError(
        kube::APIStatus{.Code = code,
                        .Reason = std::move(reason),
                        .Message = text,
                        .Kind = std::string(kube::ResourceOf(kind).KindName),
                        .Name = std::move(name)});
  }
  // Stores a new object as a create does.
  rt::Result<kube::Object> store(std::string_view ns, const kube::Object& object) {
    const kube::Kind kind = static_cast<kube::Kind>(object.index());
    const std::string name = nameOf(object);
    const Key k = key(kind, ns, name);
    if (objects_.contains(k)) return rt::Fail(status(409, "AlreadyExists", kind, name));
    if (kind != kube::Kind::kNamespace && !objects_.contains(key(kube::Kind::kNamespace, "", ns))) {
      return rt::Fail(status(404, "NotFound", kube::Kind::kNamespace, std::string(ns)));
    }
    kube::Object stored = object;
    std::visit([&](auto& o) { o.Metadata.value.UID = fmt::format("uid-{}", ++uids_); }, stored);
    if (auto* pod = std::get_if<kube::Pod>(&stored)) {
      if (start_pods) start(*pod);
      if (on_create_pod) on_create_pod(*pod);
    }
    objects_[k] = stored;
    nlohmann::json doc =
        nlohmann::json::parse(std::visit([](const auto& o) { return kube::ToJSON(o); }, object));
    doc["apiVersion"] = kube::APIVersionOf(kind);
    doc["kind"] = std::string(kube::ResourceOf(kind).KindName);
    created_.push_back(doc.dump());
    return stored;
  }
  // Carries out the held creates whose time limit has come.
  void landDue() {
    const rt::TimePoint now = rt::Clock::now();
    std::erase_if(held_, [&](const Held& h) {
      if (!h.at || *h.at > now) return false;
      (void)store(h.ns, h.object);
      return true;
    });
  }
  // Carries out the held creates without a time limit of the object `k` that a delete missed.
  void landUnbounded(const Key& k) {
    std::erase_if(held_, [&](const Held& h) {
      if (h.at || key(static_cast<kube::Kind>(h.object.index()), h.ns, nameOf(h.object)) != k) {
        return false;
      }
      (void)store(h.ns, h.object);
      return true;
    });
  }
  rt::Error note(std::string_view verb, kube::Kind kind, std::string_view ns,
                 std::string_view name) {
    landDue();
    const std::string what = fmt::format("{} {}", verb, kube::ResourceOf(kind).KindName);
    calls_.push_back(fmt::format("{} {}/{}", what, kind == kube::Kind::kNamespace ? "" : ns, name));
    auto it = failures_.find(what);
    if (it == failures_.end()) return {};
    rt::Error err = it->second;
    failures_.erase(it);
    return err;
  }
  void sweepNamespace(const std::string& ns) {
    deleting_.erase(ns);
    std::erase_if(objects_, [&](const auto& kv) {
      const auto& [kind, in, name] = kv.first;
      return in == ns || (kind == kube::Kind::kNamespace && name == ns);
    });
  }

  // A create carried out after its answer: at `at`, or without it after a delete missed it.
  struct Held {
    std::optional<rt::TimePoint> at;
    std::string ns;
    kube::Object object;
  };

  std::mutex mu_;
  std::map<Key, kube::Object> objects_;
  std::map<std::string, rt::Error> holds_;
  std::vector<Held> held_;
  std::set<std::string> deleting_;
  std::map<std::string, rt::Error> failures_;
  std::vector<std::string> calls_;
  std::vector<std::string> created_;
  int uids_ = 0;
};

}  // namespace brelmoth::executor::kubernetes::testing
