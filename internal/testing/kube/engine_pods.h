// Pods of the fake API server run as containers on the local Docker Engine.
//
// Give one to FakeKubeServer::Options::pods. For each pod it: schedules it on "fake-node";
// makes the pod's volumes (emptyDir as an Engine volume, memory-backed ones as a tmpfs volume
// with their size limit; persistentVolumeClaim as a volume kept per claim until Shutdown);
// starts a sandbox container that holds the pod's network namespace (so its containers reach
// each other on 127.0.0.1); runs the init containers one after the other to completion, then
// starts every container; and keeps the pod's status current from the Engine's view (phase,
// conditions, container states with reasons and exit codes: ErrImagePull for an image that is
// neither local nor pullable, CreateContainerError, OOMKilled, Completed, Error), recording the
// kubelet's events. It enforces activeDeadlineSeconds (phase Failed, reason DeadlineExceeded),
// honours the grace period of a deletion (SIGTERM, then SIGKILL when it runs out) and then
// removes the pod. Logs come from the Engine (follow, timestamps, sinceTime, sinceSeconds,
// tailLines, limitBytes; standard output and error merged); exec goes through the Engine's exec
// bridged to SPDY (exec_bridge.h). Containers never restart, whatever the restart policy.
//
// Images are never pulled when present locally (pull policy Always falls back to the local
// image when the pull fails); otherwise the Engine pulls with the pod's image pull secrets.
//
// Every Engine object carries the test bed's run label (kTestRunLabel of engine_testbed.h) with
// the run's name, Options::run (TestRunID() by default, so EngineTest's clean-up finds them
// too), and kPodLabel with the pod's uid; Shutdown (called by the server's destructor)
// removes all of them. Thread-safe; one worker thread per
// pod, owned and joined here.
#pragma once

#include <memory>
#include <string>

#include "internal/engine/engine.h"
#include "internal/testing/kube/fake_kube_server.h"

namespace brelmoth::testing::kube {

inline constexpr std::string_view kPodLabel = "com.brelmoth.test.pod";

class EnginePods : public PodRuntime {
 public:
  struct Options {
    std::unique_ptr<engine::Engine> engine;
    std::string run;            // the test run's name; TestRunID() when empty
    std::string sandbox_image;  // holds the pod's namespaces; kJobImage when empty
  };
  explicit EnginePods(Options options);
  ~EnginePods() override;

  // A runtime on the Engine the environment names (DOCKER_HOST, else the default socket),
  // after it answered a ping; an error when none answers.
  static rt::Result<std::unique_ptr<EnginePods>> Connect(std::string run = "");

  const std::string& Run() const;

  void Attach(FakeKubeServer& server) override;
  void PodCreated(const Json& pod) override;
  void PodDeleting(const Json& pod) override;
  void KillPod(const Json& pod) override;
  void Logs(const Json& pod, const HttpRequest& req, ResponseWriter& w) override;
  void Exec(const Json& pod, const HttpRequest& req, ResponseWriter& w) override;
  void Shutdown() override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace brelmoth::testing::kube
