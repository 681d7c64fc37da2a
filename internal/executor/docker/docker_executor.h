// The Docker executor's record and the operations its source files share. Internal to the
// module: docker.h is the public face.
//
// Prepare (prepare.cpp) writes every field from image_ to services_ on the job's task before
// any other operation runs; afterwards they are only read. mu_ guards the lists of objects to
// remove, the step counter, the log followers' stop action and the cleaned flag, which step
// containers (step.cpp), service readiness tasks (readiness.cpp) and Cleanup (cleanup.cpp)
// reach; it is never held across an Engine request.
//
// Tasks: Run joins its own; waitForServices joins one readiness task per service before it
// returns; with CI_DEBUG_SERVICES one log follower per service runs in followers_ until Cleanup,
// or the destructor when Cleanup was never called, stops and joins them all.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/archive/tar.h"
#include "internal/config/config.h"
#include "internal/engine/engine.h"
#include "internal/executor/docker/admission.h"
#include "internal/executor/executor.h"
#include "internal/rt/task_group.h"

namespace brelmoth::executor::docker {

inline constexpr std::string_view kSystemFailure = "runner_system_failure";

// A started service container (filled by the services' start-up).
struct Service {
  std::string id;
  std::string name;
  std::vector<std::string> aliases;
  engine::ImageInspect image;
};

class DockerExecutor : public Executor {
 public:
  DockerExecutor(const config::Runner& runner, Job job, std::shared_ptr<engine::Engine> engine,
                 std::string prefix);
  // Stops and joins the service log followers when Cleanup was never called, so that
  // destruction ends promptly; removes no Engine object.
  ~DockerExecutor() override;

  // Executor.
  rt::Error Cleanup(const rt::Scope& scope) override;
  rt::Error Extract(const rt::Scope& scope, const std::string& zip_path,
                    const WarnFunc& warn) override;
  rt::Error ImportSources(const rt::Scope& scope) override;
  std::string Name() const override { return "docker"; }
  rt::Error Prepare(const rt::Scope& scope) override;
  rt::Result<std::string> ReadFile(const rt::Scope& scope, std::string_view name,
                                   int64_t limit) override;
  rt::Result<int> Run(const rt::Scope& scope, const Command& command) override;
  std::string SourcesDir() const override { return job_.HostSourcesDir; }
  archive::TrackedSet Tracked(const rt::Scope& scope) override;
  rt::Error Walk(const rt::Scope& scope, const DescendFunc& descend,
                 const archive::WalkFunc& visit) override;
  rt::Error WriteFiles(const rt::Scope& scope, std::span<const File> files) override;

 private:
  // --- prepare.cpp
  engine::HostConfig hostConfig(bool for_service) const;
  rt::Result<std::string> createVolume(const rt::Scope& scope, std::string_view short_name);
  rt::Error createNetwork(const rt::Scope& scope);
  rt::Error createVolumes(const rt::Scope& scope);
  rt::Error createHolder(const rt::Scope& scope);
  void track(const std::string& id);
  void untrack(const std::string& id);
  std::map<std::string, std::string> labels(std::string_view role) const;
  void logLine(std::string_view text) const;
  void logWarning(std::string_view text) const;

  // --- pull.cpp
  rt::Result<engine::ImageInspect> ensureImage(const rt::Scope& scope, const std::string& ref,
                                               const std::vector<std::string>& policies,
                                               const std::optional<Platform>& platform);
  rt::Error pull(const rt::Scope& scope, const std::string& ref,
                 const std::optional<Platform>& platform);

  // --- services.cpp
  // Stops every service log follower and waits until all have ended; each flushes its open
  // line into the job log first.
  void stopFollowers();
  rt::Error startService(const rt::Scope& scope, size_t position, const api::Image& service);
  // Follows the service's output into the job log on a task of followers_ until log_cancel_.
  void streamServiceLogs(const Service& service);
  // Writes the container's standard output to `out` and its standard error to `err` until it
  // stops or `scope` ends.
  void followLogs(const rt::Scope& scope, const std::string& id, rt::Writer& out, rt::Writer& err);

  // --- readiness.cpp
  // Waits for every service at once, then warns in the job log, in job order, of each one that
  // did not become ready; never fails.
  void waitForServices(const rt::Scope& scope);
  rt::Error waitService(const rt::Scope& scope, const Service& service, rt::Duration timeout);
  rt::Error probePorts(const rt::Scope& ready, const Service& service,
                       const std::vector<int>& ports, rt::Duration timeout);
  // The last 50 lines of the service's output, at most their last 16 KiB.
  std::string serviceLogs(const Service& service);

