// The Kubernetes executor: one pod per job in a cluster.
//
// New reserves the job's names (pod, namespace, service account) and marks the job active;
// nothing exists in the cluster yet. Prepare admits the job against the runner's section (the
// image and service allow-lists, digests, the services limit, pull policies, users, resource and
// scheduling overrides, the network-policy requirement) before anything is created, then
// creates the namespace (per_job) or uses the shared one, the deny-by-default network policy,
// the pull secret made from the job's registry credentials, the runner's cache claim, the
// namespace's quota, limit range and service account (per_job), and the pod. Cleanup, which the
// job runner calls once also after a failed Prepare, removes exactly what Prepare created and
// marks the job done.
//
// Masked variables, and variables whose values the job log masks, never enter the pod spec;
// they reach the steps through the secret environment file, sent once the pod runs, and a
// service through the job's environment secret, which its container references by key.
//
// Every create request runs in a scope of its own (create): the end of the job does not cut it
// short, so each object the API server made is known to the teardown. A create that got no
// answer at all is recorded too, and torn down by name.
//
// Run never starts a process itself: it drops the step's files into the pod's control directory
// through the helper container, and the supervisor in the build container runs the step and
// leaves its exit code in the status directory. The log follower's sentinel line only hints
// that a code is waiting; codes are read from the status file alone.
//
// Threads: New, Prepare, the file operations, Run and Cleanup are called one after another from
// the job's task (executor.h). Once the pod runs, the executor's own tasks (the pod watcher, the
// build container's log follower, the service log followers) run beside them; Cleanup and the
// executor's destructor stop and join them.
#pragma once

#include <memory>

#include "internal/config/config.h"
#include "internal/executor/executor.h"
#include "internal/executor/job.h"
#include "internal/rt/error.h"

namespace brelmoth::executor::kubernetes {

// The executor of one job of `runner` (executor "kubernetes"). Errors: a runner_configuration
// error without a [runners.kubernetes] section or when the cluster client cannot be made.
rt::Result<std::unique_ptr<executor::Executor>> New(const config::Runner& runner, const Job& job);

}  // namespace brelmoth::executor::kubernetes
