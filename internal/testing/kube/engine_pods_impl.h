// The state of EnginePods, shared by its source files. Internal to the test bed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/rt/scope.h"
#include "internal/rt/task_group.h"
#include "internal/testing/kube/engine_pods.h"

namespace brelmoth::testing::kube {

// One pod on the Engine. Its worker task writes `ids`, `sandbox` and `volumes` under
// EnginePods::Impl::mu; the flags may be set from any thread.
struct PodRecord {
  std::string ns;
  std::string name;
  std::string uid;
  Json pod;  // as created
  std::string sandbox;
  std::map<std::string, std::string> ids;  // container name -> Engine container ID
  std::vector<std::string> volumes;        // Engine volumes that go with the pod
  std::atomic<bool> deleting{false};
  std::atomic<bool> killed{false};
  std::atomic<bool> done{false};
};

struct EnginePods::Impl {
  Options options;
  FakeKubeServer* server = nullptr;
  rt::Scope root = rt::Scope().Child();  // ended by Shutdown

  std::mutex mu;               // guards pods and the records' Engine IDs
  std::condition_variable cv;  // wakes workers when a flag changes
  std::map<std::string, std::shared_ptr<PodRecord>> pods;  // by uid
  std::atomic<bool> shut{false};

  engine::Engine& Engine() { return *options.engine; }
  std::string ContainerId(const std::string& uid, const std::string& container);
  // Sleeps up to `d` or until a flag of `rec` is set or Shutdown; false once shut down.
  bool Pause(PodRecord& rec, std::chrono::milliseconds d);
  void RunPod(PodRecord& rec);
  void Teardown(PodRecord& rec);

  rt::TaskGroup workers;  // a task per pod; last, so that they are joined before the rest goes
};

}  // namespace brelmoth::testing::kube
