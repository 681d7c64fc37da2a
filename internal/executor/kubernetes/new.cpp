/*
 * Turns a runner's configuration into a Kubernetes executor: it refuses a missing section, builds
 * the cluster client, and passes the executor that client with a callback that checks network
 * policies.
 */
#include "internal/executor/kubernetes/admission.h"
#include "internal/executor/kubernetes/kubernetes.h"
#include "internal/executor/kubernetes/kubernetes_executor.h"

namespace brelmoth::executor::kubernetes {

rt::Result<std::unique_ptr<executor::Executor>> New(const config::Runner& runner, const Job& job) {
  if (!runner.Kubernetes) {
    return rt::Fail(configError("the kubernetes executor needs a [runners.kubernetes] section"));
  }
  auto cluster = NewClient(*runner.Kubernetes);
  if (!cluster) return rt::Fail(WithReason("runner_configuration_error", cluster.error()));
  // Copied here and again into the callback, which is called after this function and its `cluster`
  // are gone.
  const std::string server = cluster->Rest.Host;
  ClusterAccess access{
      .Client = std::move(cluster->Client),
      .CheckPolicies =
          [server](const rt::Scope& scope, kube::Client& client, std::string_view ns) {
            return CheckNetworkPolicies(scope, client, server, ns);
          },
  };
  return std::unique_ptr<executor::Executor>(
      std::make_unique<Executor>(runner, job, std::move(access)));
}

}  // namespace brelmoth::executor::kubernetes
