// The job's services: their containers, started in job order on the job's network under
// their aliases, and the following of their output into the job log.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/engine/mux.h"
#include "internal/executor/docker/docker_executor.h"
#include "internal/executor/docker/names.h"
#include "internal/executor/docker/service_log.h"
#include "internal/executor/errors.h"
#include "internal/executor/service_aliases.h"
#include "internal/rt/quote.h"

namespace brelmoth::executor::docker {
namespace {

constexpr std::string_view kImagePullFailure = "image_pull_failure";

template <class T>
std::optional<T> dockerOption(const api::Image& service,
                              std::optional<T> api::DockerOptions::*field) {
  if (!service.Docker) return std::nullopt;
  return (*service.Docker).*field;
}

}  // namespace

rt::Error DockerExecutor::startService(const rt::Scope& scope, size_t position,
                                       const api::Image& service) {
  auto policies = PullPolicies(*dc_, service.PullPolicy);
  if (!policies) return policies.error();
  auto platform = ParsePlatform(dockerOption(service, &api::DockerOptions::Platform));
  if (!platform) {
    return ConfigError(rt::Errorf("service {}: {}", service.Name, platform.error().Message()));
  }

  logLine(fmt::format("Starting service {} ...", service.Name));
  auto image = ensureImage(scope, service.Name, *policies, *platform);
  if (!image) {
    return WithReason(kImagePullFailure,
                      rt::Wrapf(image.error(), "service image {}", service.Name));
  }

  // Services see only what may be shown: no masked and no file variables of the job.
  std::vector<std::string> env = job_.Variables.Public().Environ();
  for (const api::KeyValue& kv : service.Variables) {
    auto value = vars::Expand(kv.Value, job_.Variables);
    if (!value) {
      return ConfigError(rt::Wrapf(value.error(), "service {}: variable {}", service.Name, kv.Key));
    }
    env.push_back(kv.Key + "=" + *value);
  }
  const std::optional<std::string> asked_user = dockerOption(service, &api::DockerOptions::User);
  ResolvedUser user = ResolveUser(*dc_, asked_user, "");
  if (!user.Allowed) {
    return ConfigError(rt::Errorf(
        "service {} asks to run as user {}, which this runner does not allow (docker.user {}, "
        "docker.allowed_users: {})",
        service.Name, rt::Quote(asked_user.value_or("")), rt::Quote(dc_->User),
        fmt::join(dc_->AllowedUsers, ", ")));
  }
  std::vector<std::string> aliases = ServiceAliases(service);

  engine::ContainerConfig config{
      .Tty = false, .OpenStdin = false, .Env = std::move(env), .Image = image->Id.value};
  if (!user.User.empty()) config.User = user.User;
  if (!service.Entrypoint.empty()) config.Entrypoint = service.Entrypoint;
  if (!service.Command.empty()) config.Cmd = service.Command;
  const auto labels_map = labels(kRoleService);
  config.Labels = engine::Labels(labels_map.begin(), labels_map.end());
  engine::NetworkingConfig networking{
      .EndpointsConfig =
          jsonrec::OrderedMap<engine::EndpointSettings>{{network_mode_, {.Aliases = aliases}}}};

  auto made = create(scope, [&](const rt::Scope& s) {
    return cli_->CreateContainer(s, config, hostConfig(true), networking, *platform,
                                 fmt::format("{}-service-{}", prefix_, position));
  });
  if (!made) return rt::Wrapf(made.error(), "create service {}", service.Name);
  const std::string id = made->Id.value;
  track(id);
  if (rt::Error err = cli_->StartContainer(scope, id)) {
    return rt::Wrapf(err, "start service {}", service.Name);
  }
  services_.push_back(
      {.id = id, .name = service.Name, .aliases = std::move(aliases), .image = std::move(*image)});
  if (job_.Variables.Bool("CI_DEBUG_SERVICES")) streamServiceLogs(services_.back());
  return {};
}

DockerExecutor::~DockerExecutor() { stopFollowers(); }

void DockerExecutor::stopFollowers() {
  {
    std::lock_guard lock(mu_);
    if (log_cancel_) log_cancel_();
  }
  followers_.Wait();
}

void DockerExecutor::streamServiceLogs(const Service& service) {
  rt::Scope follow = rt::Scope::Background().Child();
  {
    std::lock_guard lock(mu_);
    if (cleaned_) return;
    log_cancel_ = [previous = std::move(log_cancel_), follow] {
      if (previous) previous();
      follow.Cancel();
    };
  }
  const std::string prefix = fmt::format(
      "[service:{}] ", service.aliases.empty() ? service.name : service.aliases.front());
  followers_.Spawn([this, follow, id = service.id, prefix] {
    // A line per stream: a message on one can come inside an unfinished line of the other.
    PrefixWriter out(*job_.Log, prefix), err(*job_.Log, prefix);
    followLogs(follow, id, out, err);
    out.Flush();
    err.Flush();
  });
}

void DockerExecutor::followLogs(const rt::Scope& scope, const std::string& id, rt::Writer& out,
                                rt::Writer& err) {
  // Stamped, so that what a followed read missed can be read once more without repeats.
  StampedLog log(out, err);
  auto stream = cli_->ContainerLogs(scope, id, {.Follow = true, .Timestamps = true});
  if (!stream) return;
  if (engine::Demux(**stream, log) || scope.Done()) return;
  // The stream ended because the container stopped. The Engine may end it before the last
  // output of the container (an unfinished last line at its exit most of all); a read without
  // following gives it.
  log.Resume();
  stream = cli_->ContainerLogs(scope, id, {.Timestamps = true, .Since = log.Since()});
  if (stream) (void)engine::Demux(**stream, log);
}

}  // namespace brelmoth::executor::docker
