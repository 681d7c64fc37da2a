// Prepare: the job's admission, then its objects and its pod.
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "internal/executor/errors.h"
#include "internal/executor/kubernetes/admission.h"
#include "internal/executor/kubernetes/kubernetes_executor.h"
#include "internal/executor/kubernetes/scripts.h"
#include "internal/executor/kubernetes/variables.h"
#include "internal/executor/service_aliases.h"
#include "internal/rt/quote.h"

namespace brelmoth::executor::kubernetes {
namespace {

std::string joined(const std::vector<std::string>& items) {
  return fmt::format("{}", fmt::join(items, ", "));
}

// Gives no value both when the image has no docker options and when those options name no user, so
// resolveUser sees the two cases alike.
std::optional<std::string> dockerUser(const api::Image& image) {
  return image.Docker ? image.Docker->User : std::nullopt;
}

// A service's environment: the job's public variables, then the service's own (expanded with
// the job's variables), one entry per key at its first place. Secret values (by the build
// container's rule) are marked for the job's environment secret.
rt::Result<std::vector<EnvVar>> serviceEnv(const vars::List& job_vars, const api::Image& service,
                                           std::span<const std::string> secrets,
                                           std::string_view container) {
  // Starts from the public variables only; the service's own are added after them, so they come
  // later in the list that serviceEnvVars reduces to one entry per key.
  vars::List list = job_vars.Public();
  for (const api::KeyValue& kv : service.Variables) {
    // Expansion reads all of the job's variables, not just the public ones copied above, so an
    // expanded value can contain a secret. That is why the secrets are handed to serviceEnvVars
    // along with the list. One value that fails to expand fails the whole environment.
    auto value = vars::Expand(kv.Value, job_vars);
    if (!value) {
      return rt::Fail(configError(fmt::format("the service {} variable {}: {}", service.Name,
                                              kv.Key, value.error().Message())));
    }
    list.Add(vars::Variable{.Key = kv.Key, .Value = std::move(*value), .Public = true});
  }
  return serviceEnvVars(list, secrets, container);
}

}  // namespace

// Joins the job's declared secrets with the values of its masked variables. Service environments
// and the build environment are both split by this one list, so a value counts as secret in both
// or in neither.
std::vector<std::string> Executor::secretValues() const {
  std::vector<std::string> secrets = job_.Secrets;
  for (std::string& value : job_.Variables.MaskedValues()) secrets.push_back(std::move(value));
  return secrets;
}

void Executor::warnLeftOut(std::string_view key, std::string_view where_and_why) {
  // The set is shared by the pod and the shell warnings, so a name is reported once per executor,
  // with the reason that came up first. A name dropped from two services' environments still gives
  // one line.
  if (!left_out_names_.emplace(key).second) return;
  warn(fmt::format("The variable {} is left out of {}", rt::Quote(key), where_and_why));
}

// Removes the refused entries in place and warns as it goes; the order of the entries that stay is
// unchanged.
void Executor::keepValidNames(std::vector<EnvVar>& env) {
  std::erase_if(env, [&](const EnvVar& e) {
    if (validEnvName(e.Name)) return false;
    warnLeftOut(e.Name,
                "the pod's environment: Kubernetes takes only names of letters, digits, \"_\", "
                "\"-\" and \".\" that do not begin with a digit.");
    return true;
  });
}

// Only warns. The caller has already got the name sorted out by splitVariables, and nothing is
// removed here.
void Executor::leaveOutOfShell(std::string_view key) {
  warnLeftOut(
      key,
      "the steps' environment: a shell takes only names of letters, digits and \"_\" that do "
      "not begin with a digit.");
}

rt::Error Executor::Prepare(const rt::Scope& scope) {
  // Runs before admission, so the token is marked even for a job that admission then refuses.
  markActive(short_token_, job_.ID);
  if (rt::Error err = admit(scope)) return err;
  return createObjects(scope);
}

// Fills the members that createObjects and jobPod read later. The network policy check comes last
// because it alone is given the scope to ask the cluster; a job refused for its image, resources,
// scheduling or services ends before that request.
rt::Error Executor::admit(const rt::Scope& scope) {
  if (rt::Error err = admitImage()) return err;
  // Returns only an error, so the overrides take effect through kc_. They must be applied before
  // jobPod passes kc_ to buildPod.
  if (rt::Error err = applyJobResourceOverrides(kc_, job_.Variables)) return err;
  auto placement = scheduling(kc_, job_.Variables);
  if (!placement) return placement.error();
  node_selector_ = std::move(placement->NodeSelector);
  tolerations_ = std::move(placement->Tolerations);
  if (rt::Error err = admitServices()) return err;
  return requireNetworkPolicies(scope);
}

rt::Error Executor::admitImage() {
  image_ = kc_.DefaultImage;
  std::vector<std::string> asked_policies;
  std::optional<std::string> asked_user;
  // An image section without a name counts as no image: the default image is used, and the
  // section's entrypoint, pull policies and user are ignored with it.
  if (job_.Image && !job_.Image->Name.empty()) {
    image_ = job_.Image->Name;
    entrypoint_ = job_.Image->Entrypoint;
    asked_policies = job_.Image->PullPolicy;
    asked_user = dockerUser(*job_.Image);
    if (job_.Image->Docker && job_.Image->Docker->Platform &&
        !job_.Image->Docker->Platform->empty()) {
      warn(
          "image:docker:platform is ignored by the Kubernetes executor: the cluster schedules by "
          "node architecture. Use a node selector for kubernetes.io/arch instead.");
    }
  }
  if (image_.empty()) {
    return configError("the job defines no image: and this runner has no kubernetes.default_image");
  }
  // The check is on the image finally chosen, so the runner's own default image must pass the
  // allowed list and the digest rule too.
  if (!allowedBy(kc_.AllowedImages, image_)) {
    return configError(
        fmt::format("the image {} is not allowed by this runner (allowed_images: {})",
                    rt::Quote(image_), joined(kc_.AllowedImages)));
  }
  if (kc_.RequireImageDigest && image_.find("@sha256:") == std::string::npos) {
    return configError(
        fmt::format("the image {} has no digest and this runner requires one "
                    "(kubernetes.require_image_digest): use image@sha256:...",
                    rt::Quote(image_)));
  }
  // A negative limit means no limit, while 0 refuses any service: with a limit of 2, two services
  // pass and a third fails the job.
  const int64_t limit = kc_.ServicesLimitValue();
  if (limit >= 0 && static_cast<int64_t>(job_.Services.size()) > limit) {
    return configError(fmt::format("the job defines {} services, this runner allows {}",
                                   job_.Services.size(), limit));
  }
  auto policy = pullPolicyFor(kc_, asked_policies, "the job");
  if (!policy) return policy.error();
  pull_policy_ = *policy;
  auto user = resolveUser(kc_, asked_user, "the job image");
  if (!user) return user.error();
  run_as_user_ = *user;
  return {};
}

rt::Error Executor::admitServices() {
  // Empties the list so that a second admission does not append the same services again. After a
  // refusal it holds only the services accepted before the refused one.
  services_.clear();
  for (size_t i = 0; i < job_.Services.size(); ++i) {
    const api::Image& service = job_.Services[i];
    if (!allowedBy(kc_.AllowedServices, service.Name)) {
      return configError(
          fmt::format("the service {} is not allowed by this runner (allowed_services: {})",
                      rt::Quote(service.Name), joined(kc_.AllowedServices)));
    }
    if (kc_.RequireImageDigest && service.Name.find("@sha256:") == std::string::npos) {
      return configError(
          fmt::format("the service image {} has no digest and this runner requires one "
                      "(kubernetes.require_image_digest)",
                      rt::Quote(service.Name)));
    }
    const std::string what = "the service " + service.Name;
    auto policy = pullPolicyFor(kc_, service.PullPolicy, what);
    if (!policy) return policy.error();
    auto user = resolveUser(kc_, dockerUser(service), what);
    if (!user) return user.error();
    // The aliases are needed first, as the container name is made from them and the index. Both
    // are moved into the spec at the end, so the environment, which needs the name, has to be
    // built before that.
    std::vector<std::string> aliases = ServiceAliases(service);
    std::string name = serviceContainerName(i, aliases);
    auto env = serviceEnv(job_.Variables, service, secretValues(), name);
    if (!env) return env.error();
    keepValidNames(*env);
    services_.push_back(ServiceSpec{.Name = std::move(name),
                                    .Image = service.Name,
                                    .PullPolicy = *policy,
                                    .Entrypoint = service.Entrypoint,
                                    .Command = service.Command,
                                    .Env = std::move(*env),
                                    .Aliases = std::move(aliases),
                                    .RunAsUser = *user});
  }
  return {};
}

rt::Error Executor::requireNetworkPolicies(const rt::Scope& scope) {
  // A missing section is read as a default-constructed one, so its defaults decide whether
  // policies are enabled and required.
  const config::KubernetesNetworkPolicy np =
      kc_.NetworkPolicy.value_or(config::KubernetesNetworkPolicy{});
  if (!np.EnabledValue()) return {};
  const std::string ns = kc_.Namespace.empty() ? "default" : kc_.Namespace;
  const PolicySupport support = check_policies_(scope, *cs_, ns);
  if (support.Supported) return {};
  // Whether missing support is fatal depends on the strategy as well as the setting. When it is
  // not, skip_policy_ makes createObjects pass over the policy and the job goes on.
  if (!np.RequiredValue(kc_.Strategy())) {
    // Creating it would only fail the job; the runner's start-up check has warned.
    skip_policy_ = true;
    return {};
  }
  return configError(fmt::format(
      "network policies are required by this runner but cannot be created ({}): install a "
      "network plugin that implements them, or set kubernetes.network_policy.required = false",
      support.Why.Message()));
}

// The order matters: the namespace must exist before the objects in it, and the secrets and cache
// claim come before jobPod, which copies their names into the pod. The first error returned ends
// Prepare, leaving in place what was created so far.
rt::Error Executor::createObjects(const rt::Scope& scope) {
  progress(fmt::format("Using Kubernetes executor with image {} ...", image_));
  if (rt::Error err = objects_.EnsureNamespace(scope))
    return WithReason("runner_system_failure", err);
  if (objects_.own_namespace())
    progress(fmt::format("Running the job in the namespace {}", namespace_));
  if (rt::Error err = skip_policy_ ? rt::Error() : objects_.CreateNetworkPolicy(scope)) {
    return WithReason("runner_system_failure", err);
  }
  if (rt::Error err = objects_.CreatePullSecret(scope, job_.DockerAuthConfig)) return err;
  if (rt::Error err = objects_.CreateEnvSecret(scope, services_))
    return WithReason("runner_system_failure", err);
  // Gives no error to act on, so trouble with the cache claim does not stop the job here; jobPod
  // uses whatever cache_claim() then reports.
  objects_.EnsureCacheClaim(scope, short_token_, system_id_);

  auto pod = jobPod();
  if (!pod) return WithReason("runner_configuration_error", pod.error());
  if (rt::Error err = objects_.Bound(scope, *pod)) return WithReason("runner_system_failure", err);
  auto created = objects_.Create(scope, namespace_, *pod);
  if (!created) {
    return WithReason("runner_system_failure",
                      rt::Wrap(created.error(), "creating the job pod failed"));
  }
  pod_uid_ = created->Metadata.or_else({}).UID.or_else("");
  // Needs the pod as the API server returned it, so it can only follow the creation.
  objects_.AdoptSecrets(scope, *created);
  if (rt::Error err = watch_.WaitForStart(scope)) return err;
  // The watcher and the followers outlive Prepare: they run until Cleanup.
  watch_.Start();
  logs_.FollowBuild();
  // jobPod filled this while building the pod. The values are sent only now because writing them
  // needs a running container, which WaitForStart has just confirmed.
  if (!secret_env_.empty()) {
    // With a user fixed by the section, only the file's owner may read it; without one, other
    // users in the container can read it as well.
    const uint32_t mode = kc_.RunAsUser ? 0600 : 0644;
    if (rt::Error err = steps_.WriteSecretEnvironment(scope, secret_env_, mode)) {
      return WithReason("runner_system_failure",
                        rt::Wrap(err, "sending the job's masked variables to the pod failed"));
    }
  }
  if (job_.Variables.Bool("CI_DEBUG_SERVICES")) {
    for (const ServiceSpec& s : services_) {
      logs_.FollowService(s.Name, s.Aliases.empty() ? s.Name : s.Aliases.front());
    }
  }
  waitForServices(scope);
  return {};
}

// Besides building the pod it sets secret_env_, which createObjects sends later. The pod's
// deadline is the job timeout plus 600 seconds, so a timeout of 3600 gives 4200; a timeout that is
// zero, negative or under one second gives 21600.
rt::Result<kube::Pod> Executor::jobPod() {
  std::vector<std::string> pull_secrets = kc_.ImagePullSecrets;
  if (!objects_.pull_secret().empty()) pull_secrets.push_back(objects_.pull_secret());
  // Saturated so that a job timeout near the limit of the clock cannot overflow.
  const int64_t timeout =
      std::min<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(job_.Timeout).count(),
                        std::numeric_limits<int64_t>::max() - 600);
  SplitVariables split = splitVariables(job_.Variables, secretValues());
  secret_env_ = std::move(split.SecretFile);
  for (const std::string& key : split.Unexportable) leaveOutOfShell(key);
  // Must run before the environment is moved into the pod's parameters below, or names that
  // Kubernetes refuses would reach the pod.
  keepValidNames(split.Env);
  return buildPod(PodParams{
      .PodName = pod_name_,
      .Namespace = namespace_,
      .JobLabels = labels_,
      .Section = kc_,
      .BuildsDir = job_.BuildsDir.empty() ? "/builds" : job_.BuildsDir,
      .CacheDir = job_.CacheDir.empty() ? "/cache" : job_.CacheDir,
      .Shell = job_.Shell,
      .Image = image_,
      .PullPolicy = pull_policy_,
      .Entrypoint = entrypoint_,
      .BuildEnv = std::move(split.Env),
      .RunAsUser = run_as_user_,
      .Services = services_,
      .PullSecrets = std::move(pull_secrets),
      .ServiceAccount = service_account_,
      .SupervisorScript = supervisorScript(job_.Shell, nonce_, kStepGraceSeconds),
      .ProjectDir = job_.ProjectDir,
      .NodeSelector = node_selector_,
      .Tolerations = tolerations_,
      .CacheClaim = objects_.cache_claim(),
      .EnvSecret = objects_.env_secret(),
      .ActiveDeadlineSeconds = timeout > 0 ? timeout + 600 : 21600,
  });
}

}  // namespace brelmoth::executor::kubernetes
