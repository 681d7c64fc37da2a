// The Docker executor: each step of a job runs in a fresh container of the job image on a
// per-job bridge network, with the job's volumes mounted; files move between the runner host
// and the volumes through a files-holder container that is created with the job's mounts and
// never started. Cleanup removes every Engine object of the job; Sweep removes what a killed
// runner process left, found by the labels every object carries (names.h).
//
// Services run beside the steps for the whole job, on the job's network under their aliases;
// Prepare starts them in job order and waits for them (their image's health check, else a port
// probe from the helper image), warning in the job log of each one that is not ready.
//
// Threads: the executor follows the calling rules of executor.h. Beside Run it starts an output
// copier and a script writer per step, and joins both before Run returns; Prepare joins its one
// readiness task per service before it returns; with CI_DEBUG_SERVICES one log follower per
// service runs until Cleanup, which stops and joins them.
#pragma once

#include <memory>
#include <string_view>

#include "internal/config/config.h"
#include "internal/engine/engine.h"
#include "internal/executor/executor.h"
#include "internal/executor/job.h"
#include "internal/rt/error.h"
#include "internal/rt/scope.h"

namespace brelmoth::executor::docker {

// The executor of one job from the job's copy of its runner record. Fails with the reason
// runner_configuration_error when the runner has no [runners.docker] section ("the docker
// executor needs a [runners.docker] section") or its Engine client cannot be made ("docker
// client: ..."). Contacts nothing. `job.Log` must outlive the executor.
rt::Result<std::unique_ptr<Executor>> New(const config::Runner& runner, Job job);

// As New, over a given Engine (tests). `runner.Docker` must be set. Fails (reason
// runner_system_failure) only when the secure random source fails.
rt::Result<std::unique_ptr<Executor>> NewWithEngine(const config::Runner& runner, Job job,
                                                    std::shared_ptr<engine::Engine> engine);

// The Engine client of a docker section: the process environment, then its host and TLS
// folder.
rt::Result<std::unique_ptr<engine::Engine>> NewClient(const config::Docker& section);

// Removes every container, network and volume of this runner (its short token) on this
// machine (its system ID) that a job left on the Engine. Failures of single removals are
// joined into the result and the rest goes on; a failed container listing ends it at once.
rt::Error Sweep(const rt::Scope& scope, const config::Runner& runner, std::string_view system_id);

// Sweep over a given Engine (tests).
rt::Error SweepEngine(const rt::Scope& scope, engine::Engine& engine, std::string_view system_id,
                      std::string_view short_token);

}  // namespace brelmoth::executor::docker
