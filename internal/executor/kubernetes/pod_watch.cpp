#include "internal/executor/kubernetes/pod_watch.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/executor/kubernetes/admission.h"
#include "internal/executor/kubernetes/classify.h"
#include "internal/executor/kubernetes/pod_logs.h"
#include "internal/rt/rfc3339.h"
#include "internal/util/strings.h"

namespace brelmoth::executor::kubernetes {
namespace {

using namespace std::chrono_literals;

constexpr rt::Duration kProgressEvery = 2s;
constexpr rt::Duration kEventListLimit = 10s;
constexpr rt::Duration kMinWatchInterval = 1s;
// How long a command killed in the pod gives the pod's status to tell why, and how often it is
// looked at meanwhile.
constexpr rt::Duration kPodSettle = 5s;
constexpr rt::Duration kPodSettleStep = 500ms;

// The node-lost time is the first poll of an unbroken run of polls that saw the phase
// "Unknown"; any other phase ends the run.
void trackNodeLost(const kube::Pod& pod, rt::TimePoint now, std::optional<rt::TimePoint>& since) {
  if (pod.Status.value.Phase.or_else("") != "Unknown") {
    since.reset();
  } else if (!since) {
    since = now;
  }
}

// Whether the API server refused a command because its container no longer runs: in the
// words of the API server ("container helper is not running") or of the kubelet behind it
// ("container not found").
bool containerStopped(const rt::Error& ran) {
  if (rt::As<kube::APIStatus>(ran) == nullptr) return false;
  const std::string text = util::ToLower(ran.Message());
  return text.find("is not running") != std::string::npos ||
         text.find("container not found") != std::string::npos;
}

// When an event happened: its last-seen time, else its event time, else its creation time.
// A time that cannot be read sorts first.
rt::SysTime eventTime(const kube::Event& e) {
  for (const std::string& text : {e.LastTimestamp.or_else(""), e.EventTime.or_else(""),
                                  e.Metadata.value.CreationTimestamp.or_else("")}) {
    if (text.empty()) continue;
    auto t = rt::ParseRFC3339(text);
    return t ? t->time : rt::SysTime::min();
  }
  return rt::SysTime::min();
}

}  // namespace

rt::Error PodWatch::WaitForStart(const rt::Scope& scope) {
  const rt::TimePoint deadline = rt::Clock::now() + ctx_.section.PollTimeout.Value;
  rt::TimePoint last_check = rt::Clock::now();
  std::string printed;
  std::optional<rt::TimePoint> lost_since;
  // The waiting text with the latest event about the pod.
  auto describe = [&](const PodVerdict& v) {
    const std::string event = lastPodEvent(scope);
    return event.empty() ? v.waiting : fmt::format("{} ({})", v.waiting, event);
  };
  while (true) {
    auto pod = ctx_.pod.client.Get<kube::Pod>(scope, ctx_.pod.ns, ctx_.pod.name);
    if (!pod) {
      if (rt::Error err = scope.Err()) return err;
      if (kube::IsNotFound(pod.error())) {
        return executorError("runner_system_failure", "the job pod disappeared before it started");
      }
      return executorError("runner_system_failure",
                           fmt::format("reading the job pod failed: {}", pod.error().Message()));
    }
    const rt::TimePoint now = rt::Clock::now();
    trackNodeLost(*pod, now, lost_since);
    const PodVerdict v = classifyPod(&*pod, lost_since, now, ctx_.section.NodeLostTimeout.Value);
    if (v.ready) return {};
    if (v.final) return executorError(v.reason, v.message);
    std::optional<std::string> text;
    if (now - last_check > kProgressEvery) {
      text = describe(v);
      if (*text != printed) {
        ctx_.progress("Waiting for the job pod: " + *text);
        printed = *text;
      }
      last_check = now;
    }
    if (now > deadline) {
      if (!text) text = describe(v);
      return executorError("runner_system_failure",
                           fmt::format("the job pod did not start within {}: {}",
                                       rt::FormatDuration(ctx_.section.PollTimeout.Value), *text));
    }
    if (rt::Error err = rt::Sleep(scope, ctx_.section.PollInterval.Value)) return err;
  }
}

std::string PodWatch::lastPodEvent(const rt::Scope& scope) {
  const rt::Scope limited = scope.WithTimeout(kEventListLimit);
  auto events = ctx_.pod.client.List<kube::Event>(
      limited, ctx_.pod.ns,
      kube::ListOptions{.FieldSelector = "involvedObject.name=" + ctx_.pod.name});
  limited.Cancel();
  if (!events || events->empty()) return "";
  const auto latest =
      std::ranges::max_element(*events, {}, [](const kube::Event& e) { return eventTime(e); });
  return std::string(util::TrimSpace(
      fmt::format("{}: {}", latest->Reason.or_else(""), latest->Message.or_else(""))));
}

void PodWatch::watch(const rt::Scope& scope) {
  const rt::Duration interval = std::max(ctx_.section.PollInterval.Value, kMinWatchInterval);
  std::optional<rt::TimePoint> lost_since;
  while (!rt::Sleep(scope, interval)) {
    if (lookAtPod(scope, lost_since, /*services=*/true)) return;
  }
}

bool PodWatch::lookAtPod(const rt::Scope& scope, std::optional<rt::TimePoint>& lost_since,
                         bool services) {
  auto pod = ctx_.pod.client.Get<kube::Pod>(scope, ctx_.pod.ns, ctx_.pod.name);
  if (!pod) {
    if (scope.Err() || !kube::IsNotFound(pod.error())) return false;  // a later look may read it
    failure_.Record("runner_system_failure", "the job pod was deleted");
    return true;
  }
  const rt::TimePoint now = rt::Clock::now();
  trackNodeLost(*pod, now, lost_since);
  if (services) reportServiceExits(scope, *pod);
  PodVerdict v = classifyPod(&*pod, lost_since, now, ctx_.section.NodeLostTimeout.Value);
  if (!v.final) return false;
  failure_.Record(std::move(v.reason), std::move(v.message));
  return true;
}

void PodWatch::reportServiceExits(const rt::Scope& scope, const kube::Pod& pod) {
  static const std::vector<kube::ContainerStatus> kNone;
  for (const kube::ContainerStatus& s : pod.Status.value.ContainerStatuses.or_else(kNone)) {
    const std::string name = s.Name.or_else("");
    if (!IsServiceContainer(name) || !s.State.present() || !s.State.value.Terminated.present()) {
      continue;
    }
    if (!reported_services_.insert(name).second) continue;
    ctx_.warn(fmt::format("The service container {} exited with code {}.\n\nLast output:\n{}", name,
                          s.State.value.Terminated.value.ExitCode.or_else(0),
                          ServiceLogTail(scope, ctx_.pod, name)));
  }
}

void PodWatch::Start() {
  tasks_.Spawn("kube-pod-watch", [this] { watch(scope_); });
}

void PodWatch::Stop() {
  scope_.Cancel();
  tasks_.Wait();
}

rt::Error PodWatch::FailureAfter(const rt::Scope& scope, const rt::Error& ran) {
  if (!ran || scope.Done()) return {};
  // A command that was killed (128 + the signal), or refused because its container has
  // stopped, may end before the pod's status says why (a kubelet reports at its next sync);
  // any other failure is judged by one look.
  const kube::ExitError* exit = rt::As<kube::ExitError>(ran);
  const bool killed = exit != nullptr && exit->Code > 128;
  const bool settling = killed || containerStopped(ran);
  const rt::TimePoint until = rt::Clock::now() + (settling ? kPodSettle : rt::Duration::zero());
  std::optional<rt::TimePoint> lost_since;
  while (!failure_.Gone().IsSet() && !lookAtPod(scope, lost_since, /*services=*/false) &&
         rt::Clock::now() < until) {
    if (rt::Sleep(scope, kPodSettleStep)) break;
  }
  return failure_.Gone().IsSet() ? failure_.Error() : rt::Error();
}

}  // namespace brelmoth::executor::kubernetes
