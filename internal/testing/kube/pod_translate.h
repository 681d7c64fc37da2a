// How the test bed turns a pod's containers into Docker Engine containers. Internal to the
// test bed; pure functions, tested on their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/engine/engine_records.h"
#include "internal/rt/error.h"
#include "internal/testing/kube/object_store.h"

namespace brelmoth::testing::kube {

// A resource quantity ("512Mi", "1G", "100m", "2") in its base unit, rounded up; "100m" of a
// CPU is 0.1. Fails on text that is no quantity.
rt::Result<double> ParseQuantity(std::string_view text);

struct ContainerPlan {
  engine::ContainerConfig config;
  engine::HostConfig host;
  // Set when the kubelet would refuse the container before creating it
  // (CreateContainerConfigError), with its message.
  std::optional<std::string> config_error;
};

// The Engine container for `container` of `pod`: image, command, arguments, environment,
// working directory, user and groups, security context, limits, and mounts of the pod's
// volumes (`volume_source` maps a volume name to its Engine volume; an unknown one is a
// config error). The container joins the network namespace of `sandbox_id`. An environment
// value taken from a secret's key is read through `secret` (the pod's namespace's secret of
// that name, nullopt when there is none); a missing secret or key is a config error unless
// the reference is optional.
using SecretLookup = std::function<std::optional<Json>(const std::string&)>;
ContainerPlan PlanContainer(
    const Json& pod, const Json& container, std::string_view sandbox_id,
    const std::function<std::optional<std::string>(const std::string&)>& volume_source,
    const SecretLookup& secret = {});

// The X-Registry-Auth value for pulling `image` with the credentials of the pod's image pull
// secrets (each a kubernetes.io/dockerconfigjson secret from `secrets`); empty when none match.
std::string RegistryAuthFor(std::string_view image, const std::vector<Json>& secrets);

}  // namespace brelmoth::testing::kube
