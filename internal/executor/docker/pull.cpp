// Making an image available: pull policies in order, registry credentials from the job.
#include <fmt/format.h>

#include "internal/executor/docker/auth.h"
#include "internal/executor/docker/docker_executor.h"
#include "internal/rt/quote.h"

namespace brelmoth::executor::docker {

// Tries the policies in order until one yields the image's details, keeping the latest failure in
// last. With "never" then "if-not-present" and no local image, the first records an error and the
// second pulls. Any other policy name skips the local look and pulls at once.
rt::Result<engine::ImageInspect> DockerExecutor::ensureImage(
    const rt::Scope& scope, const std::string& ref, const std::vector<std::string>& policies,
    const std::optional<Platform>& platform) {
  rt::Error last;
  for (const std::string& policy : policies) {
    if (policy == "never" || policy == "if-not-present") {
      auto local = cli_->InspectImage(scope, ref, platform);
      if (local) {
        logLine(fmt::format("Using locally found image {}", ref));
        return local;
      }
      // A pull follows just a definite "not found"; any other inspect error moves on to the next
      // policy.
      if (!engine::IsNotFound(local.error())) {
        last = local.error();
        continue;
      }
      if (policy == "never") {
        last = rt::Error("the image is not present locally and the pull policy is never");
        continue;
      }
    }
    logLine(fmt::format("Pulling docker image {} ...", ref));
    if (rt::Error err = pull(scope, ref, platform)) {
      // Once the scope is over, further policies would fail too, so the loop ends without a
      // warning.
      if (scope.Done()) return rt::Fail(err);
      logWarning(fmt::format("Failed to pull image {} with policy {}: {}", ref, rt::Quote(policy),
                             err.Message()));
      last = err;
      continue;
    }
    // The pull itself returns no details, so the image is inspected again.
    auto pulled = cli_->InspectImage(scope, ref, platform);
    if (pulled) return pulled;
    last = pulled.error();
  }
  // last is empty here when the policy list was empty.
  return rt::Fail(last ? last : rt::Error("no pull policy succeeded"));
}

rt::Error DockerExecutor::pull(const rt::Scope& scope, const std::string& ref,
                               const std::optional<Platform>& platform) {
  std::string auth;
  auto credentials = RegistryAuth(job_.DockerAuthConfig, ref);
  if (!credentials) {
    // Unusable credentials give a warning, and the pull goes on with an empty auth, which can be
    // enough for a public image.
    logWarning(fmt::format("DOCKER_AUTH_CONFIG: {}", credentials.error().Message()));
  } else if (*credentials) {
    auth = engine::EncodeAuthConfig(**credentials);
  }
  return cli_->PullImage(scope, ref, platform, auth);
}

}  // namespace brelmoth::executor::docker