  // --- step.cpp
  rt::Result<int> runContainer(const rt::Scope& scope, const Command& command,
                               const std::string& id);
  void stopContainer(const std::string& id);
  void removeContainer(const std::string& id);
  int nextStep();

  // --- files.cpp
  // Unpacks the tar stream `produce` writes into the builds directory of the holder.
  rt::Error copyTar(const rt::Scope& scope,
                    const std::function<rt::Error(archive::TarWriter& tar)>& produce);
  rt::Error prepareProjectDir(const rt::Scope& scope);
  // Sets owner_ from the user the job's containers run as and the image's account files.
  rt::Error resolveOwner(const rt::Scope& scope);
  // The image's account file `path` (absolute), following symbolic links inside the image;
  // rt::ErrNotExist when there is none, nothing when it cannot be read as a regular file (a link
  // that leads nowhere or in a loop, a directory).
  rt::Result<std::optional<std::string>> readAccountFile(const rt::Scope& scope, std::string path);
  // The content of the regular file at `path` in the holder; rt::ErrNotExist when missing,
  // "not a regular file", or ErrFileTooLarge beyond `limit`.
  rt::Result<std::string> readHolderFile(const rt::Scope& scope, const std::string& path,
                                         int64_t limit);
  // At most `limit` bytes of the current entry of `tar`.
  static rt::Result<std::string> readEntry(archive::TarReader& tar, int64_t limit);
  // What a failed archive read from the holder means: the Engine's not-found for a missing
  // path becomes rt::ErrNotExist, but when the holder itself is gone it stays the Engine's
  // error, with the reason runner_system_failure; other failures are returned as they are.
  rt::Error holderReadError(const rt::Scope& scope, rt::Error err);
  // `path` relative to the builds directory, both cleaned ("a/b" for /builds/a/b under
  // /builds); the whole cleaned path when it is not below the builds directory.
  std::string buildsRel(std::string_view path) const;
  std::string projectRel() const;

  // Runs a create request in a scope of its own. The job's scope ending does not cut it short:
  // the Engine may carry out a request whose caller left, and the executor would never learn the
  // object's ID. kCreateLimit bounds it instead. A failure is noted for Cleanup (create_failed_).
  static constexpr std::chrono::seconds kCreateLimit{60};
  template <class Request>
  auto create(const rt::Scope& scope, Request&& request) -> decltype(request(scope)) {
    if (scope.Done()) return rt::Fail(scope.Err());
    auto made = request(rt::Scope::Background().WithTimeout(kCreateLimit));
    if (!made) {
      std::lock_guard lock(mu_);
      create_failed_ = true;
    }
    return made;
  }

  const Job job_;
  const config::Runner rc_;
  const std::shared_ptr<const config::Docker> dc_;
  const std::shared_ptr<engine::Engine> cli_;
  const std::string prefix_;

  // Written by Prepare only.
  std::string image_;
  engine::ImageInspect image_info_;
  std::optional<std::vector<std::string>> entrypoint_;
  std::string user_;
  std::optional<Platform> platform_;
  std::string network_mode_;
  std::string network_id_;
  std::vector<std::string> dns_;
  std::vector<engine::Mount> mounts_;
  std::string helper_id_;
  archive::Owner owner_;  // of every entry unpacked into the volumes
  std::vector<Service> services_;

  mutable std::mutex mu_;
  std::vector<std::string> containers_;  // guarded by mu_: to remove, in creation order
  std::vector<std::string> volumes_;     // guarded by mu_: created, in creation order
  int step_ = 0;                         // guarded by mu_: steps started
  std::function<void()> log_cancel_;     // guarded by mu_: stops every service log follower
  bool cleaned_ = false;                 // guarded by mu_
  // guarded by mu_: a create request failed. The Engine may have carried it out all the same (a
  // connection that broke, kCreateLimit passed), so Cleanup then also removes what carries the
  // job's labels.
  bool create_failed_ = false;

  // The service log followers; stopped and joined by Cleanup or the destructor (stopFollowers),
  // and declared last so that no member they use is gone before they are joined.
  rt::TaskGroup followers_;
};

}  // namespace brelmoth::executor::docker
