// The wait for the job's services.
#include <fmt/format.h>

#include "internal/executor/kubernetes/kubernetes_executor.h"

namespace brelmoth::executor::kubernetes {
namespace {

// Whether `pod` reports container `name` as neither running nor ended; a container without a
// status entry does not wait.
bool waiting(const kube::Pod& pod, std::string_view name) {
  // A pod without a status or a container list counts as not waiting, so the caller stops at once
  // instead of using up its timeout.
  if (!pod.Status.present() || !pod.Status.value.ContainerStatuses.present()) return false;
  for (const kube::ContainerStatus& s : pod.Status.value.ContainerStatuses.value) {
    if (!s.Name.present() || s.Name.value != name) continue;
    if (!s.State.present()) return true;
    // A service that has already ended is not waited for either, whatever its exit code.
    return !s.State.value.Running.present() && !s.State.value.Terminated.present();
  }
  return false;
}

}  // namespace

// Never fails the job: a timeout only produces warnings, and a failed pod request or an ended
// scope returns silently.
void Executor::waitForServices(const rt::Scope& scope) {
  const int64_t timeout = kc_.WaitForServicesSeconds();
  if (timeout == 0 || services_.empty()) return;
  progress(
      fmt::format("Waiting for services to be up and running (timeout {} seconds)...", timeout));
  const auto deadline = rt::Clock::now() + std::chrono::seconds(timeout);
  while (true) {
    auto current = cs_->Get<kube::Pod>(scope, namespace_, pod_name_);
    if (!current) return;
    std::vector<const ServiceSpec*> still;
    for (const ServiceSpec& s : services_) {
      if (waiting(*current, s.Name)) still.push_back(&s);
    }
    if (still.empty()) return;
    // Checked after the pod was read, so even a very short timeout gets one look at the services.
    // Each service still waiting gets its own warning with the tail of its log.
    if (rt::Clock::now() >= deadline) {
      for (const ServiceSpec* s : still) {
        warn(fmt::format("The service {} did not start within {} seconds.\n\nLast output:\n{}",
                         s->Image, timeout, ServiceLogTail(scope, pod(), s->Name)));
      }
      return;
    }
    if (rt::Sleep(scope, std::chrono::seconds(1))) return;
  }
}

}  // namespace brelmoth::executor::kubernetes
