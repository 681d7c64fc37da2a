// Cleanup of one job's Engine objects, and Sweep of what killed runner processes left.
#include <fmt/format.h>

#include "internal/executor/docker/docker.h"
#include "internal/executor/docker/docker_executor.h"
#include "internal/executor/docker/names.h"

namespace brelmoth::executor::docker {
namespace {

// Collects failures and joins them, one text per line, into one error whose chain keeps the
// first failure.
class Failures {
 public:
  void Add(rt::Error err, std::string_view context = {}) {
    if (!err || engine::IsNotFound(err)) return;
    errs_.push_back(context.empty() ? err : rt::Wrap(err, context));
  }
  rt::Error Joined() const { return rt::Join(errs_); }

 private:
  std::vector<rt::Error> errs_;
};

// Removes the containers, networks and volumes that carry every label of `labels`.
rt::Error removeLabelled(const rt::Scope& scope, engine::Engine& engine,
                         const std::map<std::string, std::string>& labels) {
  engine::ListFilter filter;
  for (const auto& [key, value] : labels) filter.Labels.push_back(fmt::format("{}={}", key, value));
  auto containers = engine.ListContainers(scope, {.All = true, .Filter = filter});
  if (!containers) return containers.error();
  Failures failures;
  for (const engine::ContainerSummary& c : *containers) {
    failures.Add(engine.RemoveContainer(scope, c.Id.value, {.Force = true, .RemoveVolumes = true}));
  }
  if (auto networks = engine.ListNetworks(scope, filter); !networks) {
    failures.Add(networks.error());
  } else {
    for (const engine::NetworkSummary& n : *networks) {
      failures.Add(engine.RemoveNetwork(scope, n.Id.value));
    }
  }
  if (auto volumes = engine.ListVolumes(scope, filter); !volumes) {
    failures.Add(volumes.error());
  } else {
    for (const engine::Volume& v : *volumes) {
      failures.Add(engine.RemoveVolume(scope, v.Name.value, /*force=*/true));
    }
  }
  return failures.Joined();
}

}  // namespace

rt::Error DockerExecutor::Cleanup(const rt::Scope& scope) {
  std::vector<std::string> containers, volumes;
  bool createFailed = false;
  {
    std::lock_guard lock(mu_);
    if (cleaned_) return {};
    cleaned_ = true;
    containers = containers_;
    volumes = volumes_;
    createFailed = create_failed_;
  }
  // None may write to the job log once Cleanup returned.
  stopFollowers();
  Failures failures;
  for (auto it = containers.rbegin(); it != containers.rend(); ++it) {
    failures.Add(cli_->RemoveContainer(scope, *it, {.Force = true, .RemoveVolumes = true}),
                 "remove container");
  }
  if (!network_id_.empty()) {
    failures.Add(cli_->RemoveNetwork(scope, network_id_), "remove network");
  }
  for (const std::string& volume : volumes) {
    failures.Add(cli_->RemoveVolume(scope, volume, /*force=*/true), "remove volume");
  }
  // Without the job's labels the filter would select every object of the Engine.
  if (createFailed && !job_.Labels.empty()) {
    failures.Add(removeLabelled(scope, *cli_, job_.Labels), "remove leftovers");
  }
  cli_->CloseIdleConnections();
  return failures.Joined();
}

rt::Error Sweep(const rt::Scope& scope, const config::Runner& runner, std::string_view system_id) {
  auto client = NewClient(*runner.Docker);
  if (!client) return client.error();
  return SweepEngine(scope, **client, system_id, runner.ShortToken());
}

rt::Error SweepEngine(const rt::Scope& scope, engine::Engine& engine, std::string_view system_id,
                      std::string_view short_token) {
  rt::Error err = removeLabelled(scope, engine, SweepLabels(system_id, short_token));
  engine.CloseIdleConnections();
  return err;
}

}  // namespace brelmoth::executor::docker
