// Pod failure classification: the first rule that applies decides.
#include "internal/executor/kubernetes/classify.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <span>
#include <vector>

#include "internal/util/strings.h"

namespace brelmoth::executor::kubernetes {
namespace {

using Statuses = std::vector<kube::ContainerStatus>;

// Waiting reasons that end the job at first sight. The kubelet would go on retrying after
// ImagePullBackOff, but classifyPod does not wait for that. The match is exact, including case.
constexpr std::array<std::string_view, 6> kPullFailures = {
    "ErrImagePull",      "ImagePullBackOff",    "InvalidImageName",
    "ImageInspectError", "RegistryUnavailable", "ErrImageNeverPull"};
// Kept apart from the pull failures because these are reported as runner_system_failure and not as
// image_pull_failure.
constexpr std::array<std::string_view, 2> kCreateFailures = {"CreateContainerError",
                                                             "CreateContainerConfigError"};

// Begins with a space because it is appended directly to the message.
constexpr std::string_view kAuthHint =
    " (this looks like an authentication problem: set DOCKER_AUTH_CONFIG or "
    "kubernetes.image_pull_secrets)";

bool oneOf(std::string_view s, std::span<const std::string_view> set) {
  return std::ranges::find(set, s) != set.end();
}

std::string trimmed(std::string_view s) { return std::string(util::TrimSpace(s)); }

const Statuses& initStatuses(const kube::Pod& pod) {
  // Static, so that the returned reference stays valid when the pod has no such list.
  static const Statuses kNone;
  return pod.Status.value.InitContainerStatuses.or_else(kNone);
}
const Statuses& containerStatuses(const kube::Pod& pod) {
  static const Statuses kNone;
  return pod.Status.value.ContainerStatuses.or_else(kNone);
}

// The result points into the pod's status and is valid only as long as that pod is; null means the
// container is not in this state.
const kube::ContainerStateWaiting* waitingOf(const kube::ContainerStatus& s) {
  if (!s.State.present() || !s.State.value.Waiting.present()) return nullptr;
  return &s.State.value.Waiting.value;
}
const kube::ContainerStateTerminated* terminatedOf(const kube::ContainerStatus& s) {
  if (!s.State.present() || !s.State.value.Terminated.present()) return nullptr;
  return &s.State.value.Terminated.value;
}

// The first status, init containers first, for which `pick` holds.
const kube::ContainerStatus* firstStatus(
    const kube::Pod& pod, const std::function<bool(const kube::ContainerStatus&)>& pick) {
  for (const Statuses* list : {&initStatuses(pod), &containerStatuses(pod)}) {
    for (const kube::ContainerStatus& s : *list) {
      if (pick(s)) return &s;
    }
  }
  return nullptr;
}

// Sets `final`, whereas waitingFor leaves it unset and carries only a text to show. The third
// outcome, `ready`, is made only at the end of classifyPod.
PodVerdict failed(std::string reason, std::string message) {
  return PodVerdict{.final = true, .reason = std::move(reason), .message = std::move(message)};
}
PodVerdict waitingFor(std::string text) { return PodVerdict{.waiting = std::move(text)}; }

// An image that cannot be pulled, or a container that cannot be made, fails the pod.
std::optional<PodVerdict> containerCannotStart(const kube::Pod& pod) {
  const kube::ContainerStatus* s = firstStatus(pod, [](const kube::ContainerStatus& s) {
    const kube::ContainerStateWaiting* w = waitingOf(s);
    if (!w) return false;
    const std::string reason = w->Reason.or_else("");
    return oneOf(reason, kPullFailures) || oneOf(reason, kCreateFailures);
  });
  if (!s) return std::nullopt;
  // waitingOf cannot be null here, and Reason is present: the lambda above picked this status by a
  // non-empty waiting reason.
  const kube::ContainerStateWaiting& w = *waitingOf(*s);
  const std::string name = s->Name.or_else("");
  const std::string text = trimmed(w.Message.or_else(""));
  if (oneOf(w.Reason.value, kCreateFailures)) {
    return failed("runner_system_failure",
                  fmt::format("the {} container could not be created: {}", name, text));
  }
  std::string message = fmt::format("the image {} of the {} container could not be pulled: {}",
                                    s->Image.or_else(""), name, text);
  // A message such as "pull access denied" contains "denied" and so gets the hint.
  if (looksLikeAuthFailure(w.Message.or_else(""))) message += kAuthHint;
  return failed("image_pull_failure", std::move(message));
}

// A job container (not init, not service) that has ended ends the job: the supervisor and the
// helper only end when told to.
std::optional<PodVerdict> jobContainerEnded(const kube::Pod& pod) {
  // Init containers are left out because they are meant to end. Of several ended job containers,
  // the first in list order is reported.
  for (const kube::ContainerStatus& s : containerStatuses(pod)) {
    const std::string name = s.Name.or_else("");
    const kube::ContainerStateTerminated* t = terminatedOf(s);
    // A service may end while the job goes on, so it is passed over.
    if (!t || IsServiceContainer(name)) continue;
    const std::string reason = t->Reason.or_else("");
    // Reported separately so that the message can name the setting to raise: for the container
    // "build" that is kubernetes.build.memory_limit.
    if (reason == "OOMKilled") {
      return failed("runner_system_failure",
                    fmt::format("the {} container was killed because it reached its memory "
                                "limit; raise kubernetes.{}.memory_limit or the job's memory "
                                "request",
                                name, containerKey(name)));
    }
    // Exit code 0 is a failure too, since the container should still be running. Trimming removes
    // the stray space when the reason or the message is missing.
    return failed(
        "runner_system_failure",
        fmt::format("the {} container ended unexpectedly with exit code {} ({})", name,
                    t->ExitCode.or_else(0), trimmed(reason + " " + t->Message.or_else(""))));
  }
  return std::nullopt;
}

bool running(const kube::Pod& pod, std::string_view name) {
  for (const kube::ContainerStatus& s : containerStatuses(pod)) {
    if (s.Name.or_else("") != name) continue;
    // The first status with this name decides; a container without a status counts as not running.
    return s.State.present() && s.State.value.Running.present();
  }
  return false;
}

}  // namespace

// The name prefix alone makes a container a service, so a job container must not be given a name
// that starts with it.
bool IsServiceContainer(std::string_view name) { return name.starts_with("svc-"); }

std::string containerKey(std::string_view name) {
  return IsServiceContainer(name) ? "service" : std::string(name);
}

bool looksLikeAuthFailure(std::string_view text) {
  const std::string low = util::ToLower(text);
  // A plain substring search in lowered text, so the words in this list must be lower case. In
  // classification a hit only adds a hint; the failure reason stays the same.
  for (std::string_view word : {"unauthorized", "authentication", "denied", "forbidden"}) {
    if (low.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string pendingReason(const kube::Pod& pod) {
  static const std::vector<kube::PodCondition> kNone;
  // The scheduler's message comes first, because a pod without a node has no container states to
  // explain the wait. After it comes the first waiting container, and last a general text.
  for (const kube::PodCondition& c : pod.Status.value.Conditions.or_else(kNone)) {
    if (c.Type.or_else("") == "PodScheduled" && c.Status.or_else("") == "False" &&
        !c.Message.or_else("").empty()) {
      return c.Message.value;
    }
  }
  const kube::ContainerStatus* s = firstStatus(pod, [](const kube::ContainerStatus& s) {
    const kube::ContainerStateWaiting* w = waitingOf(s);
    return w && !w->Reason.or_else("").empty();
  });
  if (s)
    return fmt::format("the {} container is {}", s->Name.or_else(""), waitingOf(*s)->Reason.value);
  return "waiting for the pod to start";
}

// The order of the rules matters: specific causes come before the phase, which would otherwise
// hide them behind a general message. The function keeps no state, so the caller has to remember
// when the node was lost and pass it in each time.
PodVerdict classifyPod(const kube::Pod* pod, std::optional<rt::TimePoint> node_lost_since,
                       rt::TimePoint now, rt::Duration node_lost_timeout) {
  if (!pod) return failed("runner_system_failure", "the job pod was deleted");
  if (!pod->Metadata.value.DeletionTimestamp.or_else("").empty()) {
    return failed("runner_system_failure", "the job pod is being deleted by someone else");
  }
  const kube::PodStatus& st = pod->Status.value;
  const std::string reason = st.Reason.or_else("");
  const std::string phase = st.Phase.or_else("");
  const std::string status_message = st.Message.or_else("");
  if (util::EqualFold(reason, "Evicted")) {
    std::string message = "the job pod was evicted from its node";
    if (!status_message.empty()) message += ": " + status_message;
    return failed("runner_system_failure", std::move(message));
  }
  if (util::EqualFold(reason, "NodeLost") || phase == "Unknown") {
    // Without a start time the verdict is to wait. With a timeout of 5 minutes, a node lost for 4
    // minutes still waits and one lost for exactly 5 fails.
    if (!node_lost_since || now - *node_lost_since < node_lost_timeout) {
      return waitingFor("the node running this job is unreachable; waiting for it to come back");
    }
    return failed("runner_system_failure",
                  fmt::format("the node running this job has been unreachable for {}",
                              rt::FormatDuration(node_lost_timeout)));
  }
  // Has to precede the check for phase "Failed", which a pod past its deadline also has, or the
  // job would be reported as a system failure and not as a timeout.
  if (reason == "DeadlineExceeded") {
    return failed("job_execution_timeout", "the job pod reached its deadline");
  }
  // Checked before the phase: a pod whose image cannot be pulled stays "Pending" and would
  // otherwise just be waited for.
  if (auto v = containerCannotStart(*pod)) return *v;
  if (auto v = jobContainerEnded(*pod)) return *v;
  if (phase == "Failed") {
    return failed("runner_system_failure",
                  "the job pod failed: " + trimmed(reason + " " + status_message));
  }
  if (phase == "Pending") return waitingFor(pendingReason(*pod));
  if (phase == "Succeeded")
    return failed("runner_system_failure", "the job pod ended before the job did");
  // The phase "Running" is not enough, since it needs only one running container. The job needs
  // both of these; services are not waited for here.
  if (running(*pod, "build") && running(*pod, "helper")) return PodVerdict{.ready = true};
  return waitingFor(pendingReason(*pod));
}

}  // namespace brelmoth::executor::kubernetes
