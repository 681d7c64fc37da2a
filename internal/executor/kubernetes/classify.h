// Judging the job pod from its status: still waiting, ready, or failed for good with a failure
// reason and a message for the job log. Pure functions; the pod watcher and the wait for the
// pod's start (pod_watch.cpp) call them on every poll.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/kube/kube_records.h"
#include "internal/rt/duration.h"
#include "internal/rt/scope.h"

namespace brelmoth::executor::kubernetes {

// One look at the pod. Exactly one outcome holds: final (reason and message say why), ready
// (build and helper both run), or waiting (non-empty waiting text).
struct PodVerdict {
  bool final = false;
  std::string reason;   // a failure reason, set when final
  std::string message;  // set when final
  std::string waiting;  // one line on what the pod waits for
  bool ready = false;
};

// Judges `pod` (null: the pod is gone). `node_lost_since` is the first poll of an unbroken run
// that saw the phase "Unknown"; an unreachable node fails the pod once `node_lost_timeout` has
// passed since then.
PodVerdict classifyPod(const kube::Pod* pod, std::optional<rt::TimePoint> node_lost_since,
                       rt::TimePoint now, rt::Duration node_lost_timeout);

// Whether a pull failure's text reads like refused credentials.
bool looksLikeAuthFailure(std::string_view text);

// Why a pod that is not running yet waits: the scheduler's explanation, else the first waiting
// container's reason, else "waiting for the pod to start".
std::string pendingReason(const kube::Pod& pod);

// Service containers are named "svc-<index>[-<alias>]".
bool IsServiceContainer(std::string_view name);
// The section key of a container's resources: "service" for a service, else its own name.
std::string containerKey(std::string_view name);

}  // namespace brelmoth::executor::kubernetes
