/*
 * Connects a kubernetes runner to its cluster and decides at start-up whether the runner may work
 * there. Preflight drives the rest: it builds the client from the section, proves that the API
 * server answers, and then has checkRights and checkPolicies add warnings or an error to one
 * result, stopping at the first error. Rights are learned by asking the server about each one, and
 * network-policy support by a dry-run creation. The answers to that dry run are the only state
 * kept between calls, in a process-wide map behind a mutex, so several runners on one server share
 * a single attempt.
 */
#include "internal/executor/kubernetes/cluster.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include "internal/kube/client_http.h"

namespace brelmoth::executor::kubernetes {

namespace {

// The network-policy answers of this process, one per API server. A server's entry is either
// being worked out by one caller (`busy`) or done; an entry whose work was cut short by its
// caller's scope is removed again, so the next caller starts afresh.
class PolicyAnswers {
 public:
  // A function-local static is built on first use, and C++ guarantees that concurrent first calls
  // build it once.
  static PolicyAnswers& Instance() {
    static PolicyAnswers answers;
    return answers;
  }

  // Returns the kept answer for `server`, or runs `work` to get it. The first caller marks the
  // entry busy and leaves the locked block to do the work; others sleep until the entry is done,
  // has been removed, or their own scope ends. If it was removed, one of the sleepers finds no
  // entry and takes over the work.
  PolicySupport Get(const rt::Scope& scope, const std::string& server,
                    const std::function<PolicySupport()>& work) {
    {
      // Wakes this caller when its scope ends. The callback takes mu_ so that its notification
      // cannot slip in between the Done check and the wait below, which would leave the caller
      // asleep. The registration is declared before the lock, so it is made without holding mu_
      // and is destroyed after mu_ has been released.
      auto wake = scope.OnDone([this] {
        std::lock_guard lock(mu_);
        cv_.notify_all();
      });
      std::unique_lock lock(mu_);
      // Looks the entry up afresh after each wake-up: it may have been erased meanwhile, and a
      // notification may concern another server or another caller's scope.
      for (;;) {
        auto it = entries_.find(server);
        if (it == entries_.end()) {
          entries_[server].busy = true;  // this caller does the work
          break;
        }
        // Tested before the scope, so a caller whose scope has ended still gets an answer that is
        // already there.
        if (!it->second.busy) return it->second.answer;
        // Only this waiter gives up. The entry stays busy, because the caller that claimed it is
        // still working.
        if (scope.Done()) return {false, scope.Err()};
        cv_.wait(lock);
      }
    }
    // Runs without the lock, since it talks to the cluster; callers for other servers are not held
    // up.
    PolicySupport answer = work();
    std::lock_guard lock(mu_);
    // Both conditions matter: a success stands even if the scope ended just afterwards, while a
    // failure under an ended scope may merely be the cancellation. A failure under a live scope is
    // kept.
    if (scope.Done() && !answer.Supported) {
      entries_.erase(server);  // cut short: not an answer about the cluster
    } else {
      entries_[server] = Entry{false, answer};
    }
    // Waiters for all servers share one condition variable, so all must be woken to reach the
    // right ones.
    cv_.notify_all();
    return answer;
  }

  // Busy entries stay. Removing one would let a second caller start the same work while the first
  // is still running. The caller that holds it settles the entry when its work ends.
  void Reset() {
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      it = it->second.busy ? std::next(it) : entries_.erase(it);
    }
  }

 private:
  struct Entry {
    bool busy = false;
    // Meaningful once busy is false; until then it is a default value.
    PolicySupport answer;
  };
  std::mutex mu_;  // leaf lock; never held across the dry run
  std::condition_variable cv_;
  std::map<std::string, Entry> entries_;  // guarded by mu_
};

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

// Asks the cluster whether this client holds one right. An error means the question got no answer,
// which callers must keep apart from a plain false.
rt::Result<bool> allowed(const rt::Scope& scope, kube::Client& client, const AccessCheck& check,
                         std::string_view ns) {
  kube::ResourceAttributes attrs{
      .Verb = check.verb, .Group = check.group, .Resource = check.resource};
  if (!check.subresource.empty()) attrs.Subresource = check.subresource;
  // Without a namespace the review asks about the whole cluster, so an empty `ns` widens the
  // question just as clusterScope does.
  if (!check.clusterScope && !ns.empty()) attrs.Namespace = std::string(ns);
  kube::SelfSubjectAccessReview review;
  review.Spec = kube::SelfSubjectAccessReviewSpec{.ResourceAttributes = std::move(attrs)};
  auto answer = client.CreateSelfSubjectAccessReview(scope, review);
  if (!answer) return rt::Fail(answer.error());
  // A reply that leaves out the field counts as not allowed.
  return answer->Status.value.Allowed.or_else(false);
}

}  // namespace

