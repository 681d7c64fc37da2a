/*
 * Builds the runner description sent to the coordinator: Info wraps the build and platform strings
 * around the flags from Features, and the executor's name decides which container flags are set.
 */
#include "internal/job/job.h"
#include "internal/rt/platform.h"

namespace brelmoth::job {

api::Features Features(std::string_view executor) {
  // The match is exact, so "Docker" or an empty name counts as no container executor; "kubernetes"
  // gets the container flags but not DockerPlatform.
  const bool container = executor == "docker" || executor == "kubernetes";
  return api::Features{
      .Variables = true,
      .Image = container,
      .Services = container,
      .Artifacts = true,
      .ArtifactsExclude = true,
      .Cache = true,
      .FallbackCacheKeys = true,
      .MultiBuildSteps = true,
      .ReturnExitCode = true,
      .TraceChecksum = true,
      .TraceSize = true,
      .Cancelable = true,
      .CancelGracefully = true,
      .ServiceVariables = container,
      .ImagePullPolicy = container,
      .DockerPlatform = executor == "docker",
      .ReleaseStep = true,
      .Masking = true,
  };
}

api::Info Info(std::string_view name, std::string_view version, std::string_view revision,
               std::string_view executor, std::string_view shell) {
  // An empty version is reported as "dev", while an empty revision stays empty.
  return api::Info{
      .Name = std::string(name),
      .Version = version.empty() ? "dev" : std::string(version),
      .Revision = std::string(revision),
      .Platform = std::string(rt::kOS),
      .Architecture = std::string(rt::kArch),
      .Executor = std::string(executor),
      .Shell = std::string(shell),
      .Features = Features(executor),
  };
}

}  // namespace brelmoth::job
