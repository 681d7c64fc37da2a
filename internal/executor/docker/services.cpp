// The job's services: where Prepare starts them and waits for them.
#include <fmt/format.h>

#include "internal/executor/docker/docker_executor.h"
#include "internal/rt/quote.h"

namespace brelmoth::executor::docker {

// Service containers are not part of this build yet: a job that names services is refused
// before anything of them is created, rather than run without what its steps rely on.
rt::Error DockerExecutor::startService(const rt::Scope&, size_t, const api::Image& service) {
  return ConfigError(rt::Errorf("service {}: services are not supported by this runner yet",
                                rt::Quote(service.Name)));
}

void DockerExecutor::waitForServices(const rt::Scope&) {}

}  // namespace brelmoth::executor::docker