rt::Result<kube::RestConfig> RESTConfig(const config::Kubernetes& section) {
  kube::RestConfig cfg;
  // The first source that is set wins: a section with both a host and a kubeconfig uses the host
  // and does not read the kubeconfig.
  if (!section.Host.empty()) {
    cfg.Host = section.Host;
    cfg.CAFile = section.CAFile;
    cfg.BearerTokenFile = section.BearerTokenFile;
  } else if (!section.KubeConfig.empty()) {
    auto loaded = kube::LoadKubeconfig(section.KubeConfig);
    if (!loaded) {
      return rt::Fail(rt::Wrapf(loaded.error(), "kubernetes.kubeconfig {}", section.KubeConfig));
    }
    cfg = std::move(*loaded);
  } else {
    auto in_cluster = kube::InClusterConfig();
    if (!in_cluster) {
      const rt::Error& cause = in_cluster.error();
      // Explains what to configure and keeps the original error as the cause.
      return rt::Fail(rt::Error::WithCause(
          fmt::format("no in-cluster configuration ({}): set kubernetes.kubeconfig or "
                      "kubernetes.host when the runner runs outside the cluster",
                      cause.Message()),
          cause));
    }
    cfg = std::move(*in_cluster);
  }
  // Set after the branches, so these values replace whatever the loaded configuration brought
  // along.
  cfg.QPS = 20;
  cfg.Burst = 40;
  cfg.UserAgent = std::string(kUserAgent);
  return cfg;
}

rt::Result<Cluster> NewClient(const config::Kubernetes& section) {
  auto rest = RESTConfig(section);
  if (!rest) return rt::Fail(rest.error());
  auto client = kube::NewClient(*rest);
  if (!client) return rt::Fail(client.error());
  // The settings are returned beside the client because Preflight needs the host as the key of the
  // policy answers. They are moved only after the client has been made from them.
  return Cluster{std::move(*client), std::move(*rest)};
}

// The scope is not part of the text: a right asked for cluster-wide reads the same as one asked
// for in a namespace.
std::string describeCheck(const AccessCheck& check) {
  std::string out = check.verb + " " + check.resource;
  if (!check.group.empty()) out += "." + check.group;
  if (!check.subresource.empty()) out += "/" + check.subresource;
  return out;
}

// Eight rights for every strategy, and fourteen for "per_job". The initialisers follow the field
// order verb, group, resource, subresource, clusterScope. Under other strategies the right to
// create network policies is not asked for here, so lacking it first shows in the dry run.
std::vector<AccessCheck> neededChecks(std::string_view strategy) {
  std::vector<AccessCheck> checks = {
      {"create", "", "pods", ""},    {"get", "", "pods", ""},        {"delete", "", "pods", ""},
      {"get", "", "pods", "log"},    {"create", "", "pods", "exec"}, {"list", "", "events", ""},
      {"create", "", "secrets", ""}, {"delete", "", "secrets", ""},
  };
  if (strategy == "per_job") {
    // Namespaces are objects of the cluster itself, hence the flag on the first two; the others
    // live inside a namespace.
    checks.insert(checks.end(), {
                                    {"create", "", "namespaces", "", true},
                                    {"delete", "", "namespaces", "", true},
                                    {"create", "", "resourcequotas", ""},
                                    {"create", "", "limitranges", ""},
                                    {"create", "", "serviceaccounts", ""},
                                    {"create", "networking.k8s.io", "networkpolicies", ""},
                                });
  }
  return checks;
}

// The flag is what makes these excessive: reading secrets in one namespace is not reported,
// reading them in all namespaces is.
std::vector<AccessCheck> excessChecks() {
  return {
      {"delete", "", "nodes", "", true},
      {"create", "rbac.authorization.k8s.io", "clusterrolebindings", "", true},
      {"get", "", "secrets", "", true},
      {"create", "", "pods", "portforward", true},
  };
}

PermissionsResult CheckPermissions(const rt::Scope& scope, kube::Client& client,
                                   const config::Kubernetes& section) {
  PermissionsResult result;
  const std::string ns = section.Namespace.empty() ? "default" : section.Namespace;
  for (const AccessCheck& check : neededChecks(section.Strategy())) {
    auto ok = allowed(scope, client, check, ns);
    if (!ok) {
      // What is in Found at this point is incomplete, so callers must look at Err first.
      result.Err = ok.error();
      return result;
    }
    if (!*ok) result.Found.Missing.push_back(describeCheck(check));
  }
  for (const AccessCheck& check : excessChecks()) {
    auto ok = allowed(scope, client, check, "");
    // Excess rights only lead to a warning, so a failed question is skipped and the next one is
    // asked.
    if (ok && *ok) result.Found.Excess.push_back(describeCheck(check));
  }
  return result;
}

bool isNoMatch(const rt::Error& err) { return kube::StatusCodeOf(err) == 404; }

