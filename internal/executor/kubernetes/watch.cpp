// The job pod's start and its watcher: polls the pod, reports exited services once each and
// records the pod's failure once for every waiter.
#include <fmt/format.h>

#include <algorithm>

#include "internal/executor/kubernetes/admission.h"
#include "internal/executor/kubernetes/classify.h"
#include "internal/executor/kubernetes/kubernetes_executor.h"
#include "internal/rt/rfc3339.h"
#include "internal/util/strings.h"

namespace brelmoth::executor::kubernetes {
namespace {

using namespace std::chrono_literals;

// Compared with ">" against a last_check that starts at the call, so a pod that is up within 2 s
// prints no progress line.
constexpr rt::Duration kProgressEvery = 2s;
// Bounds the event query alone: events only add detail to a message, so a slow list must not hold
// up the start wait for long.
constexpr rt::Duration kEventListLimit = 10s;
// Keeps the watcher from spinning when PollInterval is tiny or zero. The start wait uses
// PollInterval as it is.
constexpr rt::Duration kMinWatchInterval = 1s;

// The node-lost time is the first poll of an unbroken run of polls that saw the phase
// "Unknown"; any other phase ends the run.
void trackNodeLost(const kube::Pod& pod, rt::TimePoint now, std::optional<rt::TimePoint>& since) {
  if (pod.Status.value.Phase.or_else("") != "Unknown") {
    // Unknown at 0 s, Running at 5 s and Unknown at 8 s gives a lost time of 8 s, not 0 s.
    since.reset();
  } else if (!since) {
    since = now;
  }
}

// When an event happened: its last-seen time, else its event time, else its creation time.
// A time that cannot be read sorts first.
rt::SysTime eventTime(const kube::Event& e) {
  // The first text that isn't empty decides. If it can't be parsed, the later ones are not tried
  // and the event sorts first.
  for (const std::string& text : {e.LastTimestamp.or_else(""), e.EventTime.or_else(""),
                                  e.Metadata.value.CreationTimestamp.or_else("")}) {
    if (text.empty()) continue;
    auto t = rt::ParseRFC3339(text);
    return t ? t->time : rt::SysTime::min();
  }
  return rt::SysTime::min();
}

}  // namespace

// Polls until classifyPod calls the pod ready or final, the scope ends or the deadline passes.
// Failures are returned to the caller here; pod_failure_ is left to lookAtPod.
rt::Error Executor::waitForPodStart(const rt::Scope& scope) {
  const rt::TimePoint deadline = rt::Clock::now() + kc_.PollTimeout.Value;
  rt::TimePoint last_check = rt::Clock::now();
  std::string printed;
  std::optional<rt::TimePoint> lost_since;
  // The waiting text with the latest event about the pod.
  auto describe = [&](const PodVerdict& v) {
    const std::string event = lastPodEvent(scope);
    return event.empty() ? v.waiting : fmt::format("{} ({})", v.waiting, event);
  };
  while (true) {
    auto pod = cs_->Get<kube::Pod>(scope, namespace_, pod_name_);
    if (!pod) {
      // Asked first because an ended scope can make the read fail too; the caller then gets the
      // scope's error and not a system failure.
      if (rt::Error err = scope.Err()) return err;
      if (kube::IsNotFound(pod.error())) {
        return executorError("runner_system_failure", "the job pod disappeared before it started");
      }
      return executorError("runner_system_failure",
                           fmt::format("reading the job pod failed: {}", pod.error().Message()));
    }
    // Taken after the read, so the time spent in it counts. The same instant serves the node-lost
    // run, the progress interval and the deadline.
    const rt::TimePoint now = rt::Clock::now();
    trackNodeLost(*pod, now, lost_since);
    const PodVerdict v = classifyPod(&*pod, lost_since, now, kc_.NodeLostTimeout.Value);
    if (v.ready) return {};
    if (v.final) return executorError(v.reason, v.message);
    // Filled at most once per poll, so a poll that both reports progress and times out lists the
    // events only once.
    std::optional<std::string> text;
    if (now - last_check > kProgressEvery) {
      text = describe(v);
      // An unchanged text is not printed again, but last_check still moves on, so the next event
      // query waits out the interval as well.
      if (*text != printed) {
        progress("Waiting for the job pod: " + *text);
        printed = *text;
      }
      last_check = now;
    }
    // Checked after the verdict, so a pod found ready on a late poll still counts as started. The
    // wait can therefore run past PollTimeout by a sleep and the requests of one poll.
    if (now > deadline) {
      if (!text) text = describe(v);
      return executorError("runner_system_failure",
                           fmt::format("the job pod did not start within {}: {}",
                                       rt::FormatDuration(kc_.PollTimeout.Value), *text));
    }
    if (rt::Error err = rt::Sleep(scope, kc_.PollInterval.Value)) return err;
  }
}

std::string Executor::lastPodEvent(const rt::Scope& scope) {
  const rt::Scope limited = scope.WithTimeout(kEventListLimit);
  auto events = cs_->List<kube::Event>(
      limited, namespace_, kube::ListOptions{.FieldSelector = "involvedObject.name=" + pod_name_});
  limited.Cancel();
  // A failed list reads like an empty one: the caller then shows the waiting text without an
  // event.
  if (!events || events->empty()) return "";
  const auto latest =
      std::ranges::max_element(*events, {}, [](const kube::Event& e) { return eventTime(e); });
  return std::string(util::TrimSpace(
      fmt::format("{}: {}", latest->Reason.or_else(""), latest->Message.or_else(""))));
}

void Executor::watchPod(const rt::Scope& scope) {
  const rt::Duration interval = std::max(kc_.PollInterval.Value, kMinWatchInterval);
  std::optional<rt::TimePoint> lost_since;
  // Sleep returns an error once the scope ends, which ends the loop. The first look comes one
  // interval after the start.
  while (!rt::Sleep(scope, interval)) {
    if (lookAtPod(scope, lost_since, /*services=*/true)) return;
  }
}

// Takes one look at the pod. True means a failure was handed to pod_failure_ and watching can
// stop; false means look again. A failed read leaves lost_since alone, so it does not break a run
// of "Unknown" polls.
bool Executor::lookAtPod(const rt::Scope& scope, std::optional<rt::TimePoint>& lost_since,
                         bool services) {
  auto pod = cs_->Get<kube::Pod>(scope, namespace_, pod_name_);
  if (!pod) {
    if (scope.Err() || !kube::IsNotFound(pod.error())) return false;  // a later look may read it
    pod_failure_.Record("runner_system_failure", "the job pod was deleted");
    return true;
  }
  const rt::TimePoint now = rt::Clock::now();
  trackNodeLost(*pod, now, lost_since);
  // Comes before the verdict, because a final verdict ends the watch and service exits seen in the
  // same poll would go unreported.
  if (services) reportServiceExits(scope, *pod);
  PodVerdict v = classifyPod(&*pod, lost_since, now, kc_.NodeLostTimeout.Value);
  if (!v.final) return false;
  pod_failure_.Record(std::move(v.reason), std::move(v.message));
  return true;
}

void Executor::reportServiceExits(const rt::Scope& scope, const kube::Pod& pod) {
  static const std::vector<kube::ContainerStatus> kNone;
  for (const kube::ContainerStatus& s : pod.Status.value.ContainerStatuses.or_else(kNone)) {
    const std::string name = s.Name.or_else("");
    if (!IsServiceContainer(name) || !s.State.present() || !s.State.value.Terminated.present()) {
      continue;
    }
    bool first;
    {
      // Held only for the insert, so that fetching the service's logs and writing the warning
      // below do not block other users of mu_.
      std::lock_guard lock(mu_);
      // The name is the key and is never taken out here, so a container that exits again under the
      // same name is not reported twice.
      first = reported_services_.insert(name).second;
    }
    if (!first) continue;
    warn(fmt::format("The service container {} exited with code {}.\n\nLast output:\n{}", name,
                     s.State.value.Terminated.value.ExitCode.or_else(0),
                     tailServiceLogs(scope, name)));
  }
}

void Executor::stopTasks() {
  // Both scopes are cancelled before the wait: a loop such as watchPod's may run until its scope
  // ends, so waiting first could block.
  watch_scope_.Cancel();
  log_scope_.Cancel();
  tasks_.Wait();
}

}  // namespace brelmoth::executor::kubernetes
