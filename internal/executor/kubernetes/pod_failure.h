// PodFailure: the job pod's failure, recorded once and seen by every waiter.
//
// The pod watcher (and a command in the pod that ended early, when it looks at the pod itself)
// calls Record; the job's task reads Gone and Error while it runs steps and moves files, and the
// build container's log follower reads Gone. The first Record wins; later ones do nothing.
//
// Thread-safe. mu_ guards reason_ and message_; gone_ is set once, after they are stored, so a
// reader that sees Gone() also sees the failure that set it. mu_ is never held while waiting,
// nor while gone_ is set: setting it runs the callbacks on Gone's scope on the recording thread
// (they end the commands still running in the pod, helper_channel.h), so Record's callers hold
// no lock such a callback may take.
#pragma once

#include <mutex>
#include <string>

#include "internal/rt/error.h"
#include "internal/rt/event.h"

namespace brelmoth::executor::kubernetes {

class PodFailure {
 public:
  PodFailure() = default;
  PodFailure(const PodFailure&) = delete;
  PodFailure& operator=(const PodFailure&) = delete;

  // Records the first failure seen and sets Gone.
  void Record(std::string reason, std::string message);

  // Set once the pod has failed or is gone; every step wait also waits on it.
  const rt::Event& Gone() const { return gone_; }

  // The failure as an executor error: runner_system_failure "the job pod ended" when none was
  // recorded.
  rt::Error Error() const;

 private:
  rt::Event gone_;
  mutable std::mutex mu_;
  std::string reason_;   // guarded by mu_
  std::string message_;  // guarded by mu_
};

}  // namespace brelmoth::executor::kubernetes