PolicySupport CheckNetworkPolicies(const rt::Scope& scope, kube::Client& client,
                                   std::string_view server, std::string_view ns) {
  const std::string in = ns.empty() ? "default" : std::string(ns);
  // The work captures by reference, which holds because Get runs it on this thread before
  // returning. The key is the server alone, so the namespace counts only for the call that does
  // the work.
  return PolicyAnswers::Instance().Get(scope, std::string(server), [&]() -> PolicySupport {
    kube::StringMap labels{{fmt::format("{}/preflight", config::kKubernetesLabelDomain), "true"}};
    kube::NetworkPolicy policy = denyAllPolicy(kPreflightPolicyName, in, labels, {}, {}, {});
    // A dry run passes through the API server's checks without storing the policy, so there is
    // nothing to delete afterwards.
    auto created = client.Create(scope, in, policy, {.DryRun = true});
    if (created) return {true, {}};
    rt::Error why = created.error();
    // Replaces a bare "not found" with a text that names the cause. Other errors, such as a
    // refused right, keep their own wording.
    if (kube::IsNotFound(why) || isNoMatch(why)) {
      why = rt::Error("this cluster does not serve networking.k8s.io/v1 NetworkPolicy");
    }
    return {false, why};
  });
}

void ResetNetworkPolicyAnswers() { PolicyAnswers::Instance().Reset(); }

namespace {

// The runner's rights in the cluster into `out`: an error for a right it needs and lacks; a
// warning for rights beyond those, or when the cluster did not answer.
void checkRights(const rt::Scope& scope, kube::Client& client, const config::Kubernetes& section,
                 std::string_view version, PreflightResult& out) {
  PermissionsResult perms = CheckPermissions(scope, client, section);
  // An unanswered check does not refuse the runner; Preflight goes on to the network policies.
  if (perms.Err) {
    out.Warnings.push_back(fmt::format(
        "the cluster did not answer the permission check ({}): the first job will show what is "
        "missing",
        perms.Err.Message()));
    return;
  }
  if (!perms.Found.Missing.empty()) {
    out.Err = rt::Errorf(
        "this runner may not {} in the cluster (Kubernetes {}): apply the role of "
        "services/runner/README.md",
        joined(perms.Found.Missing), version);
    return;
  }
  if (!perms.Found.Excess.empty()) {
    out.Warnings.push_back(fmt::format(
        "this runner holds rights it never uses ({}): a job cannot reach the runner's token, but "
        "any bug that let it would then hand over the cluster",
        joined(perms.Found.Excess)));
  }
}

// Whether the cluster can make the network policies the section enables, into `out`.
void checkPolicies(const rt::Scope& scope, kube::Client& client, const config::Kubernetes& section,
                   std::string_view host, PreflightResult& out) {
  // A section without network-policy settings is treated like one with default settings, not as
  // switched off.
  config::KubernetesNetworkPolicy policy =
      section.NetworkPolicy.value_or(config::KubernetesNetworkPolicy{});
  if (!policy.EnabledValue()) return;
  const std::string strategy = section.Strategy();
  // Under "per_job" the empty namespace becomes "default" in CheckNetworkPolicies; other
  // strategies try the configured one.
  PolicySupport support =
      CheckNetworkPolicies(scope, client, host, strategy == "per_job" ? "" : section.Namespace);
  if (support.Supported) {
    out.Warnings.push_back(
        "network policies are created for every job; make sure this cluster's network plugin "
        "enforces them (the API cannot tell whether a controller does)");
  } else if (policy.RequiredValue(strategy)) {
    out.Err = rt::Error::WithCause(
        fmt::format("network policies are required but cannot be created ({}): install a network "
                    "plugin that implements them, or set kubernetes.network_policy.required = "
                    "false to run without that containment",
                    support.Why.Message()),
        support.Why);
  } else {
    out.Warnings.push_back(
        fmt::format("network policies cannot be created ({}): job pods are not contained by one",
                    support.Why.Message()));
  }
}

}  // namespace

// The order runs from basic to specific, so the error names the real obstacle: an unreachable
// server is reported as such and not as a missing right. Warnings gathered before an error stay in
// the result.
PreflightResult Preflight(const rt::Scope& scope, const config::Runner& runner) {
  PreflightResult out;
  // A runner without a kubernetes section passes with no warnings and no error.
  if (!runner.Kubernetes) return out;
  const config::Kubernetes& section = *runner.Kubernetes;
  auto cluster = NewClient(section);
  if (!cluster) {
    out.Err = cluster.error();
    return out;
  }
  kube::Client& client = *cluster->Client;
  auto version = client.ServerVersion(scope);
  if (!version) {
    out.Err = rt::Wrap(version.error(), "the Kubernetes API server is not reachable");
    return out;
  }
  if (section.Strategy() == "shared") {
    // The namespace argument is empty because a namespace does not itself live in one.
    if (auto ns = client.Get<kube::Namespace>(scope, "", section.Namespace); !ns) {
      out.Err = rt::Wrapf(ns.error(), "namespace {}", section.Namespace);
      return out;
    }
  }
  checkRights(scope, client, section, version->GitVersion.or_else(""), out);
  // Without the needed rights the dry run is not attempted.
  if (out.Err) return out;
  checkPolicies(scope, client, section, cluster->Rest.Host, out);
  return out;
}

}  // namespace brelmoth::executor::kubernetes
