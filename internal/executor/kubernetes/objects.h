// The objects a job's pod needs beside it, as pure builders: registry credentials as a pull
// secret's data, and the wait used while a namespace goes away. JobObjects (job_objects.h)
// creates and removes them.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "internal/rt/error.h"
#include "internal/rt/scope.h"

namespace brelmoth::executor::kubernetes {

// The ".dockerconfigjson" of a pull secret from the job's DOCKER_AUTH_CONFIG text: a bare map
// of registries is wrapped in "auths", entries with a user name and password but no "auth" gain
// one; keys sorted. Error "DOCKER_AUTH_CONFIG is not valid JSON" for anything but a JSON object.
rt::Result<std::string> dockerConfigJSON(std::string_view text);

// Checks `condition` now and then every `interval` until it reports done (success) or an
// error (that error); the scope's error when the scope ends first.
using Condition = std::function<rt::Result<bool>()>;
rt::Error waitFor(const rt::Scope& scope, std::chrono::milliseconds interval,
                  const Condition& condition);

}  // namespace brelmoth::executor::kubernetes
