/*
 * Lets tests work against a live Docker Engine and a password-protected registry. The fixture
 * connects in SetUp, or gives up when the Engine or a test image is lacking, and in TearDown
 * removes what carries the label of this run; objects a test creates must therefore carry that
 * label, and images must be registered for removal. The registry is a child process with its own
 * directory, started and awaited by Start and ended by the destructor. Push and Auth use the
 * credentials given to Start.
 */
#include "internal/testing/engine_testbed.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/http/transport.h"
#include "internal/rt/crypto.h"
#include "internal/rt/fd.h"
#include "internal/rt/tempfile.h"
#include "internal/testing/git_server.h"

extern char** environ;

namespace brelmoth::testing {
namespace {

using namespace std::chrono_literals;

bool underCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

// Why the Engine cannot be used, or "" when it can.
std::string unusable(engine::Engine& e, const rt::Scope& scope) {
  auto ping = e.Ping(scope.WithTimeout(10s));
  if (!ping) return "no Docker Engine answers: " + ping.error().Message();
  for (std::string_view image : {kJobImage, kHelperImage}) {
    auto found = e.InspectImage(scope, image, std::nullopt);
    if (!found) {
      return "the test image " + std::string(image) +
             " is missing (scripts/testbed.sh builds it): " + found.error().Message();
    }
  }
  return "";
}

// Port 0 lets the kernel pick a port; the socket closes on return, so that the registry can bind
// the number. -1 when the bind fails.
int freePort() {
  rt::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  socklen_t len = sizeof addr;
  ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

}  // namespace

const std::string& TestRunID() {
  // Made on first use and kept for the process, so labels and filters agree; the random part tells
  // concurrent runs on one Engine apart.
  static const std::string id = "run-" + rt::RandomHex(6).value();
  return id;
}

engine::Labels EngineTest::TestLabels() { return {{std::string(kTestRunLabel), TestRunID()}}; }

engine::ListFilter EngineTest::TestFilter() {
  return {.Labels = {std::string(kTestRunLabel) + "=" + TestRunID()}};
}

void EngineTest::SetUp() {
  scope_ = rt::Scope().WithTimeout(5min);
  auto client = engine::NewClient({});
  std::string why = client ? unusable(**client, scope_) : client.error().Message();
  // FAIL and GTEST_SKIP both return from here, which leaves engine_ empty and the test body unrun.
  // Under CI a missing Engine is a failure and not a skip.
  if (!why.empty()) {
    if (underCI()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  engine_ = std::move(*client);
}

void EngineTest::TearDown() {
  // GoogleTest calls TearDown after a skipped or failed SetUp too.
  if (!engine_) return;
  // A new scope, as the test may have used up the time of scope_.
  rt::Scope scope = rt::Scope().WithTimeout(2min);
  // Containers go first, because the Engine refuses to remove networks and volumes that are in
  // use. Results of the removals are dropped, so one failure does not keep the others from being
  // tried.
  auto containers = engine_->ListContainers(scope, {.All = true, .Filter = TestFilter()});
  ASSERT_TRUE(containers) << containers.error().Message();
  for (const auto& c : *containers) {
    (void)engine_->RemoveContainer(scope, c.Id.value, {.Force = true, .RemoveVolumes = true});
  }
  if (auto networks = engine_->ListNetworks(scope, TestFilter())) {
    for (const auto& n : *networks) (void)engine_->RemoveNetwork(scope, n.Id.value);
  }
  if (auto volumes = engine_->ListVolumes(scope, TestFilter())) {
    for (const auto& v : *volumes) (void)engine_->RemoveVolume(scope, v.Name.value, true);
  }
  for (const std::string& image : images_) Docker({"rmi", "-f", image});
}

std::string EngineTest::CreateJobContainer(std::vector<std::string> cmd,
                                           engine::ContainerConfig config,
                                           engine::HostConfig host) {
  // Image, command and labels of the given config are overwritten; without the run label TearDown
  // would not find the container.
  config.Image = std::string(kJobImage);
  config.Cmd = std::move(cmd);
  config.Labels = TestLabels();
  auto created = engine_->CreateContainer(scope_, config, host, {}, std::nullopt, "");
  EXPECT_TRUE(created) << created.error().Message();
  return created ? created->Id.value : "";
}

void EngineTest::RemoveImageAtEnd(std::string ref) { images_.push_back(std::move(ref)); }

DockerOutput Docker(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"docker"};
  argv.insert(argv.end(), args.begin(), args.end());
  CommandOutput out = RunCommand(argv);
  return {out.exit_code, out.output};
}

rt::Result<std::unique_ptr<TestRegistry>> TestRegistry::Start(std::string user,
                                                              std::string password) {
  // From here on an early return destroys r, which removes the directory and stops a registry that
  // was started.
  std::unique_ptr<TestRegistry> r(new TestRegistry());
  auto dir = rt::MkdirTemp("", "brelmoth-registry-*");
  if (!dir) return rt::Fail(dir.error());
  r->dir_ = *dir;
  r->user_ = std::move(user);
  r->password_ = std::move(password);
  int port = freePort();
  if (port < 0) return rt::Fail(rt::Error("no free port"));
  r->host_ = "127.0.0.1:" + std::to_string(port);

  // -n prints the user and hash instead of writing a file, -b takes the password as an argument,
  // and -B picks bcrypt, the hash the registry accepts.
  CommandOutput hash = RunCommand({"htpasswd", "-Bbn", r->user_, r->password_});
  if (hash.exit_code != 0) return rt::Fail(rt::Error("htpasswd: " + hash.output));
  std::ofstream(r->dir_ + "/htpasswd") << hash.output;
  std::ofstream(r->dir_ + "/config.yml")
      << "version: 0.1\nlog:\n  level: error\nstorage:\n  filesystem:\n    rootdirectory: "
      << r->dir_ << "/data\nhttp:\n  addr: " << r->host_
      << "\nauth:\n  htpasswd:\n    realm: brelmoth-test\n    path: " << r->dir_ << "/htpasswd\n";

  std::string config = r->dir_ + "/config.yml";
  std::string log = r->dir_ + "/registry.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const char* argv[] = {"docker-registry", "serve", config.c_str(), nullptr};
  int rc = posix_spawnp(&r->pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (rc != 0) return rt::Fail(rt::Errorf("start docker-registry: {}", rt::OsError(rc)));

  // Ready once /v2/ asks for credentials.
  auto transport = http::HttpTransport::New({});
  if (!transport) return rt::Fail(transport.error());
  rt::Scope scope = rt::Scope().WithTimeout(30s);
  // A refused connection or a try that exceeds 1s leads to the next round 20ms later, until the
  // 30s run out.
  while (true) {
    auto reply = (*transport)
                     ->RoundTrip(scope.WithTimeout(1s), {.method = "GET",
                                                         .url = "http://" + r->host_ + "/v2/",
                                                         .bypass_proxy = true});
    if (reply && (*reply)->status() == 401) return r;
    if (::waitpid(r->pid_, nullptr, WNOHANG) == r->pid_) {
      // The child is reaped, so its number may go to another process; -1 keeps the destructor from
      // signalling that one.
      r->pid_ = -1;
      return rt::Fail(rt::Error("docker-registry ended at start"));
    }
    if (rt::Error e = rt::Sleep(scope, 20ms)) return rt::Fail(rt::Wrap(e, "docker-registry"));
  }
}

TestRegistry::~TestRegistry() {
  // The check matters to kill, where -1 would address every process it may signal. Waiting for the
  // exit means the registry no longer writes when its directory is removed.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

rt::Result<std::string> TestRegistry::Push(std::string_view local, std::string_view repo) {
  std::string ref = host_ + "/" + std::string(repo);
  // A Docker configuration inside dir_ keeps this login out of the user's own.
  std::string config = dir_ + "/docker-config";
  std::filesystem::create_directories(config);
  // The order matters: the push needs both the login and the new name. The final rmi drops that
  // name, while the local image keeps its own.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--config", config, "login", "-u", user_, "-p", password_, host_},
           {"tag", std::string(local), ref},
           {"--config", config, "push", ref},
           {"rmi", ref}}) {
    DockerOutput out = Docker(args);
    if (out.exit_code != 0) {
      // Names the subcommand alone: args[2] after "--config" and its value, as in "docker push",
      // else args[0].
      return rt::Fail(rt::Errorf("docker {}: {}", args[args[0] == "--config" ? 2 : 0], out.output));
    }
  }
  return ref;
}

std::string TestRegistry::Auth() const {
  return engine::EncodeAuthConfig(
      {.username = user_, .password = password_, .serveraddress = host_});
}

}  // namespace brelmoth::testing
