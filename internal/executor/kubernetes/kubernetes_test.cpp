/*
 * Runs the executor against an in-memory cluster client and checks what it refuses, which calls it
 * makes and in what order, which objects and log lines result, and what the teardown leaves. A
 * test edits the runner and job held by its Bed, calls make(), then Prepare, looks at the client
 * and the log, and ends with Cleanup. The executor copies the section and the job, so later edits
 * reach only the next make(), which also points client_ at a new client. The last tests check the
 * registry credentials and the network policy as plain functions, without an executor.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "internal/executor/errors.h"
#include "internal/executor/kubernetes/kubernetes_executor.h"
#include "internal/executor/kubernetes/memory_client_for_test.h"
#include "internal/executor/kubernetes/objects.h"
#include "internal/rt/crypto.h"
#include "internal/rt/io.h"
#include "internal/testing/kube_schema/kube_schema.h"

namespace brelmoth::executor::kubernetes {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// The calls from `from` on without the build log follower's and the pod watcher's, which their
// tasks make at any time once the pod runs.
std::vector<std::string> withoutFollower(const std::vector<std::string>& calls, size_t from = 0) {
  std::vector<std::string> out;
  // `from` is a number of calls taken earlier, so it cannot lie beyond the end of a list that has
  // only grown since.
  std::copy_if(calls.begin() + from, calls.end(), std::back_inserter(out),
               [](const std::string& c) {
                 // Compared as a whole: the last read of the build log in Cleanup, "logs build
                 // tail=-1", differs only by the missing "follow" and has to stay in the list.
                 return c != "logs build tail=-1 follow" && !c.starts_with("get Pod ");
               });
  return out;
}

// The names and active marks expected below carry abcd1234, the eight characters after the prefix.
const std::string kToken = "bcrt_abcd1234" + std::string(35, 'x');

// A runner with a Kubernetes section, a job and a memory client.
struct Bed {
  // The namespace strategy is left unset, which the tests below show to mean a namespace per job.
  Bed() {
    runner_.Name = "k";
    runner_.Executor = "kubernetes";
    runner_.ResolvedToken = kToken;
    runner_.Kubernetes = std::make_shared<config::Kubernetes>();
    kc().HelperImage = "helper:1";
    // Both optional sections are filled here, so that tests can reach into them with -> without
    // checking first.
    kc().NetworkPolicy.emplace();
    kc().Cache.emplace();
    job_.ID = 42;
    job_.ProjectID = "7";
    job_.Shell = "bash";
    job_.BuildsDir = "/builds";
    job_.CacheDir = "/cache";
    job_.ProjectDir = "/builds/abcd1234/0/g/p";
    job_.Timeout = std::chrono::hours(1);
    job_.Image = api::Image{.Name = "alpine:3"};
    // Points into this Bed, so the Bed must stay in place and outlive its executors. The output of
    // all executors made from one Bed adds up in the same log.
    job_.Log = &log_;
    job_.Labels = {{"com.brelmoth.runner.system-id", "s_sys"}};
  }

  // Changes the section shared with runner_; an executor that already exists keeps its own copy
  // and does not see them.
  config::Kubernetes& kc() { return *runner_.Kubernetes; }

  // A new executor over a new memory client, which client_ then points at.
  std::unique_ptr<Executor> make() {
    auto client = std::make_unique<testing::MemoryClient>();
    // Taken before the client is moved away. The executor owns the client, so client_ is valid
    // only while that executor lives.
    client_ = client.get();
    return std::make_unique<Executor>(
        runner_, job_,
        ClusterAccess{
            .Client = std::move(client),
            .CheckPolicies = [this](const rt::Scope&, kube::Client&, std::string_view ns) {
              // Notes which namespace was asked about and gives the answer that policy_support_
              // holds at that moment, so a test can change it between two calls to Prepare.
              policy_checks_.emplace_back(ns);
              return policy_support_;
            }});
  }

  config::Runner runner_;
  Job job_;
  rt::StringWriter log_;
  testing::MemoryClient* client_ = nullptr;
  PolicySupport policy_support_{.Supported = true};
  // Grows over all executors of the Bed; expectations on it list the earlier checks as well.
  std::vector<std::string> policy_checks_;
};

// GoogleTest builds a new fixture for each test, so settings, log and recorded checks start afresh
// every time.
class KubernetesExecutorTest : public ::testing::Test, public Bed {};

// The calls without the pod reads and log requests, which the pod watcher and the log follower
// make on their own schedule beside Prepare.
std::vector<std::string> changes(std::vector<std::string> calls) {
  // Wider than withoutFollower: every log request goes, also the single reads. "get Namespace"
  // stays, because only pod reads are matched.
  std::erase_if(calls, [](const std::string& c) {
    return c.starts_with("get Pod ") || c.starts_with("logs ");
  });
  return calls;
}

// No Prepare runs here, so the names, labels and active mark can only come from the constructor,
// and Cleanup has to clear the mark for a job that never had a pod.
TEST_F(KubernetesExecutorTest, NewReservesNamesAndMarksTheJobActive) {
  auto e = make();
  EXPECT_EQ(e->Name(), "kubernetes");
  // The suffix is random, hence a pattern of six hex digits in place of a fixed name.
  EXPECT_THAT(e->pod_name(), MatchesRegex("vorlank-abcd1234-42-[0-9a-f]{6}"));
  EXPECT_THAT(e->namespace_name(), MatchesRegex("vorlank-job-42-[0-9a-f]{6}"));
  // With the 26 characters of the pod name and "-job" this comes to 30, which passes the name
  // function unchanged.
  EXPECT_EQ(e->service_account(), e->pod_name() + "-job");
  EXPECT_EQ(e->job_labels().at("brelmoth.com/system-id"), "s_sys");
  EXPECT_EQ(e->job_labels().at("brelmoth.com/project-id"), "7");
  EXPECT_EQ(e->job_labels().at("brelmoth.com/pod"), e->pod_name());
  EXPECT_TRUE(isActive("abcd1234", 42));
  // An rt::Error is true when it holds an error, so EXPECT_FALSE asks for success here and in the
  // tests below.
  EXPECT_FALSE(e->Cleanup(rt::Scope()));
  EXPECT_FALSE(isActive("abcd1234", 42));

  // In a shared namespace both names are taken from the settings as they are, with no suffix.
  kc().NamespaceStrategy = "shared";
  kc().Namespace = "ci";
  kc().ServiceAccount = "runner-jobs";
  auto shared = make();
  EXPECT_EQ(shared->namespace_name(), "ci");
  EXPECT_EQ(shared->service_account(), "runner-jobs");
}

// Each row changes one thing in an otherwise acceptable job and gives the exact message expected.
// The loop also checks the failure reason and that the cluster client was not called at all.
TEST_F(KubernetesExecutorTest, AdmissionRefusesBeforeAnythingIsCreated) {
  const struct {
    std::function<void(Bed&)> edit;
    std::string want;
  } cases[] = {
      {[](auto& t) { t.job_.Image.reset(); },
       "the job defines no image: and this runner has no kubernetes.default_image"},
      {[](auto& t) {
         // "alpine:3" lies neither under registry.local nor under the name busybox, so no pattern
         // matches.
         t.kc().AllowedImages = {"registry.local/**", "busybox:*"};
       },
       R"(the image "alpine:3" is not allowed by this runner (allowed_images: registry.local/**, busybox:*))"},
      {[](auto& t) { t.kc().RequireImageDigest = true; },
       R"(the image "alpine:3" has no digest and this runner requires one (kubernetes.require_image_digest): use image@sha256:...)"},
      {[](auto& t) {
         // Three services against a limit of two is the smallest count that must fail.
         t.kc().ServicesLimit = 2;
         t.job_.Services.assign(3, api::Image{.Name = "redis"});
       },
       "the job defines 3 services, this runner allows 2"},
      {[](auto& t) {
         // Zero is a real limit that allows no service, not a way to say unlimited: a single one
         // is refused.
         t.kc().ServicesLimit = 0;
         t.job_.Services.assign(1, api::Image{.Name = "redis"});
       },
       "the job defines 1 services, this runner allows 0"},
      {[](auto& t) { t.job_.Image->PullPolicy = {"always"}; },
       R"(the pull policy "always" of the job is not allowed by this runner (allowed: ))"},
      {[](auto& t) { t.job_.Image->Docker = api::DockerOptions{.User = "root"}; },
       R"(the job image asks to run as user "root"; on Kubernetes the user must be a numeric ID, because the cluster cannot resolve a name of the image)"},
      {[](auto& t) { t.job_.Variables.Add({.Key = "VORLANK_KUBERNETES_CPU_LIMIT", .Value = "2"}); },
       "VORLANK_KUBERNETES_CPU_LIMIT asks for 2, but this runner sets no kubernetes.max_cpu_limit: "
       "ask the runner's administrator for a ceiling first"},
      {[](auto& t) {
         // The value is well formed; the refusal comes from the missing permission in the runner's
         // section.
         t.job_.Variables.Add({.Key = "VORLANK_KUBERNETES_NODE_SELECTOR_A", .Value = "a=b"});
       },
       "VORLANK_KUBERNETES_NODE_SELECTOR_A cannot choose a node: this runner sets no "
       "kubernetes.node_selector_overwrite_allowed"},
      {[](auto& t) {
         // "postgres:15" matches the pattern, so the message naming redis shows that the check
         // goes on past the first service.
         t.kc().AllowedServices = {"postgres:*"};
         t.job_.Services = {api::Image{.Name = "postgres:15"}, api::Image{.Name = "redis"}};
       },
       R"(the service "redis" is not allowed by this runner (allowed_services: postgres:*))"},
      {[](auto& t) {
         t.kc().RequireImageDigest = true;
         // Gives the job image a digest so that it passes the same rule and the service is the one
         // refused.
         t.job_.Image->Name = "alpine@sha256:0123";
         t.job_.Services = {api::Image{.Name = "redis:7"}};
       },
       R"(the service image "redis:7" has no digest and this runner requires one (kubernetes.require_image_digest))"},
      {[](auto& t) {
         // The job image asks for no user and passes; the 0 of the service is numeric but not in
         // the list.
         t.kc().AllowedUsers = {"1000"};
         t.job_.Services = {api::Image{.Name = "redis", .Docker = api::DockerOptions{.User = "0"}}};
       },
       "the service redis asks to run as user 0, which this runner does not allow "
       "(kubernetes.allowed_users: 1000)"},
      {[](auto& t) { t.job_.Image->Docker = api::DockerOptions{.User = "-1"}; },
       "the job image asks to run as user -1, which Kubernetes does not accept (a user ID is 0 to "
       "2147483647)"},
      {[](auto& t) {
         // Only the part before the colon is the user. 99999999999 is above 2147483647, so it must
         // be refused as out of range and not wrap round to some other ID.
         t.job_.Services = {
             api::Image{.Name = "redis", .Docker = api::DockerOptions{.User = "99999999999:0"}}};
       },
       "the service redis asks to run as user 99999999999, which Kubernetes does not accept (a "
       "user ID is 0 to 2147483647)"},
      {[](auto& t) {
         // A request of 3 is below the ceiling of 4 but above the build container's own limit of
         // 1, so the second comparison has to catch it.
         t.kc().MaxCPULimit = "4";
         t.kc().Build.CPULimit = "1";
         t.job_.Variables.Add({.Key = "VORLANK_KUBERNETES_CPU_REQUEST", .Value = "3"});
       },
       "VORLANK_KUBERNETES_CPU_REQUEST asks for 3, more than the build container's CPU limit of "
       "1: a request cannot exceed its limit"},
      {[](auto& t) {
         // The mirror case: a limit of 1Gi is within the ceiling of 8Gi but falls below the
         // configured request of 2Gi.
         t.kc().MaxMemoryLimit = "8Gi";
         t.kc().Build.MemoryRequest = "2Gi";
         t.job_.Variables.Add({.Key = "VORLANK_KUBERNETES_MEMORY_LIMIT", .Value = "1Gi"});
       },
       "VORLANK_KUBERNETES_MEMORY_LIMIT asks for 1Gi, less than the build container's memory "
       "request of 2Gi: a request cannot exceed its limit"},
      {[](auto& t) {
         // -1Gi would pass a plain comparison with the 8Gi ceiling, so the sign needs a check of
         // its own.
         t.kc().MaxMemoryLimit = "8Gi";
         t.job_.Variables.Add({.Key = "VORLANK_KUBERNETES_MEMORY_LIMIT", .Value = "-1Gi"});
       },
       R"(VORLANK_KUBERNETES_MEMORY_LIMIT = "-1Gi" is negative: a resource quantity is 0 or more)"},
      {[](auto& t) {
         // "**" permits every selector, which leaves the label syntax as the only reason to
         // refuse: "a b" contains a space.
         t.kc().NodeSelectorOverwriteAllowed = "**";
         t.job_.Variables.Add({.Key = "VORLANK_KUBERNETES_NODE_SELECTOR_A", .Value = "pool=a b"});
       },
       R"(VORLANK_KUBERNETES_NODE_SELECTOR_A = "pool=a b": "a b" is not a valid node label value )"
       R"((at most 63 letters, digits, "-", "_" or ".", beginning and ending with a letter or )"
       R"(digit))"},
      {[](auto& t) {
         // The part before the slash must be a DNS subdomain, and those are lower case; "Pool.X"
         // is not.
         t.kc().NodeSelectorOverwriteAllowed = "**";
         t.job_.Variables.Add({.Key = "VORLANK_KUBERNETES_NODE_SELECTOR_A", .Value = "Pool.X/y=a"});
       },
       R"(VORLANK_KUBERNETES_NODE_SELECTOR_A = "Pool.X/y=a": "Pool.X/y" is not a valid node label )"
       R"(key (a name of at most 63 letters, digits, "-", "_" or "." that begins and ends with a )"
       R"(letter or digit, with an optional DNS subdomain and "/" before it))"},
      {[](auto& t) {
         // The section does not say whether a policy is required, so this refusal also shows that
         // unset counts as required.
         t.policy_support_ = {.Supported = false, .Why = rt::Error("the dry run was refused")};
       },
       "network policies are required by this runner but cannot be created (the dry run was "
       "refused): install a network plugin that implements them, or set "
       "kubernetes.network_policy.required = false"},
  };
  for (const auto& c : cases) {
    // A Bed of its own keeps one row's edit out of the next. It is declared before the executor,
    // which uses its log and policy answer and so has to be destroyed first.
    Bed fresh;
    c.edit(fresh);
    auto e = fresh.make();
    rt::Error err = e->Prepare(rt::Scope());
    // The message repeats the wanted text because the rows have no names; it shows which one
    // failed.
    ASSERT_TRUE(err) << c.want;
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(ReasonOf(err), "runner_configuration_error") << c.want;
    // Not even a read may happen: the policy check is answered by the Bed's callback and makes no
    // client call.
    EXPECT_THAT(fresh.client_->Calls(), ::testing::IsEmpty()) << c.want;
    // Cleanup must also succeed after a refused Prepare, since the job runner calls it in that
    // case too.
    EXPECT_FALSE(e->Cleanup(rt::Scope()));
  }
}

// Goes through the policy settings in turn: disabled, where the cluster is not even asked; enabled
// but optional, where the policy is skipped; required by default, where Prepare fails; and
// optional with support, where it is made.
TEST_F(KubernetesExecutorTest, WithoutPolicySupportAPolicyIsMadeOnlyWhenRequired) {
  policy_support_ = {.Supported = false, .Why = rt::Error("no")};
  kc().NetworkPolicy->Enabled = false;
  // The executor is a temporary that is gone after this statement, so client_ must not be used
  // until the next make().
  EXPECT_FALSE(make()->Prepare(rt::Scope()));
  EXPECT_TRUE(policy_checks_.empty());

  // Not required: the job runs without the policy that the cluster cannot make.
  kc().NetworkPolicy->Enabled.reset();
  kc().NetworkPolicy->Required = false;
  auto e = make();
  // This failure is meant to stay unused. If the executor tried to create the policy in spite of
  // the negative answer, the attempt would appear among the calls checked below.
  client_->FailNext("create NetworkPolicy",
                    kube::MakeStatusError({.Code = 404, .Reason = "NotFound", .Message = "no"}));
  rt::Error err = e->Prepare(rt::Scope());
  EXPECT_FALSE(err) << err.Message();
  for (const std::string& call : client_->Calls()) {
    EXPECT_THAT(call, Not(HasSubstr("NetworkPolicy")));
  }
  EXPECT_FALSE(e->Cleanup(rt::Scope()));
  // The job has a namespace of its own, but that does not exist yet at admission, so the question
  // is about the section's namespace, or "default" when none is set.
  EXPECT_THAT(policy_checks_, ElementsAre("default"));

  kc().NetworkPolicy->Required.reset();
  kc().Namespace = "ci";
  // With the setting cleared the policy is required again, and the cluster still cannot make one.
  EXPECT_TRUE(make()->Prepare(rt::Scope()));
  EXPECT_THAT(policy_checks_, ElementsAre("default", "ci"));

  // With support the policy is made whether required or not.
  policy_support_ = {.Supported = true};
  kc().Namespace.clear();
  kc().NetworkPolicy->Required = false;
  auto supported = make();
  ASSERT_FALSE(supported->Prepare(rt::Scope()));
  EXPECT_TRUE(client_->Has(kube::Kind::kNetworkPolicy, supported->namespace_name(),
                           supported->pod_name() + "-deny"));
}

// Every value the job log masks, checked in every container of the created pod.
void expectNoSecretIn(const kube::Pod& pod, const std::vector<std::string>& secrets) {
  const json spec = json::parse(kube::ToJSON(pod))["spec"];
  // Init containers are searched as well; a pod without that list yields an empty array and the
  // inner loop does nothing.
  for (const char* list : {"containers", "initContainers"}) {
    for (const json& c : spec.value(list, json::array())) {
      for (const std::string& secret : secrets) {
        // Searches the container's JSON text, where quotes are escaped. A secret that contains
        // quotes would never match, so callers pass plain fragments, such as the password and not
        // the whole credentials document.
        EXPECT_THAT(c.dump(), Not(HasSubstr(secret))) << c["name"];
      }
    }
  }
}

// Follows secret values into service containers. They must turn into references to the job's
// secret, whether the value was marked as masked, is listed among the job's secrets, or only
// contains one of these.
TEST_F(KubernetesExecutorTest, ServiceSecretsComeFromTheJobsSecretNeverFromThePodSpec) {
  const std::string auth = R"({"r.local":{"username":"u","password":"pw-777-reg"}})";
  job_.Variables = {
      {.Key = "CI", .Value = "true", .Public = true},
      {.Key = "CI_REPOSITORY_URL", .Value = "https://t:jobtoken-xyz@h/g/p.git", .Public = true},
      {.Key = "V_MASKED", .Value = "m4sked-value", .Masked = true},
      {.Key = "DOCKER_AUTH_CONFIG", .Value = auth, .Public = true}};
  job_.DockerAuthConfig = auth;
  // The masked value is left out here: the executor finds it among the variables itself.
  job_.Secrets = {"jobtoken-xyz", auth};
  // DB_PASSWORD is harmless as written; it becomes secret only when $V_MASKED is expanded, so the
  // check has to look at the expanded value.
  job_.Services = {api::Image{.Name = "postgres:16",
                              .Alias = "db",
                              .Variables = {{"DB_PASSWORD", "$V_MASKED"}, {"DB_USER", "app"}}},
                   api::Image{.Name = "redis:7"}};
  const std::vector<std::string> secrets = {"jobtoken-xyz", "m4sked-value", "pw-777-reg"};

  // Both strategies run in one Bed, as the secret is created and removed along different paths.
  for (const std::string strategy : {"per_job", "shared"}) {
    SCOPED_TRACE(strategy);
    kc().NamespaceStrategy = strategy;
    // The other tests show that the memory client knows "default" from the start, while any other
    // shared namespace must be put there first.
    kc().Namespace = strategy == "shared" ? "default" : "";
    auto e = make();
    ASSERT_FALSE(e->Prepare(rt::Scope()));
    const std::string ns = e->namespace_name();
    const std::string name = e->pod_name() + "-env";
    const kube::Pod pod = client_->Object<kube::Pod>(ns, e->pod_name());
    expectNoSecretIn(pod, secrets);

    const json spec = json::parse(kube::ToJSON(pod))["spec"];
    // Builds the reference expected for one key of the job's environment secret.
    auto ref = [&](const std::string& key) {
      return json{{"secretKeyRef", {{"name", name}, {"key", key}}}};
    };
    // Keys join the container's name and the variable's, so two services can hold different values
    // under one variable name. V_MASKED is not public and is itself absent; its value arrives only
    // through DB_PASSWORD.
    EXPECT_EQ(
        spec["containers"][2]["env"],
        json::parse(R"([{"name":"CI","value":"true"},
                {"name":"CI_REPOSITORY_URL","valueFrom":)" +
                    ref("svc-0-db.CI_REPOSITORY_URL").dump() +
                    R"(},{"name":"DOCKER_AUTH_CONFIG","valueFrom":)" +
                    ref("svc-0-db.DOCKER_AUTH_CONFIG").dump() +
                    R"(},{"name":"DB_PASSWORD","valueFrom":)" + ref("svc-0-db.DB_PASSWORD").dump() +
                    R"(},{"name":"DB_USER","value":"app"}])"));
    // The second service has the same variable under a key with its own container name.
    EXPECT_EQ(spec["containers"][3]["env"][1]["valueFrom"], ref("svc-1-redis.CI_REPOSITORY_URL"));

    // The secret holds the values, is owned by the pod and passes the API's schema with every
    // other object created.
    const json secret = json::parse(kube::ToJSON(client_->Object<kube::Secret>(ns, name)));
    EXPECT_EQ(secret["type"], "Opaque");
    // Kubernetes carries secret data as Base64, so the value is decoded before it is compared.
    EXPECT_EQ(*rt::Base64Decode(secret["data"]["svc-0-db.DB_PASSWORD"].get<std::string>()),
              "m4sked-value");
    // Three entries for the first service (URL, registry credentials, DB_PASSWORD) and two for the
    // second (URL, registry credentials).
    EXPECT_EQ(secret["data"].size(), 5u);
    // With the pod as owner, the cluster's garbage collection can remove the secret once the pod
    // is gone.
    EXPECT_EQ(secret["metadata"]["ownerReferences"][0]["name"], e->pod_name());
    EXPECT_EQ(::brelmoth::testing::KubeSchemaErrors(client_->Created()), "");

    ASSERT_FALSE(e->Cleanup(rt::Scope()));
    // The secret goes with the namespace in one strategy and by a delete of its own in the other;
    // the result must be the same.
    EXPECT_FALSE(client_->Has(kube::Kind::kSecret, ns, name));
  }
}

// One name starts with a digit and one contains a space, so both are dropped. "my.env-name" stays:
// a pod accepts dots and dashes in a name even though a shell cannot export it.
TEST_F(KubernetesExecutorTest, VariablesAPodCannotCarryAreLeftOutWithOneWarning) {
  job_.Variables = {{.Key = "CI", .Value = "true", .Public = true},
                    {.Key = "1ABC", .Value = "x", .Public = true},
                    {.Key = "HAS SPACE", .Value = "y", .Public = true},
                    {.Key = "my.env-name", .Value = "z", .Public = true}};
  job_.Services = {api::Image{.Name = "redis", .Variables = {{"2X", "s"}}}};
  auto e = make();
  rt::Error err = e->Prepare(rt::Scope());
  ASSERT_FALSE(err) << err.Message();
  const json spec = json::parse(
      kube::ToJSON(client_->Object<kube::Pod>(e->namespace_name(), e->pod_name())))["spec"];
  EXPECT_EQ(spec["containers"][0]["env"],
            json::parse(R"([{"name":"CI","value":"true"},{"name":"my.env-name","value":"z"}])"));
  // The service's only variable of its own, 2X, is dropped, so what remains equals the build
  // container's list.
  EXPECT_EQ(spec["containers"][2]["env"], spec["containers"][0]["env"]);
  const std::string log = log_.data();
  for (const char* name : {"1ABC", "HAS SPACE", "2X"}) {
    const std::string warning = fmt::format("The variable \"{}\" is left out", name);
    // The first and the last match are the same when there is one warning, but also when there is
    // none, so the next line checks that it is there at all. The job's invalid names concern both
    // the build and the service container and could easily be reported twice.
    EXPECT_EQ(log.find(warning), log.rfind(warning)) << name;
    EXPECT_THAT(log, HasSubstr(warning));
  }
  EXPECT_FALSE(e->Cleanup(rt::Scope()));
}

// Takes a full job through its life in a namespace of its own: the order of creation, the contents
// of each object, where the secret values end up, and the order of the teardown.
TEST_F(KubernetesExecutorTest, PerJobPrepareAndCleanup) {
  job_.Variables = {{.Key = "CI", .Value = "true", .Public = true},
                    {.Key = "API_KEY", .Value = "s3cr3t-value", .Masked = true},
                    {.Key = "CI_REPOSITORY_URL", .Value = "https://t:jobtoken-xyz@h/g/p.git"},
                    {.Key = "DOCKER_AUTH_CONFIG",
                     .Value = R"({"r.local":{"username":"u","password":"pw-777"}})"}};
  job_.DockerAuthConfig = R"({"r.local":{"username":"u","password":"pw-777"}})";
  job_.Secrets = {"jobtoken-xyz"};
  // The service sets CI itself and also uses $CI in another value, so the test can tell which of
  // the two values the expansion takes.
  job_.Services = {api::Image{
      .Name = "team/db:1", .Alias = "db", .Variables = {{"CI", "service"}, {"DB_URL", "x-$CI"}}}};
  kc().Build = {.CPULimit = "1", .MemoryLimit = "1Gi"};
  kc().Helper = {.CPULimit = "500m"};
  kc().Prepare = {.CPULimit = "2"};
  kc().ImagePullSecrets = {"regcred"};
  auto e = make();
  ASSERT_FALSE(e->Prepare(rt::Scope()));
  const std::string ns = e->namespace_name();
  const std::string pod = e->pod_name();
  // The order is part of the contract: the deny policy exists before the pod can send anything,
  // and the pull secret is patched after the pod is created, because its owner reference needs the
  // pod's UID. The secret environment comes last, over an exec into the running pod.
  EXPECT_THAT(
      changes(client_->Calls()),
      ElementsAre("create Namespace /" + ns, "create NetworkPolicy " + ns + "/" + pod + "-deny",
                  "create Secret " + ns + "/" + pod + "-pull",
                  "create ResourceQuota " + ns + "/vorlank-job",
                  "create LimitRange " + ns + "/vorlank-job",
                  "create ServiceAccount " + ns + "/" + pod + "-job",
                  "create Pod " + ns + "/" + pod, "patch Secret " + ns + "/" + pod + "-pull",
                  "exec " + pod +
                      "/helper: sh -c umask 0000; mkdir -p '/vorlank/secrets' && exec tar -xf - -C "
                      "'/vorlank/secrets'"));
  // Compares the whole log, so any additional warning in an ordinary job would fail here. The 30
  // seconds are the default, as the test sets no timeout.
  EXPECT_EQ(log_.data(),
            "Using Kubernetes executor with image alpine:3 ...\nRunning the job in the namespace " +
                ns + "\nWaiting for services to be up and running (timeout 30 seconds)...\n");

  // Secret values reach no object; they wait in the secret environment file.
  const std::vector<std::string> created = client_->Created();
  for (const std::string& object : created) {
    for (const char* secret : {"s3cr3t-value", "jobtoken-xyz", "pw-777"}) {
      EXPECT_THAT(object, Not(HasSubstr(secret)));
    }
  }
  // The public CI is missing because it goes into the pod spec. Values are in single quotes, so
  // the shell that reads the file takes them literally.
  EXPECT_EQ(e->secret_environment(),
            "API_KEY='s3cr3t-value'\nCI_REPOSITORY_URL='https://t:jobtoken-xyz@h/g/p.git'\n"
            "DOCKER_AUTH_CONFIG='{\"r.local\":{\"username\":\"u\",\"password\":\"pw-777\"}}'\n");
  EXPECT_EQ(::brelmoth::testing::KubeSchemaErrors(created), "");

  // The indexes follow the order of creation above: 3 is the quota, 4 the limit range and 5 the
  // service account. A new object created earlier shifts them.
  const json quota = json::parse(created[3]);
  // Build and helper ask for 1 + 0.5 = 1.5 CPUs together, less than the 2 of the prepare section,
  // so 2 is the figure for the quota. Memory is set for the build alone, hence 1Gi.
  EXPECT_EQ(quota["spec"]["hard"],
            json::parse(R"({"pods":"2","limits.cpu":"2","limits.memory":"1Gi"})"));
  const json range = json::parse(created[4]);
  // Kubernetes gives these defaults to containers that name no limits of their own.
  EXPECT_EQ(range["spec"]["limits"],
            json::parse(R"([{"type":"Container","default":{"cpu":"1","memory":"1Gi"}}])"));
  EXPECT_EQ(json::parse(created[5])["automountServiceAccountToken"], false);

  const kube::Pod made = client_->Object<kube::Pod>(ns, pod);
  const json spec = json::parse(kube::ToJSON(made))["spec"];
  // The job timeout of one hour plus ten minutes: 3600 + 600 = 4200 seconds.
  EXPECT_EQ(spec["activeDeadlineSeconds"], 4200);
  EXPECT_EQ(spec["serviceAccountName"], pod + "-job");
  // The runner's own pull secrets come first and the one made for this job is added after them.
  EXPECT_EQ(spec["imagePullSecrets"],
            json::parse(R"([{"name":"regcred"},{"name":")" + pod + R"(-pull"}])"));
  EXPECT_EQ(spec["containers"][0]["env"], json::parse(R"([{"name":"CI","value":"true"}])"));
  EXPECT_EQ(spec["containers"][2]["name"], "svc-0-db");
  // The service's CI replaces the job's and appears once. "x-$CI" still becomes "x-true", so
  // expansion uses the job's variables and not the ones the service sets.
  EXPECT_EQ(spec["containers"][2]["env"],
            json::parse(R"([{"name":"CI","value":"service"},{"name":"DB_URL","value":"x-true"}])"));
  // The service is reachable under its alias and under its image name, without the tag and with
  // the slash turned into a dash.
  EXPECT_EQ(spec["hostAliases"][0]["hostnames"], json({"db", "team-db"}));

  const kube::Secret secret = client_->Object<kube::Secret>(ns, pod + "-pull");
  const json owners = json::parse(kube::ToJSON(secret))["metadata"]["ownerReferences"];
  EXPECT_EQ(owners[0]["name"], pod);
  // The UID is given out when the pod is created, so a match proves that the owner was set
  // afterwards.
  EXPECT_EQ(owners[0]["uid"], made.Metadata.value.UID.value);
  EXPECT_EQ(owners[0]["controller"], true);

  const size_t before = client_->Calls().size();
  EXPECT_FALSE(e->Cleanup(rt::Scope()));
  const std::vector<std::string> calls = client_->Calls();
  // The pod is told to stop, the build log is read a last time while it still exists, then the
  // namespace is deleted and read again to see whether it is gone.
  EXPECT_THAT(withoutFollower(calls, before),
              ElementsAre("exec " + pod + "/helper: sh -c : > '/vorlank/control/stop'",
                          "logs build tail=-1", "delete Namespace /" + ns + " grace=30",
                          "get Namespace /" + ns));
  EXPECT_FALSE(client_->Has(kube::Kind::kPod, ns, pod));
  EXPECT_FALSE(isActive("abcd1234", 42));
  EXPECT_FALSE(e->Cleanup(rt::Scope()));
  // A second Cleanup returns success without a single further call.
  EXPECT_EQ(client_->Calls().size(), calls.size());
}

// Prepare does not roll back after an error. What it created before stays in place until Cleanup,
// which the caller owes in every case.
TEST_F(KubernetesExecutorTest, FailedPrepareLeavesItsObjectsToCleanup) {
  auto e = make();
  client_->FailNext("create Pod", kube::MakeStatusError({.Code = 500, .Message = "etcd is down"}));
  rt::Error err = e->Prepare(rt::Scope());
  EXPECT_EQ(err.Message(), "creating the job pod failed: etcd is down");
  EXPECT_EQ(ReasonOf(err), "runner_system_failure");
  EXPECT_TRUE(client_->Has(kube::Kind::kNamespace, "", e->namespace_name()));
  EXPECT_FALSE(e->Cleanup(rt::Scope()));
  EXPECT_FALSE(client_->Has(kube::Kind::kNamespace, "", e->namespace_name()));
}

TEST_F(KubernetesExecutorTest, TakenNamespaceFailsButExistingObjectsAreReused) {
  auto e = make();
  // The executor has chosen its name already, so the test can occupy that very namespace before
  // Prepare runs.
  kube::Namespace taken;
  taken.Metadata = kube::ObjectMeta{};
  taken.Metadata.value.Name = e->namespace_name();
  client_->Put("", taken);
  rt::Error err = e->Prepare(rt::Scope());
  // A namespace that exists is an error, unlike the objects tested further down: the job must not
  // move into one it did not make and would later delete.
  EXPECT_EQ(err.Message(), "create namespace " + e->namespace_name() + ": namespaces \"" +
                               e->namespace_name() + "\" already exists");
  EXPECT_EQ(ReasonOf(err), "runner_system_failure");
  // Nothing was created, so nothing is removed: the namespace belongs to someone else.
  EXPECT_FALSE(e->Cleanup(rt::Scope()));
  EXPECT_TRUE(client_->Has(kube::Kind::kNamespace, "", e->namespace_name()));

  auto again = make();
  for (const char* what : {"create NetworkPolicy", "create ResourceQuota", "create LimitRange",
                           "create ServiceAccount"}) {
    // Each of these creates answers "already exists" once. Inside the namespace the job has just
    // made, Prepare accepts that answer and goes on.
    client_->FailNext(what, kube::MakeStatusError({.Code = 409, .Reason = "AlreadyExists"}));
  }
  EXPECT_FALSE(again->Prepare(rt::Scope()));
}

TEST_F(KubernetesExecutorTest, SharedNamespace) {
  kc().NamespaceStrategy = "shared";
  kc().Namespace = "ci";
  job_.DockerAuthConfig = R"({"auths":{"r":{"auth":"dTpw"}}})";
  // This client holds no namespace "ci", so Prepare fails at its first read and makes no attempt
  // to create one.
  auto missing = make();
  rt::Error err = missing->Prepare(rt::Scope());
  EXPECT_EQ(err.Message(), "namespace ci: namespaces \"ci\" not found");
  EXPECT_EQ(ReasonOf(err), "runner_system_failure");
  EXPECT_FALSE(missing->Cleanup(rt::Scope()));

  auto e = make();
  kube::Namespace ci;
  ci.Metadata = kube::ObjectMeta{};
  ci.Metadata.value.Name = std::string("ci");
  // Must follow make(), since each new executor comes with an empty client of its own.
  client_->Put("", ci);
  ASSERT_FALSE(e->Prepare(rt::Scope()));
  const std::string pod = e->pod_name();
  // Quota, limit range and service account are left out, because they would affect other users of
  // the shared namespace.
  EXPECT_THAT(changes(client_->Calls()),
              ElementsAre("get Namespace /ci", "create NetworkPolicy ci/" + pod + "-deny",
                          "create Secret ci/" + pod + "-pull", "create Pod ci/" + pod,
                          "patch Secret ci/" + pod + "-pull"));
  EXPECT_THAT(log_.data(), Not(HasSubstr("Running the job in the namespace")));
  const json policy = json::parse(client_->Created()[0]);
  // Other pods live in this namespace, so the policy selects this job's pod by its label; an empty
  // selector would cover them all.
  EXPECT_EQ(policy["spec"]["podSelector"],
            json::parse(R"({"matchLabels":{"brelmoth.com/pod":")" + pod + R"("}})"));

  // One failed delete must not end the teardown: its error is reported, and the pod and the policy
  // are still removed.
  client_->FailNext("delete Secret",
                    kube::MakeStatusError(
                        {.Code = 403, .Reason = "Forbidden", .Message = "secrets is forbidden"}));
  err = e->Cleanup(rt::Scope());
  EXPECT_EQ(err.Message(), "delete pull secret: secrets is forbidden");
  EXPECT_FALSE(client_->Has(kube::Kind::kPod, "ci", pod));
  EXPECT_FALSE(client_->Has(kube::Kind::kNetworkPolicy, "ci", pod + "-deny"));
  // The namespace was there before the job and has to outlive it.
  EXPECT_TRUE(client_->Has(kube::Kind::kNamespace, "", "ci"));
}

TEST_F(KubernetesExecutorTest, SharedFailedPrepareRemovesOnlyWhatItMade) {
  kc().NamespaceStrategy = "shared";
  kc().Namespace = "default";
  job_.DockerAuthConfig = R"({"auths":{}})";
  auto e = make();
  // The server answers this create with an error, so the secret is known not to exist and Cleanup
  // does not try to delete it.
  client_->FailNext("create Secret", kube::MakeStatusError({.Code = 500, .Message = "boom"}));
  rt::Error err = e->Prepare(rt::Scope());
  EXPECT_EQ(err.Message(), "create the image pull secret: boom");
  // Marks where the calls of Cleanup begin, to separate them from those of Prepare.
  const size_t before = client_->Calls().size();
  EXPECT_FALSE(e->Cleanup(rt::Scope()));
  const std::vector<std::string> calls = client_->Calls();
  // No stop command is sent, as there is no pod to receive it. The pod is still deleted by name,
  // and the "not found" that this gives is no error.
  EXPECT_THAT(std::vector<std::string>(calls.begin() + before, calls.end()),
              ElementsAre("delete Pod default/" + e->pod_name() + " grace=30",
                          "delete NetworkPolicy default/" + e->pod_name() + "-deny"));
}

// Two troubles that must not fail the job: the pull secret cannot be given an owner, and the
// namespace takes longer to go than Cleanup may wait.
TEST_F(KubernetesExecutorTest, SlowNamespaceAndUnownedSecretAreOnlyLogged) {
  // Collects the runner's own log, which is separate from the job log the user sees.
  auto records = std::make_shared<rt::StringWriter>();
  job_.Logger = log::Logger(records, log::Options{.level = log::Level::kDebug});
  job_.DockerAuthConfig = R"({"auths":{}})";
  auto e = make();
  client_->FailNext("patch Secret", kube::MakeStatusError({.Code = 403, .Message = "no"}));
  ASSERT_FALSE(e->Prepare(rt::Scope()));
  EXPECT_THAT(records->data(), HasSubstr("could not set the owner of the pull secret"));
  // The namespace stays visible for far more reads than fit into the 300 ms given to Cleanup, so
  // the wait ends by timeout.
  client_->terminating_reads = 1000;
  // Returns no error: the delete was accepted and the cluster finishes it without the runner.
  EXPECT_FALSE(e->Cleanup(rt::Scope().WithTimeout(std::chrono::milliseconds(300))));
  EXPECT_THAT(records->data(), HasSubstr("the job namespace is still terminating"));
  EXPECT_THAT(records->data(), HasSubstr(e->namespace_name()));
}

TEST_F(KubernetesExecutorTest, SharedTeardownOfAPodAlreadyGone) {
  kc().NamespaceStrategy = "shared";
  kc().Namespace = "default";
  auto e = make();
  ASSERT_FALSE(e->Prepare(rt::Scope()));
  // Removes the pod behind the executor's back. Cleanup still sends its stop command and its
  // delete, and neither failure may count.
  ASSERT_FALSE(client_->DeleteObject(rt::Scope(), kube::Kind::kPod, "default", e->pod_name(), {}));
  EXPECT_FALSE(e->Cleanup(rt::Scope()));
}

// Three jobs of one runner: the first creates the cache claim, the second finds and reuses it, and
// the third meets a claim of the same name that is not the runner's.
TEST_F(KubernetesExecutorTest, CacheClaimOfTheRunnerOnly) {
  kc().NamespaceStrategy = "shared";
  kc().Namespace = "default";
  kc().Cache->Mode = "volume";
  kc().Cache->StorageClass = "fast";
  auto first = make();
  ASSERT_FALSE(first->Prepare(rt::Scope()));
  // Object 0 is the network policy; the claim comes next, before the pod that mounts it.
  const json claim = json::parse(client_->Created()[1]);
  // The name is made from the runner's short token and has no job ID or random part, so later jobs
  // arrive at the same claim.
  EXPECT_EQ(claim["metadata"]["name"], "vorlank-cache-abcd1234");
  // The labels name the runner but no pod or project, because the claim outlives the job. They are
  // also what a later job checks before it trusts the name.
  EXPECT_EQ(claim["metadata"]["labels"], json::parse(R"({"brelmoth.com/managed-by":"vorlank-runner",
                            "brelmoth.com/runner":"abcd1234","brelmoth.com/system-id":"s_sys"})"));
  EXPECT_EQ(claim["spec"], json::parse(R"({"accessModes":["ReadWriteOnce"],
      "resources":{"requests":{"storage":"10Gi"}},"storageClassName":"fast"})"));
  EXPECT_EQ(::brelmoth::testing::KubeSchemaErrors({claim.dump()}), "");
  auto pod_cache = [&](Executor& e) {
    // Reads through client_, so it must be called before the next make() replaces that pointer.
    return json::parse(
        kube::ToJSON(client_->Object<kube::Pod>("default", e.pod_name())))["spec"]["volumes"][1];
  };
  EXPECT_EQ(
      pod_cache(*first),
      json::parse(
          R"({"name":"cache","persistentVolumeClaim":{"claimName":"vorlank-cache-abcd1234"}})"));

  // Another job of the runner finds it and uses it.
  testing::MemoryClient* shared_client = client_;
  auto second = make();
  // Copies the claim over from the first executor's client, which is still alive, as each executor
  // has a client of its own.
  client_->Put("default", shared_client->Object<kube::PersistentVolumeClaim>(
                              "default", "vorlank-cache-abcd1234"));
  ASSERT_FALSE(second->Prepare(rt::Scope()));
  EXPECT_EQ(pod_cache(*second)["persistentVolumeClaim"]["claimName"], "vorlank-cache-abcd1234");
  // The log is shared by all executors of the Bed, so this covers the first two jobs; the third is
  // expected to warn.
  EXPECT_TRUE(log_.data().find("WARNING") == std::string::npos) << log_.data();

  // A claim of that name without the runner's labels is not used.
  auto third = make();
  // Carries the right name but no labels, like a claim that somebody else created in the shared
  // namespace.
  kube::PersistentVolumeClaim planted;
  planted.Metadata = kube::ObjectMeta{};
  planted.Metadata.value.Name = std::string("vorlank-cache-abcd1234");
  client_->Put("default", planted);
  ASSERT_FALSE(third->Prepare(rt::Scope()));
  // The job goes on with an empty temporary directory and does not mount a volume of unknown
  // origin.
  EXPECT_EQ(pod_cache(*third), json::parse(R"({"name":"cache","emptyDir":{}})"));
  EXPECT_THAT(
      log_.data(),
      HasSubstr("\x1b[0;33mWARNING: The cache volume vorlank-cache-abcd1234 is not available "
                "(a claim of that name exists without this runner's labels); this job uses a "
                "temporary cache directory instead.\x1b[0;m\n"));
  EXPECT_FALSE(third->Cleanup(rt::Scope()));
  // The claim stays after Cleanup, because the job did not create it.
  EXPECT_TRUE(
      client_->Has(kube::Kind::kPersistentVolumeClaim, "default", "vorlank-cache-abcd1234"));
}

TEST_F(KubernetesExecutorTest, BadRegistryCredentialsAreAConfigurationError) {
  // Broken credentials come from the job's configuration, so the reason must not be a system
  // failure.
  job_.DockerAuthConfig = "not json";
  rt::Error err = make()->Prepare(rt::Scope());
  EXPECT_EQ(err.Message(), "DOCKER_AUTH_CONFIG is not valid JSON");
  EXPECT_EQ(ReasonOf(err), "runner_configuration_error");

  // Only white space counts as no credentials at all: Prepare succeeds and no pull secret is made.
  job_.DockerAuthConfig = "  \n";
  auto e = make();
  ASSERT_FALSE(e->Prepare(rt::Scope()));
  EXPECT_FALSE(client_->Has(kube::Kind::kSecret, e->namespace_name(), e->pod_name() + "-pull"));
}

TEST_F(KubernetesExecutorTest, BadSectionSettingsFailBeforeThePod) {
  // Valid JSON, but not a patch the pod can take. Only the start of the message is compared, since
  // the rest is the detail of the failure.
  kc().PodSpecPatch = "[]";
  auto e = make();
  rt::Error err = e->Prepare(rt::Scope());
  EXPECT_THAT(err.Message(), ::testing::StartsWith("kubernetes.pod_spec_patch: "));
  EXPECT_EQ(ReasonOf(err), "runner_configuration_error");
  EXPECT_FALSE(client_->Has(kube::Kind::kPod, e->namespace_name(), e->pod_name()));
}

TEST_F(KubernetesExecutorTest, ActiveDeadline) {
  kc().NamespaceStrategy = "shared";
  kc().Namespace = "default";
  // A job without a timeout gets 21600 seconds, six hours. Ninety minutes give 5400 + 600 = 6000,
  // with the same ten minutes on top as in the per-job test.
  for (auto [timeout, want] : {std::pair{rt::Duration{}, int64_t{21600}},
                               std::pair{rt::Duration(std::chrono::minutes(90)), int64_t{6000}}}) {
    job_.Timeout = timeout;
    auto e = make();
    ASSERT_FALSE(e->Prepare(rt::Scope()));
    EXPECT_EQ(
        client_->Object<kube::Pod>("default", e->pod_name()).Spec.value.ActiveDeadlineSeconds.value,
        want);
  }
}

TEST_F(KubernetesExecutorTest, PlatformIsIgnoredWithAWarning) {
  // An image option that has no effect here must be mentioned to the user but must not fail the
  // job.
  job_.Image->Docker = api::DockerOptions{.Platform = "linux/arm64"};
  ASSERT_FALSE(make()->Prepare(rt::Scope()));
  EXPECT_THAT(log_.data(), HasSubstr("\x1b[0;33mWARNING: image:docker:platform is ignored by the "
                                     "Kubernetes executor: the cluster schedules by node "
                                     "architecture. Use a node selector for kubernetes.io/arch "
                                     "instead.\x1b[0;m\n"));
}

// A container is shown either as running or as waiting with a reason, the two states the wait for
// services has to tell apart.
kube::ContainerStatus status(std::string name, bool running) {
  kube::ContainerStatus s;
  s.Name = std::move(name);
  kube::ContainerState state;
  if (running) {
    state.Running = kube::ContainerStateRunning{};
  } else {
    kube::ContainerStateWaiting w;
    w.Reason = std::string("ContainerCreating");
    state.Waiting = w;
  }
  s.State = state;
  return s;
}

TEST_F(KubernetesExecutorTest, WaitForServicesWarnsAboutThoseThatDoNotStart) {
  // One second keeps the test short, as it has to sit through the whole wait.
  kc().WaitForServicesTimeout = 1;
  job_.Services = {api::Image{.Name = "postgres", .Alias = "db"},
                   api::Image{.Name = "redis", .Alias = "cache"}, api::Image{.Name = "minio"}};
  auto e = make();
  client_->on_create_pod = [](kube::Pod& pod) {
    auto& statuses = pod.Status.value.ContainerStatuses.value;
    // db runs and cache is stuck, while the third service gets no status at all. Only the stuck
    // one is expected in the warnings.
    statuses.push_back(status("svc-0-db", true));
    statuses.push_back(status("svc-1-cache", false));
  };
  client_->logs["svc-1-cache"] = "booting\nstill booting\n";
  ASSERT_FALSE(e->Prepare(rt::Scope()));
  // The warning names the service by its image, redis, whereas its log is requested under the
  // container's name, svc-1-cache.
  EXPECT_THAT(log_.data(),
              HasSubstr("Waiting for services to be up and running (timeout 1 seconds)...\n"
                        "\x1b[0;33mWARNING: The service redis did not start within 1 seconds.\n\n"
                        "Last output:\nbooting\nstill booting\n\x1b[0;m\n"));
  EXPECT_THAT(log_.data(), Not(HasSubstr("The service postgres")));
  EXPECT_THAT(log_.data(), Not(HasSubstr("The service minio")));
  EXPECT_THAT(client_->Calls(), ::testing::Contains("logs svc-1-cache tail=20"));

  // Without a log the tail says so; with a timeout of 0 nothing waits.
  client_->logs.clear();
  auto unavailable = make();
  client_->on_create_pod = [](kube::Pod& pod) {
    pod.Status.value.ContainerStatuses.value.push_back(status("svc-2-minio", false));
  };
  ASSERT_FALSE(unavailable->Prepare(rt::Scope()));
  // The text is new in the shared log: the first executor had output to show for its service.
  EXPECT_THAT(log_.data(), HasSubstr("Last output:\n(logs unavailable)\x1b[0;m\n"));
  kc().WaitForServicesTimeout = 0;
  kc().PollInterval.Value = std::chrono::hours(1);  // the watcher stays quiet
  auto none = make();
  ASSERT_FALSE(none->Prepare(rt::Scope()));
  // Only the start's look at the pod.
  EXPECT_EQ(std::ranges::count_if(client_->Calls(),
                                  [](const std::string& c) { return c.starts_with("get Pod"); }),
            1);
}

kube::PodStatus podStatus(std::string_view json) {
  kube::Pod pod;
  // Lets a test write the status alone. The doubled braces are how fmt prints a single one.
  rt::Error err = kube::FromJSON(fmt::format(R"({{"status":{}}})", json), pod, "pod");
  // EXPECT and not ASSERT, because ASSERT needs a function that returns nothing.
  EXPECT_FALSE(err) << err.Message();
  return pod.Status.value;
}

kube::Event eventAt(std::string name, std::string field, std::string when, std::string reason) {
  kube::Event e;
  e.Metadata = kube::ObjectMeta{};
  e.Metadata.value.Name = name;
  // Sets just the one time field that is named, so that a test can tell which field the executor
  // falls back to.
  if (field == "lastTimestamp") e.LastTimestamp = when;
  if (field == "eventTime") e.EventTime = when;
  if (field == "creationTimestamp") e.Metadata.value.CreationTimestamp = when;
  e.Reason = std::move(reason);
  // The space and line break at the end must be gone when the message reaches the log.
  e.Message = name + " \n";
  return e;
}

// Each row gives a pod that cannot start, either through its status or through a failing read,
// with the reason and text Prepare must return. Wrong reasons would blame the runner for a user's
// mistake or the other way round.
TEST_F(KubernetesExecutorTest, PodStartFailuresEndPrepareWithTheirReason) {
  kc().PollInterval.Value = std::chrono::milliseconds(20);
  // Short enough to pass within the test; the expected message quotes the same 200ms.
  kc().NodeLostTimeout.Value = std::chrono::milliseconds(200);
  // The blank after "denied" must not show in the final text, and "denied" is what brings the hint
  // about credentials.
  const std::string pull_failure = R"({"phase":"Pending","containerStatuses":[{"name":"build",
      "image":"r/x:1","state":{"waiting":{"reason":"ErrImagePull","message":"denied "}}}]})";
  const struct {
    std::string status;  // empty: the pod is read with `read_error`
    rt::Error read_error;
    std::string reason, text;
  } cases[] = {
      {pull_failure,
       {},
       "image_pull_failure",
       "the image r/x:1 of the build container could not be pulled: denied (this looks like an "
       "authentication problem: set DOCKER_AUTH_CONFIG or kubernetes.image_pull_secrets)"},
      {R"({"phase":"Failed","reason":"DeadlineExceeded"})",
       {},
       "job_execution_timeout",
       "the job pod reached its deadline"},
      {R"({"phase":"Unknown","reason":"NodeLost"})",
       {},
       "runner_system_failure",
       "the node running this job has been unreachable for 200ms"},
      {"", kube::MakeStatusError({.Code = 404, .Reason = "NotFound", .Message = "gone"}),
       "runner_system_failure", "the job pod disappeared before it started"},
      {"", rt::Error("connection reset"), "runner_system_failure",
       "reading the job pod failed: connection reset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = make();
    // Pods start by themselves only in the rows with a read error; otherwise the given status has
    // to stay as it is.
    client_->start_pods = c.status.empty();
    client_->on_create_pod = [&](kube::Pod& pod) {
      if (!c.status.empty()) pod.Status = podStatus(c.status);
    };
    // Set after make(), because the failure belongs to the client created there.
    if (c.read_error) client_->FailNext("get Pod", c.read_error);
    rt::Error err = e->Prepare(rt::Scope());
    EXPECT_EQ(ReasonOf(err), c.reason);
    EXPECT_EQ(err.Message(), c.text);
    EXPECT_FALSE(e->Cleanup(rt::Scope()));
  }
}

TEST_F(KubernetesExecutorTest, SlowPodStartSaysWhyOnceThenTimesOut) {
  kc().PollInterval.Value = std::chrono::milliseconds(50);
  // The start is looked into every 2 s, so 4.5 s leave room for two checks, at about 2 and 4 s.
  // With fewer, the test could not show that a repeated line is left out.
  kc().PollTimeout.Value = std::chrono::milliseconds(4500);
  auto e = make();
  client_->start_pods = false;
  client_->on_create_pod = [](kube::Pod& pod) {
    pod.Status = podStatus(R"({"phase":"Pending","containerStatuses":[
        {"name":"build","state":{"waiting":{"reason":"ContainerCreating"}}}]})");
  };
  // The latest event by its last-seen time, else its event time, else its creation time.
  for (const kube::Event& ev :
       {eventAt("pulling", "lastTimestamp", "2026-12-17T07:00:05Z", "Pulling"),
        eventAt("assigned", "eventTime", "2026-12-17T07:00:09.000001Z", "Scheduled"),
        eventAt("created", "creationTimestamp", "2026-12-17T07:00:07Z", "Created")}) {
    // The times are 05, 09 and 07, each in another field. "assigned" is the latest and must win,
    // although its time carries microseconds and stands in eventTime.
    client_->Put(e->namespace_name(), ev);
  }
  rt::Error err = e->Prepare(rt::Scope());
  EXPECT_EQ(ReasonOf(err), "runner_system_failure");
  // The timeout message ends with the same explanation as the progress line, so the cause is also
  // in the job's final error.
  EXPECT_EQ(err.Message(),
            "the job pod did not start within 4.5s: the build container is ContainerCreating "
            "(Scheduled: assigned)");
  // Checked every 2 s; the same text is written once.
  const std::string line =
      "Waiting for the job pod: the build container is ContainerCreating (Scheduled: assigned)\n";
  EXPECT_THAT(log_.data(), HasSubstr(line));
  // The first match is also the last, so the unchanged state was written once.
  EXPECT_EQ(log_.data().find(line), log_.data().rfind(line));
  EXPECT_FALSE(e->Cleanup(rt::Scope()));
}

// A bare map of registries is wrapped in "auths", and a complete document keeps its other keys. A
// missing "auth" is made from user and password: "u:p" in Base64 is dTpw, and a user without
// password, "v:", gives djo=. An existing "auth" is kept, and an entry whose username is not a
// string stays unchanged.
TEST(DockerConfigJSONTest, Cases) {
  const struct {
    std::string in, want;
  } cases[] = {
      {R"({"r.local":{"username":"u","password":"p"}})",
       R"({"auths":{"r.local":{"auth":"dTpw","password":"p","username":"u"}}})"},
      {R"({"auths":{"r":{"auth":"keep","username":"u"}},"credHelpers":{}})",
       R"({"auths":{"r":{"auth":"keep","username":"u"}},"credHelpers":{}})"},
      {R"({"auths":{"r":{"username":7,"password":"p"},"s":{"username":"v"}}})",
       R"({"auths":{"r":{"password":"p","username":7},"s":{"auth":"djo=","username":"v"}}})"},
  };
  for (const auto& c : cases) {
    auto got = dockerConfigJSON(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want);
  }
  // An array and a string are valid JSON but not objects, and they get the same message as broken
  // text.
  for (const char* bad : {"", "[]", "\"x\"", "{"}) {
    auto got = dockerConfigJSON(bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "DOCKER_AUTH_CONFIG is not valid JSON");
  }
}

TEST(DenyAllPolicyTest, RulesInOrder) {
  // A network is passed but no ports, and so no rule for it appears: what remains is DNS. The
  // empty selector applies the policy to every pod of the namespace.
  const kube::NetworkPolicy none = denyAllPolicy("p", "ns", {}, {}, {"10.1.0.0/16"}, {});
  EXPECT_EQ(json::parse(kube::ToJSON(none))["spec"], json::parse(R"({"podSelector":{},
      "egress":[{"ports":[{"protocol":"UDP","port":53},{"protocol":"TCP","port":53}],
        "to":[{"podSelector":{"matchLabels":{"k8s-app":"kube-dns"}},"namespaceSelector":{}}]}],
      "policyTypes":["Ingress","Egress"]})"));
  const kube::NetworkPolicy open =
      denyAllPolicy("p", "ns", {{"a", "b"}}, {{"sel", "x"}}, {"10.1.0.0/16"}, {80, 443});
  const json spec = json::parse(kube::ToJSON(open))["spec"];
  // DNS, public addresses and the listed networks, in that order; the checks below rely on the
  // positions.
  ASSERT_EQ(spec["egress"].size(), 3u);
  // The public rule opens the two ports to everything except private, loopback, link-local and
  // similar ranges.
  EXPECT_EQ(spec["egress"][1], json::parse(R"({"ports":[{"protocol":"TCP","port":80},
      {"protocol":"TCP","port":443}],"to":[{"ipBlock":{"cidr":"0.0.0.0/0","except":["10.0.0.0/8",
      "172.16.0.0/12","192.168.0.0/16","169.254.0.0/16","127.0.0.0/8","100.64.0.0/10",
      "192.0.0.0/24"]}}]})"));
  EXPECT_EQ(spec["egress"][2]["to"], json::parse(R"([{"ipBlock":{"cidr":"10.1.0.0/16"}}])"));
  // The selector comes from the fourth argument; the labels in the third describe the policy
  // object itself.
  EXPECT_EQ(spec["podSelector"], json::parse(R"({"matchLabels":{"sel":"x"}})"));
  json object = json::parse(kube::ToJSON(open));
  object["apiVersion"] = "networking.k8s.io/v1";
  object["kind"] = "NetworkPolicy";
  EXPECT_EQ(::brelmoth::testing::KubeSchemaErrors({object.dump()}), "");
}

}  // namespace
}  // namespace brelmoth::executor::kubernetes
