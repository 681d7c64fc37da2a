// JobObjects: the namespace objects of one job and their teardown. Under per_job these are the
// job's own namespace with its quota, limit range and service account; under every strategy
// the deny-by-default network policy, the pull secret made from the job's registry
// credentials, the services' environment secret and the runner's cache claim.
//
// Each create records the object's name when the API server made it or gave no answer (it may
// exist all the same), so Teardown removes exactly what this job may have made: the whole
// namespace when it is the job's own, else the pod and each recorded object by name. A create
// that got no answer is never retried. The server may still carry such a create out after the
// runner stopped waiting, up to the time limit the request gave it; Teardown deletes only once
// that limit has passed for every create without an answer, so that "not found" then means
// nothing is there.
//
// Threads: only the job's task calls it (Prepare creates, Cleanup tears down), so it has no
// lock. The context refers to what the executor owns and keeps for the whole job: its client,
// its section (with the job's overrides), the namespace, pod and service account names, the
// labels, the process logger and the job log's warning.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/kubernetes.h"
#include "internal/executor/kubernetes/names.h"
#include "internal/executor/kubernetes/pod.h"
#include "internal/kube/kube.h"
#include "internal/log/log.h"
#include "internal/rt/duration.h"
#include "internal/rt/error.h"
#include "internal/rt/scope.h"

namespace brelmoth::executor::kubernetes {

// How long a create may take. The request asks the API server to give it up after `server`;
// the runner waits for the answer up to `client`, which is later, so that the server has
// surely ended a create that the runner stopped waiting for (a write under way at the
// server's limit included).
inline constexpr std::chrono::seconds kCreateLimit{60};
struct CreateLimits {
  rt::Duration server = std::chrono::seconds(55);
  rt::Duration client = kCreateLimit;
};

// Creates `object` in `ns` in a scope of its own bounded by `limits`, not in the job's: an API
// server may carry out a request whose caller left, and the teardown would never learn of the
// object. Nothing is sent once `scope` has ended.
template <kube::ObjectKind T>
rt::Result<T> CreateDetached(const rt::Scope& scope, kube::Client& client, std::string_view ns,
                             const T& object, const CreateLimits& limits = {}) {
  if (scope.Done()) return rt::Fail(scope.Err());
  return client.Create(rt::Scope::Background().WithTimeout(limits.client), ns, object,
                       kube::WriteOptions{.Timeout = limits.server});
}

// Whether the object of a create that failed with `err` may exist all the same: the create got
// no answer (a broken connection, the runner's time limit), or the server answered that its own
// time limit passed, which does not say that the write did not happen.
bool MayHaveBeenCreated(const rt::Error& err);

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
    CreateLimits limits = {};                    // of every create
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
  // Removes what the creates recorded. When a create got no answer, first waits until its time
  // limit has passed (at most CreateLimits::client after it was sent, or until `scope` ends).
  rt::Error Teardown(const rt::Scope& scope);

  // CreateDetached with the context's limits; a create that may have made its object without
  // saying so (MayHaveBeenCreated) is waited for by Teardown. The executor creates its pod
  // with it.
  template <kube::ObjectKind T>
  rt::Result<T> Create(const rt::Scope& scope, std::string_view ns, const T& object) {
    if (scope.Done()) return rt::Fail(scope.Err());  // not sent: nothing to wait for
    const rt::TimePoint sent = rt::Clock::now();
    auto created = CreateDetached(rt::Scope::Background(), ctx_.client, ns, object, ctx_.limits);
    if (!created && MayHaveBeenCreated(created.error())) {
      settled_at_ = std::max(settled_at_, sent + ctx_.limits.client);
    }
    return created;
  }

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
  // When every create that may have made its object without saying so has surely ended.
  rt::TimePoint settled_at_{};
};

}  // namespace brelmoth::executor::kubernetes
