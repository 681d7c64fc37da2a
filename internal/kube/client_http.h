// The Client (kube.h) that speaks to a Kubernetes API server over HTTPS.
//
// Requests go through one connection pool; each waits for the client's rate limiter first
// (RestConfig::QPS and Burst). Command execution upgrades a connection of its own to SPDY/3.1
// (exec_stream.h). The bearer token file, when set, is read again whenever its size or
// modification time changes.
#pragma once

#include <memory>

#include "internal/kube/kube.h"
#include "internal/kube/rest_config.h"
#include "internal/rt/error.h"

namespace brelmoth::kube {

// Fails when the settings are unusable: no host, an unreadable CA, certificate or key file, a
// certificate without its key. The texts name the file, never its content.
rt::Result<std::unique_ptr<Client>> NewClient(const RestConfig& config);

}  // namespace brelmoth::kube
