// The cluster side of a kubernetes runner: the client made from the runner's section, the
// access rights it asks the cluster about, the network-policy test and the start-up check.
//
// RESTConfig and NewClient keep no state. CheckNetworkPolicies keeps one answer per API server
// (process-wide, behind its own lock): the first call for a server does the work while later
// callers for that server wait for its answer; a call cut short by its scope leaves no answer
// behind, so the next caller tries again. Every function here may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/config/config.h"
#include "internal/config/kubernetes.h"
#include "internal/kube/kube.h"
#include "internal/kube/rest_config.h"
#include "internal/rt/error.h"
#include "internal/rt/scope.h"

namespace brelmoth::executor::kubernetes {

// The client's user agent.
inline constexpr std::string_view kUserAgent = "vorlank-runner";
// The name of the network policy of the dry run.
inline constexpr std::string_view kPreflightPolicyName = "vorlank-network-policy-preflight";

// The connection settings of a section: `host` (with `ca_file` and `bearer_token_file`), else
// `kubeconfig`, else the in-cluster service account; always 20 requests/s, bursts of 40 and
// kUserAgent.
rt::Result<kube::RestConfig> RESTConfig(const config::Kubernetes& section);

struct Cluster {
  std::unique_ptr<kube::Client> Client;
  kube::RestConfig Rest;
};
// RESTConfig, then the client on it; either error unchanged.
rt::Result<Cluster> NewClient(const config::Kubernetes& section);

// One right to ask the cluster about.
struct AccessCheck {
  std::string verb;
  std::string group;  // "" for the core group
  std::string resource;
  std::string subresource;
  bool clusterScope = false;
};
// "get pods/log", "create networkpolicies.networking.k8s.io".
std::string describeCheck(const AccessCheck& check);
// The rights every runner needs, plus those of the "per_job" strategy.
std::vector<AccessCheck> neededChecks(std::string_view strategy);
// The rights a runner should not hold, all asked for the whole cluster.
std::vector<AccessCheck> excessChecks();

struct Permissions {
  std::vector<std::string> Missing;  // descriptions of needed rights not granted
  std::vector<std::string> Excess;   // descriptions of excess rights granted
};
// Asks a self-subject access review per right, in the namespace `namespace` ("default" when
// empty) unless the right is cluster-wide. An error while asking about a needed right ends the
// check with that error and the lists as far as they got; errors of excess rights are passed
// over.
struct PermissionsResult {
  Permissions Found;
  rt::Error Err;
};
PermissionsResult CheckPermissions(const rt::Scope& scope, kube::Client& client,
                                   const config::Kubernetes& section);

// The deny-all network policy of a job (and of the dry run): policy types Ingress and Egress,
// name resolution allowed, and with ports the public internet on those TCP ports, plus each
// allowed CIDR on them.
kube::NetworkPolicy denyAllPolicy(std::string_view name, std::string_view ns,
                                  const kube::StringMap& labels,
                                  const kube::StringMap& pod_selector,
                                  const std::vector<std::string>& cidrs,
                                  const std::vector<int64_t>& ports);

// Whether network policies can be created, by a dry run in `ns` ("default" when empty); the
// error says why not. Answered once per API server (`server`: the REST configuration's Host).
struct PolicySupport {
  bool Supported = false;
  rt::Error Why;
};
PolicySupport CheckNetworkPolicies(const rt::Scope& scope, kube::Client& client,
                                   std::string_view server, std::string_view ns);
// Forgets every kept answer; for tests.
void ResetNetworkPolicyAnswers();

// The error carries an API status with code 404.
bool isNoMatch(const rt::Error& err);

// The start-up check of one runner: warnings in the order made, and the error that refuses
// the runner.
struct PreflightResult {
  std::vector<std::string> Warnings;
  rt::Error Err;
};
PreflightResult Preflight(const rt::Scope& scope, const config::Runner& runner);

}  // namespace brelmoth::executor::kubernetes
