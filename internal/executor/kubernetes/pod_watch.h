// PodWatch: the job pod seen from outside once it is created: its start, its failure and its
// service containers that exit.
//
// WaitForStart polls the new pod until its build and helper containers run. Start then runs the
// watcher, a task of its own that polls the pod until Stop or until it has recorded the pod's
// failure in failure(), which every step wait and transfer also watches. The watcher warns once
// about each service container that exits.
//
// Threads: WaitForStart, Start and Stop are called by the job's task (Stop also by the
// destructor); the watcher runs beside it; FailureAfter may be called from any task that ran a
// command in the pod. failure() guards itself (pod_failure.h); reported_services_ is used by the
// watcher alone; the rest is fixed at construction. The context refers to what the executor owns
// and keeps for the whole job.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/config/kubernetes.h"
#include "internal/executor/kubernetes/pod_failure.h"
#include "internal/executor/kubernetes/pod_ref.h"
#include "internal/rt/error.h"
#include "internal/rt/scope.h"
#include "internal/rt/task_group.h"

namespace brelmoth::executor::kubernetes {

class PodWatch {
 public:
  struct Context {
    PodRef pod;
    // The poll interval, the start's poll timeout and the node-lost timeout.
    const config::Kubernetes& section;
    std::function<void(std::string_view)> progress;  // a line in the job log
    std::function<void(std::string_view)> warn;      // a warning in the job log
  };
  explicit PodWatch(Context ctx) : ctx_(std::move(ctx)) {}
  ~PodWatch() { Stop(); }
  PodWatch(const PodWatch&) = delete;
  PodWatch& operator=(const PodWatch&) = delete;

  // Waits until the pod's build and helper containers run. A pod that failed, or that does not
  // start within the poll timeout, ends it with the failure's reason; while it waits, the latest
  // event about the pod is written as progress when it changes.
  rt::Error WaitForStart(const rt::Scope& scope);

  // Starts the watcher; Stop ends and joins it.
  void Start();
  void Stop();

  // After a command in the pod failed with `ran` while `scope` lives: the pod's own failure
  // (PodFailure::Error) when the pod has failed; none otherwise. The watcher may not have looked
  // yet, so the pod is looked at here, for a few seconds after a command that was killed or
  // refused because its container no longer runs.
  rt::Error FailureAfter(const rt::Scope& scope, const rt::Error& ran);

  PodFailure& failure() { return failure_; }

 private:
  void watch(const rt::Scope& scope);
  // "<reason>: <message>" of the latest event about the pod; empty when there is none.
  std::string lastPodEvent(const rt::Scope& scope);
  // One look at the pod: a pod that has failed or is gone is recorded and true returned.
  // `lost_since` carries the node-lost time from look to look; `services` (the watcher's
  // looks) also reports exited service containers.
  bool lookAtPod(const rt::Scope& scope, std::optional<rt::TimePoint>& lost_since, bool services);
  void reportServiceExits(const rt::Scope& scope, const kube::Pod& pod);

  const Context ctx_;
  PodFailure failure_;
  std::set<std::string> reported_services_;  // the watcher's
  rt::Scope scope_ = rt::Scope::Background().Child();
  // Declared last so that it is destroyed (and the watcher joined) first.
  rt::TaskGroup tasks_;
};

}  // namespace brelmoth::executor::kubernetes
