// JobObjects: the namespace objects of one job and their teardown. Under per_job these are the
// job's own namespace with its quota, limit range and service account; under every strategy
// the deny-by-default network policy, the pull secret made from the job's registry
// credentials, the services' environment secret and the runner's cache claim.
//
// Each create records the object's name when the API server made it or gave no answer (it may
// exist all the same), so Teardown removes exactly what this job may have made: the whole
// namespace when it is the job's own, else the pod and each recorded object by name. A create
// that got no answer is never retried.
//
// Threads: only the job's task calls it (Prepare creates, Cleanup tears down), so it has no
// lock. The context refers to what the executor owns and keeps for the whole job: its client,
// its section (with the job's overrides), the namespace, pod and service account names, the
// labels, the process logger and the job log's warning.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/kubernetes.h"
#include "internal/executor/kubernetes/names.h"
#include "internal/executor/kubernetes/pod.h"
#include "internal/kube/kube.h"
#include "internal/log/log.h"
#include "internal/rt/error.h"
#include "internal/rt/scope.h"

namespace brelmoth::executor::kubernetes {

// Creates `object` in `ns` in a scope of its own bounded by kCreateLimit, not in the job's:
// an API server may carry out a request whose caller left, and the teardown would never learn
// of the object. Nothing is sent once `scope` has ended.
inline constexpr std::chrono::seconds kCreateLimit{60};
template <kube::ObjectKind T>
rt::Result<T> CreateDetached(const rt::Scope& scope, kube::Client& client, std::string_view ns,
                             const T& object) {
  if (scope.Done()) return rt::Fail(scope.Err());
  return client.Create(rt::Scope::Background().WithTimeout(kCreateLimit), ns, object);
}

class JobObjects {
 public:
  struct Context {
    kube::Client& client;
    const config::Kubernetes& section;
    const std::string& ns;
    const std::string& pod_name;
    const std::string& service_account;
    const Labels& labels;
    const log::Logger& logger;
    std::function<void(std::string_view)> warn;  // a warning in the job log
  };
  explicit JobObjects(Context ctx);
  JobObjects(const JobObjects&) = delete;
  JobObjects& operator=(const JobObjects&) = delete;

  // Creates the job's own namespace (per_job) or checks that the shared one exists.
  rt::Error EnsureNamespace(const rt::Scope& scope);
  // The deny-by-default network policy, when the section enables it; one that exists already
  // is taken as this job's.
  rt::Error CreateNetworkPolicy(const rt::Scope& scope);
  // The pull secret from the job's DOCKER_AUTH_CONFIG; none when it is blank.
  rt::Error CreatePullSecret(const rt::Scope& scope, std::string_view docker_auth_config);
  // The secret holding the services' secret environment values; none when they have none.
  rt::Error CreateEnvSecret(const rt::Scope& scope, const std::vector<ServiceSpec>& services);
  // The runner's cache claim (cache mode "volume"); a claim that cannot be had, or one of that
  // name without the runner's labels, is warned about and the job goes on without it.
  void EnsureCacheClaim(const rt::Scope& scope, std::string_view short_token,
                        std::string_view system_id);
  // The own namespace's quota (sized by `pod`), limit range and service account.
  rt::Error Bound(const rt::Scope& scope, const kube::Pod& pod);
  // Makes the created pod the owner of the job's secrets, so that they go with it.
  void AdoptSecrets(const rt::Scope& scope, const kube::Pod& pod);
  // Removes what the creates recorded.
  rt::Error Teardown(const rt::Scope& scope);

  bool own_namespace() const { return own_namespace_; }
  const std::string& pull_secret() const { return pull_secret_; }
  const std::string& env_secret() const { return env_secret_; }
  const std::string& cache_claim() const { return cache_claim_; }

 private:
  const Context ctx_;
  bool own_namespace_ = false;
  std::string created_policy_;
  std::string pull_secret_;
  std::string env_secret_;
  std::string cache_claim_;
};

}  // namespace brelmoth::executor::kubernetes
