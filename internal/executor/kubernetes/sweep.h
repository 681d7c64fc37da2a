// Removal of what runner processes that crashed or were killed left in the cluster: Sweep, one
// pass that the daemon runs for a kubernetes runner before it takes jobs, and the periodic
// cleaner of StartReaper, which repeats the pass every cleanup_interval while the process runs.
//
// A pass lists, by the runner's labels (selectorFor: managed-by, the runner's short token and
// this machine's system ID), the namespaces of the per_job strategy, or the pods, secrets and
// network policies in the shared namespace, and deletes each one that is left behind. It never
// touches an object of a job that is active in this process (names.h), a namespace or pod the
// cluster is already deleting, a namespace whose name NamespaceName could not have given, or
// any claim, quota, limit range or service account (those are never listed; the runner's cache
// claim outlives its jobs).
//
// Threads: Sweep and sweepWith block their caller. StartReaper starts one task of its own,
// owned by the returned stop function; the task reads the active-job set under its lock and
// the runner's token only through the TokenSource it was given.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/config/kubernetes.h"
#include "internal/kube/kube.h"
#include "internal/log/log.h"
#include "internal/rt/error.h"
#include "internal/rt/scope.h"

namespace brelmoth::executor::kubernetes {

// The label selector of every object of this runner's jobs on this machine.
std::string selectorFor(std::string_view short_token, std::string_view system_id);

// Whether the object belongs to a job of the runner with `short_token` that runs in this process
// now. A missing or unreadable job-ID label never keeps an object.
bool keepForActiveJob(std::string_view short_token, const kube::StringMap& labels);

// One pass with `client` over `section`'s kinds. With a logger, each removal is logged at the
// info level. A failed namespace listing (per_job) or pod listing (shared) is returned at once;
// failed secret or policy listings are passed over; failed deletions are collected and returned
// together, one per line, after the pass went through everything. "Not found" counts as removed.
rt::Error sweepWith(const rt::Scope& scope, kube::Client& client, const config::Kubernetes& section,
                    std::string_view short_token, std::string_view system_id,
                    const log::Logger* logger);

// One pass for `runner` (nothing without a Kubernetes section) with a client made from its
// section; logs nothing.
rt::Error Sweep(const rt::Scope& scope, const config::Runner& runner, std::string_view system_id);

// Gives the runner's current resolved token. The run start-up reads it under the lock of the
// runner's state that guards its renewal.
using TokenSource = std::function<std::string()>;

// Ends a cleaner and waits until its task has ended, so that no pass runs after it returned.
// Calling it again, or for a cleaner that never started, returns at once. Destroying the last
// copy without calling it stops the cleaner as well.
using StopFunc = std::function<void()>;

// Starts the periodic cleaner of `runner`: a pass every cleanup_interval, the first one
// interval after the start, each under a 120 s limit, until `scope` ends or the stop function is
// called. Each pass takes the short token afresh from `token` (the runner record's token when
// `token` is empty). Failed passes are logged as warnings and the cleaner goes on. Without a
// Kubernetes section, or when no client can be made (logged), nothing starts.
StopFunc StartReaper(const rt::Scope& scope, const config::Runner& runner,
                     std::string_view system_id, const log::Logger* logger, TokenSource token);

}  // namespace brelmoth::executor::kubernetes
