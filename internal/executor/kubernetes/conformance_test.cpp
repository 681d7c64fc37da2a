// The Kubernetes executor against the conformance suite of the Executor interface, on the fake
// API server whose pods run on the Engine of this machine. The project and temporary
// directories are seeded and inspected through the pod's helper container, as a user of the
// cluster would.
#include "internal/executor/conformance/conformance.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/executor/kubernetes/kubernetes_executor.h"
#include "internal/executor/kubernetes/memory_client_for_test.h"
#include "internal/executor/kubernetes/transfer.h"
#include "internal/kube/client_http.h"
#include "internal/testing/kube/engine_pods.h"
#include "internal/testing/kube/fake_kube_server.h"

namespace brelmoth::executor::kubernetes {
namespace {

namespace bed = ::brelmoth::testing::kube;

// Gives the conformance suite an executor and a way to look into its pod. `Make` comes first: the
// file methods use the server, job and executor it sets up.
class KubernetesHarness : public conformance::Harness {
 public:
  std::string Shell() const override { return "sh"; }

  rt::Result<std::unique_ptr<executor::Executor>> Make(rt::Writer& log) override {
    auto pods = bed::EnginePods::Connect();
    // Without an Engine to run the pods, the error goes back to the suite before anything is
    // built.
    if (!pods) return rt::Fail(pods.error());
    bed::FakeKubeServer::Options options;
    options.pods = std::move(*pods);
    server_ = std::make_unique<bed::FakeKubeServer>(std::move(options));

    runner_.Executor = "kubernetes";
    runner_.ResolvedToken = "bcrt_conform1" + std::string(35, 'c');
    runner_.Kubernetes = std::make_shared<config::Kubernetes>();
    config::Kubernetes& kc = *runner_.Kubernetes;
    // The file methods below run cat, mkdir, ln, rm and stat in this image.
    kc.HelperImage = "alpine:3.24";
    kc.NetworkPolicy.emplace();
    kc.Cache.emplace();
    kc.TerminateGracePeriod.Value = std::chrono::seconds(1);
    kc.CleanupGracePeriod.Value = std::chrono::seconds(1);
    // The pod start is polled often, so that each case waits for the pod, not for the poll.
    kc.PollInterval.Value = std::chrono::milliseconds(200);
    Job job;
    job.ID = 31;
    job.Shell = "sh";
    job.BuildsDir = "/builds";
    job.CacheDir = "/cache";
    job.ProjectDir = "/builds/conform/0/g/p";
    // The result, /builds/conform/0/g/p.tmp, lies beside the project directory and not in it, so
    // `RemoveProjectDir` leaves it in place.
    job.TmpDir = job.ProjectDir + ".tmp";
    job.HostSourcesDir = ::testing::TempDir() + "kube-conformance-sources";
    job.Timeout = std::chrono::minutes(10);
    job.Image = api::Image{.Name = "brelmoth-test/job:latest"};
    // The job holds a pointer to the suite's writer, which therefore has to outlive the executor.
    job.Log = &log;
    job_ = job;
    // The executor gets a client of its own, and its policy check is answered with yes on the
    // spot, so no dry run is sent.
    auto executor = std::make_unique<Executor>(
        runner_, job,
        ClusterAccess{.Client = client(),
                      .CheckPolicies = [](const rt::Scope&, kube::Client&, std::string_view) {
                        return PolicySupport{.Supported = true};
                      }});
    // Taken before ownership moves to the suite. The pointer serves only to ask for the pod's
    // namespace and name, and is valid only as long as the suite keeps the executor.
    executor_ = executor.get();
    return std::unique_ptr<executor::Executor>(std::move(executor));
  }

  std::string TmpDir() const override { return job_.TmpDir; }
  // The temporary directory holds file variables only, side by side.
  bool WritesSubdirectories() const override { return false; }
  bool OutputMayTrailRun() const override { return true; }

  // The content travels on standard input, so it needs no quoting and may hold any bytes; only the
  // path becomes part of the script.
  void PutFile(std::string_view name, std::string_view content) override {
    helper("cat > " + quoteSh(inProject(name)), std::string(content));
  }
  // There is no -p, so a missing parent or an existing directory fails the test.
  void PutDir(std::string_view name) override { helper("mkdir " + quoteSh(inProject(name))); }
  // The target is written into the link as given; only the link's own name is placed in the
  // project directory.
  void PutSymlink(std::string_view name, std::string_view target) override {
    helper("ln -s " + quoteSh(target) + " " + quoteSh(inProject(name)));
  }
  void RemoveProjectDir() override { helper("rm -rf " + quoteSh(job_.ProjectDir)); }
  std::string OutsideFile() const override { return "/etc/passwd"; }

  // Nothing is returned for a missing path, for one that is not a regular file, and for a command
  // that failed.
  std::optional<FileState> Inspect(std::string_view path) override {
    auto mode = run("[ -f " + quoteSh(path) + " ] && stat -c %a " + quoteSh(path), "");
    if (!mode) return std::nullopt;
    auto content = run("cat " + quoteSh(path), "");
    if (!content) return std::nullopt;
    // `stat` prints the mode in octal with a newline, where parsing stops: "644\n" read in base 8
    // gives 420, which is 0644.
    return FileState{.Content = *content,
                     .Mode = static_cast<uint32_t>(std::strtoul(mode->c_str(), nullptr, 8))};
  }

 private:
  std::unique_ptr<kube::Client> client() {
    kube::RestConfig rc;
    rc.Host = server_->URL();
    rc.CAFile = server_->CAFile();
    rc.BearerToken = server_->AdminToken();
    auto c = kube::NewClient(rc);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }

  std::string inProject(std::string_view name) const {
    return job_.ProjectDir + "/" + std::string(name);
  }

  // `sh -c script` in the job pod's helper container with `input` on its standard input.
  rt::Result<std::string> run(const std::string& script, std::string input) {
    // Made on first use, when the server is already up, and then kept for later commands.
    if (!cluster_) cluster_ = client();
    testing::TextReader in(std::move(input));
    rt::StringWriter out;
    // The helper container is used because it mounts the builds volume. The pod is looked up by
    // name on each call, so it must have been started by then.
    rt::Error err =
        cluster_->Exec(rt::Scope(), kube::ExecOptions{.Namespace = executor_->namespace_name(),
                                                      .Pod = executor_->pod_name(),
                                                      .Container = "helper",
                                                      .Command = {"sh", "-c", script},
                                                      .Stdin = &in,
                                                      .Stdout = &out});
    if (err) return rt::Fail(err);
    return out.data();
  }

  // A failed ASSERT returns from this function only: the failure is recorded, but the calling test
  // goes on.
  void helper(const std::string& script, std::string input = "") {
    auto done = run(script, std::move(input));
    ASSERT_TRUE(done) << script << ": " << done.error().Message();
  }

  // Declared before the client, so it is destroyed after it.
  std::unique_ptr<bed::FakeKubeServer> server_;
  std::unique_ptr<kube::Client> cluster_;
  config::Runner runner_;
  Job job_;
  Executor* executor_ = nullptr;
};

// Initialising this constant registers the suite, before the tests run. The factory makes a new
// harness on each call, so no server or job is carried over from another one.
const bool kRegistered = conformance::Register(
    "KubernetesConformance", [] { return std::make_unique<KubernetesHarness>(); });

}  // namespace
}  // namespace brelmoth::executor::kubernetes
