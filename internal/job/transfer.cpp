// Stages that move caches, dependencies, artifacts and releases between the job and the
// coordinator: restore_cache, download_artifacts, step_release, archive_cache and
// upload_artifacts. Each is a function of its own so that it can grow without touching the
// stage sequence.
//
// This build does not move any of them yet. A job that relies on them must not pass as
// successful with its inputs or outputs silently missing: dependencies, releases and artifact
// uploads fail their stage; caches, which never fail a job, only warn.
#include <fmt/format.h>

#include "internal/job/run.h"

namespace brelmoth::job {

void JobRun::restoreCache(const rt::Scope&) {
  log_->Warn("restoring caches is not supported by this runner; the job runs without them");
}

rt::Error JobRun::downloadDependencies(const rt::Scope&, Outcome& out) {
  const api::Dependency& dep = p_.Dependencies.front();
  log_->Println(kRed, fmt::format("ERROR: Downloading artifacts of {} ({}) failed: {}", dep.Name,
                                  dep.ID, "downloading artifacts is not supported by this runner"));
  out = Outcome{"failed", "runner_unsupported", std::nullopt, "downloading artifacts failed"};
  return {};
}

rt::Error JobRun::createRelease(const rt::Scope&) {
  return rt::Error("creating releases is not supported by this runner");
}

void JobRun::archiveCaches(const rt::Scope&, bool) {
  log_->Warn("saving caches is not supported by this runner; the caches are not uploaded");
}

rt::Error JobRun::uploadArtifacts(const rt::Scope&, bool) {
  return rt::Error("uploading artifacts is not supported by this runner");
}

}  // namespace brelmoth::job
