// Construction, Prepare and the records shared by the job's containers.
#include <fmt/format.h>

#include <algorithm>

#include "internal/executor/docker/docker.h"
#include "internal/executor/docker/docker_executor.h"
#include "internal/executor/docker/names.h"
#include "internal/executor/errors.h"
#include "internal/rt/crypto.h"
#include "internal/rt/quote.h"

namespace brelmoth::executor::docker {
namespace {

constexpr std::string_view kImagePullFailure = "image_pull_failure";
constexpr std::string_view kHolderEntrypoint = "/brelmoth-runner-files-holder";

engine::Labels toLabels(const std::map<std::string, std::string>& map) {
  return engine::Labels(map.begin(), map.end());
}

}  // namespace

rt::Result<std::unique_ptr<engine::Engine>> NewClient(const config::Docker& section) {
  return engine::NewClient({.Host = section.Host, .TLSCertPath = section.TLSCertPath});
}

// Reports a missing section or an unusable client as a configuration error. The section has to be
// checked before NewClient gets the dereferenced value.
rt::Result<std::unique_ptr<Executor>> New(const config::Runner& runner, Job job) {
  if (!runner.Docker) {
    return rt::Fail(ConfigError(rt::Error("the docker executor needs a [runners.docker] section")));
  }
  auto client = NewClient(*runner.Docker);
  if (!client) return rt::Fail(ConfigError(rt::Wrap(client.error(), "docker client")));
  return NewWithEngine(runner, std::move(job), std::move(*client));
}

// The runner must have its Docker section, as New ensures: the executor dereferences it later
// without a check.
rt::Result<std::unique_ptr<Executor>> NewWithEngine(const config::Runner& runner, Job job,
                                                    std::shared_ptr<engine::Engine> engine) {
  // Four random bytes give the eight hexadecimal digits that keep the objects of two runs of the
  // same job ID apart.
  auto random = rt::RandomHex(4);
  if (!random) {
    return rt::Fail(WithReason(kSystemFailure, rt::Wrap(random.error(), "name the job's objects")));
  }
  // Built in a statement of its own, because job is moved from in the next one.
  std::string prefix = NamePrefix(job.ID, *random);
  return std::unique_ptr<Executor>(std::make_unique<DockerExecutor>(
      runner, std::move(job), std::move(engine), std::move(prefix)));
}

DockerExecutor::DockerExecutor(const config::Runner& runner, Job job,
                               std::shared_ptr<engine::Engine> engine, std::string prefix)
    : job_(std::move(job)),
      rc_(runner),
      dc_(runner.Docker),
      cli_(std::move(engine)),
      prefix_(std::move(prefix)) {}

// Each step fills members that later steps read, so the order matters: createHolder needs the
// image's ID and mounts_, and hostConfig needs mounts_ and network_mode_. A failed step returns at
// once and does not undo the earlier ones.
rt::Error DockerExecutor::Prepare(const rt::Scope& scope) {
  // Asked first, so that an unreachable daemon is reported as that and not as a failure to get the
  // image.
  if (auto ping = cli_->Ping(scope); !ping) {
    return WithReason(kSystemFailure, rt::Wrap(ping.error(), "the Docker daemon is not reachable"));
  }
  // A job that is not admitted ends here, before Prepare has pulled an image or created an object.
  auto admitted = Admit(*dc_, job_);
  if (!admitted) return admitted.error();
  image_ = admitted->Image;
  entrypoint_ = admitted->Entrypoint;
  platform_ = admitted->Platform;
  user_ = admitted->User;
  dns_ = admitted->DNS;

  logLine(fmt::format("Using Docker executor with image {} ...", image_));
  auto image = ensureImage(scope, image_, admitted->PullPolicies, platform_);
  // This reason sets image trouble apart from the system failure of the ping above.
  if (!image) return WithReason(kImagePullFailure, rt::Wrapf(image.error(), "image {}", image_));
  image_info_ = std::move(*image);
  logLine(fmt::format("Using docker image {} for {} ...", image_info_.Id.value, image_));

  if (rt::Error err = createNetwork(scope)) return err;
  if (rt::Error err = createVolumes(scope)) return err;
  if (rt::Error err = createHolder(scope)) return err;
  if (rt::Error err = prepareProjectDir(scope)) return rt::Wrap(err, "prepare the builds volume");
  for (size_t i = 0; i < job_.Services.size(); ++i) {
    if (rt::Error err = startService(scope, i, job_.Services[i])) return err;
  }
  waitForServices(scope);
  return {};
}

// Chooses the network for the job's containers. A configured mode is used as it is, and then no
// network is created and network_id_ is not set; otherwise the job gets a bridge network of its
// own.
rt::Error DockerExecutor::createNetwork(const rt::Scope& scope) {
  if (!dc_->NetworkMode.empty()) {
    network_mode_ = dc_->NetworkMode;
    return {};
  }
  engine::NetworkCreate network{.Name = prefix_ + "-network",
                                .Driver = std::string("bridge"),
                                .Labels = toLabels(labels(kRoleNetwork))};
  // Without a positive MTU the option is left out and the Engine's default applies. Driver options
  // are strings, so 1450 is sent as "1450".
  if (dc_->NetworkMTU > 0) {
    network.Options = jsonrec::OrderedMap<std::string>{
        {"com.docker.network.driver.mtu", std::to_string(dc_->NetworkMTU)}};
  }
  // The request runs under the scope that create hands in, hence s and not scope.
  auto id = create(scope, [&](const rt::Scope& s) { return cli_->CreateNetwork(s, network); });
  if (!id) return rt::Wrap(id.error(), "create the job network");
  network_id_ = *id;
  // Containers join the network by its name; the ID is kept separately in network_id_.
  network_mode_ = network.Name.value;
  return {};
}

// Fills mounts_ with the builds volume, the cache unless disabled, and then the configured volumes
// in their order. createHolder and hostConfig copy the list, so it must be complete before they
// run.
rt::Error DockerExecutor::createVolumes(const rt::Scope& scope) {
  auto mountVolume = [&](std::string_view short_name, const std::string& target) -> rt::Error {
    auto name = createVolume(scope, short_name);
    if (!name) return name.error();
    mounts_.push_back({.Type = std::string("volume"), .Source = *name, .Target = target});
    return {};
  };
  if (rt::Error err = mountVolume("builds", job_.BuildsDir)) return err;
  if (!dc_->DisableCache) {
    if (rt::Error err = mountVolume("cache", job_.CacheDir)) return err;
  }
  for (size_t i = 0; i < dc_->Volumes.size(); ++i) {
    auto volume = config::ParseVolume(dc_->Volumes[i]);
    if (!volume) {
      return ConfigError(
          rt::Wrapf(volume.error(), "docker.volumes {}", rt::Quote(dc_->Volumes[i])));
    }
    // An entry without a host path becomes a volume of the job, numbered by its place in the
    // configured list. Bind mounts count too: if the first entry is a bind mount, the second gives
    // "<prefix>-volume-1".
    if (volume->HostPath.empty()) {
      if (rt::Error err = mountVolume(fmt::format("volume-{}", i), volume->ContainerPath)) {
        return err;
      }
      continue;
    }
    engine::Mount bind{
        .Type = std::string("bind"), .Source = volume->HostPath, .Target = volume->ContainerPath};
    if (volume->ReadOnly()) bind.ReadOnly = true;
    mounts_.push_back(std::move(bind));
  }
  return {};
}

rt::Result<std::string> DockerExecutor::createVolume(const rt::Scope& scope,
                                                     std::string_view short_name) {
  engine::VolumeCreate volume{.Name = fmt::format("{}-{}", prefix_, short_name),
                              .Labels = toLabels(labels(kRoleVolume))};
  // A failed request is left to Cleanup's search by labels, as for every create request.
  auto made = create(scope, [&](const rt::Scope& s) { return cli_->CreateVolume(s, volume); });
  if (!made) return rt::Fail(rt::Wrapf(made.error(), "create volume {}", short_name));
  // The name is recorded once the Engine has confirmed the volume. The same mutex guards the
  // container list in track and untrack.
  std::lock_guard lock(mu_);
  volumes_.push_back(volume.Name.value);
  return volume.Name.value;
}

// Creates a container that has the job's mounts but no network, and keeps its ID in helper_id_. It
// is created here, not started.
rt::Error DockerExecutor::createHolder(const rt::Scope& scope) {
  // The image is given by ID rather than by reference, so a tag that has moved since ensureImage
  // cannot bring in another image.
  engine::ContainerConfig config{
      .Image = image_info_.Id.value,
      .Entrypoint = std::vector<std::string>{std::string(kHolderEntrypoint)},
      .NetworkDisabled = true,
      .Labels = toLabels(labels(kRoleFiles)),
  };
  // Left unset when empty, so that the user named in the image applies.
  if (!user_.empty()) config.User = user_;
  engine::HostConfig host{.NetworkMode = std::string("none"), .Mounts = mounts_};
  auto made = create(scope, [&](const rt::Scope& s) {
    return cli_->CreateContainer(s, config, host, {}, platform_, prefix_ + "-files");
  });
  if (!made) return rt::Wrap(made.error(), "create the file transfer container");
  helper_id_ = made->Id.value;
  track(helper_id_);
  return {};
}

// Builds the host settings for a service or a job container. Both get the same mounts, network,
// privileges and capabilities; they differ in the limits. A service has its own memory and CPU
// values, while swap, reservation and the CPU set apply to job containers.
engine::HostConfig DockerExecutor::hostConfig(bool for_service) const {
  const config::Docker& dc = *dc_;
  engine::HostConfig host;
  // Zero means no limit was configured and leaves the field unset. Negative values do pass, such
  // as a MemorySwap of -1, which Docker reads as unlimited swap.
  auto limit = [](jsonrec::Slot<int64_t>& slot, int64_t value) {
    if (value != 0) slot = value;
  };
  if (for_service) {
    limit(host.Memory, dc.ServiceMemoryBytes);
    limit(host.NanoCpus, dc.ServiceNanoCPUs);
  } else {
    limit(host.Memory, dc.MemoryBytes);
    limit(host.MemorySwap, dc.MemorySwapBytes);
    limit(host.MemoryReservation, dc.MemoryReservationBytes);
    limit(host.NanoCpus, dc.NanoCPUs);
    if (!dc.CPUSetCPUs.empty()) host.CpusetCpus = dc.CPUSetCPUs;
  }
  // Stricter than limit: a negative value is left out here as well.
  if (dc.PidsLimit > 0) host.PidsLimit = dc.PidsLimit;
  host.Mounts = mounts_;
  host.NetworkMode = network_mode_;
  host.Privileged = dc.Privileged;
  auto list = [](jsonrec::Slot<std::vector<std::string>>& slot,
                 const std::vector<std::string>& value) {
    if (!value.empty()) slot = value;
  };
  list(host.CapAdd, dc.CapAdd);
  list(host.CapDrop, dc.CapDrop);
  list(host.SecurityOpt, dc.SecurityOpt);
  // Taken from what Admit returned, unlike the neighbouring lists, which come straight from the
  // configuration.
  list(host.Dns, dns_);
  list(host.DnsSearch, dc.DNSSearch);
  list(host.ExtraHosts, dc.ExtraHosts);
  limit(host.ShmSize, dc.ShmSize);
  return host;
}

// Needs the lock because readiness probes run in parallel tasks and each tracks its own container.
void DockerExecutor::track(const std::string& id) {
  std::lock_guard lock(mu_);
  containers_.push_back(id);
}

// An ID that is not in the list is ignored, so a second call for the same container does nothing.
void DockerExecutor::untrack(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = std::find(containers_.begin(), containers_.end(), id);
  if (it != containers_.end()) containers_.erase(it);
}

std::map<std::string, std::string> DockerExecutor::labels(std::string_view role) const {
  return RoleLabels(job_.Labels, role);
}

void DockerExecutor::logLine(std::string_view text) const {
  (void)job_.Log->Write(fmt::format("{}\n", text));
}

void DockerExecutor::logWarning(std::string_view text) const {
  (void)job_.Log->Write(fmt::format("\x1b[0;33mWARNING: {}\x1b[0;m\n", text));
}

}  // namespace brelmoth::executor::docker
