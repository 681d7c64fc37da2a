/*
 * Sets up and tears down the fake API server and gives tests their controls over it. Requests, the
 * controller thread and test calls meet in Impl: `mu` guards the bookkeeping, while objects live
 * in the store. A store change raises `generation` and signals `changed`, which wakes the
 * controller loop and WaitFor; stopping uses the same signal. Code that touches the store does so
 * without holding `mu`, because the store's listener locks it.
 */
#include "internal/testing/kube/fake_kube_server.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "internal/rt/crypto.h"
#include "internal/rt/rfc3339.h"
#include "internal/rt/tempfile.h"
#include "internal/testing/fake_coordinator.h"
#include "internal/testing/kube/api_paths.h"
#include "internal/testing/kube/fake_kube_impl.h"

namespace brelmoth::testing::kube {

FakeKubeServer::FakeKubeServer() : FakeKubeServer(Options{}) {}

FakeKubeServer::FakeKubeServer(Options options) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.options = std::move(options);
  auto dir = rt::MkdirTemp(std::filesystem::temp_directory_path().string(), "fake-kube-*");
  if (!dir) {
    // A constructor has no result to carry the error, so the test program ends here with the
    // message.
    std::fprintf(stderr, "fake kubernetes server: %s\n", dir.error().Message().c_str());
    std::abort();
  }
  m.dir = *dir;
  m.certs = MakeTestCertificates(m.dir);
  m.admin_token = "fake-admin-" + rt::RandomHex(16).value();
  m.tokens[m.admin_token] = "admin";
  // A default Rule has "*" in its four matching fields and no namespace, which grants everything
  // everywhere.
  m.rules["admin"].push_back(Rule{});
  bool runs_pods = m.options.pods != nullptr;
  // Pods are deleted gracefully only when a runtime is there to stop and then remove them. Without
  // one, a pod marked deleted would stay in the store.
  m.store.graceful = [runs_pods](const std::string& resource, const Json&, std::optional<int64_t>) {
    return runs_pods && resource == "pods";
  };
  m.store.SetListener([this] {
    std::lock_guard lock(impl_->mu);
    ++impl_->generation;
    impl_->changed.notify_all();
  });
  Json node = {{"metadata", {{"name", "fake-node"}, {"labels", {{"kubernetes.io/os", "linux"}}}}},
               {"status", {{"conditions", {{{"type", "Ready"}, {"status", "True"}}}}}}};
  (void)m.store.Create(*FindResource("", "nodes"), "", node, false);
  // The runtime is attached before the controller starts, since the first pass may already hand it
  // pods. The HTTP server does not exist yet, so Attach must not call URL() or WriteKubeconfig().
  if (m.options.pods) m.options.pods->Attach(*this);
  m.controller.Spawn("kube-control", [this] { controllerLoop(); });
  m.http = std::make_unique<HttpServer>(
      m.certs.cert_file, m.certs.key_file,
      [this](const HttpRequest& req, ResponseWriter& w) { serve(req, w); });
  m.server = m.http.get();
  // Requests that came in during the assignment wait in serve for this event, so it has to follow
  // the setting of `server`.
  m.published.Set();
}

FakeKubeServer::~FakeKubeServer() {
  {
    std::lock_guard lock(impl_->mu);
    // Set under the lock, so a thread that has just tested `stopping` and is about to wait cannot
    // miss the signal. It wakes the controller loop, WaitFor and SleepFor.
    impl_->stopping = true;
    impl_->changed.notify_all();
  }
  // Pods first: their Engine calls end, so request handlers waiting on them return and the
  // HTTP server can join its threads.
  if (impl_->options.pods) impl_->options.pods->Shutdown();
  impl_->http.reset();
  impl_->controller.Wait();
  std::error_code ec;
  // The error_code form does not throw for file system errors, which matters in a destructor.
  // Certificates and kubeconfigs vanish with the directory.
  std::filesystem::remove_all(impl_->dir, ec);
}

std::string FakeKubeServer::URL() const {
  return "https://127.0.0.1:" + std::to_string(impl_->http->Port());
}
const std::string& FakeKubeServer::CAFile() const { return impl_->certs.ca_file; }
const std::string& FakeKubeServer::AdminToken() const { return impl_->admin_token; }
ObjectStore& FakeKubeServer::Store() { return impl_->store; }

void FakeKubeServer::AddToken(std::string token, std::string user) {
  std::lock_guard lock(impl_->mu);
  // Binding a known token again moves it to the new user. Until Grant is called for that user, its
  // object requests get 403.
  impl_->tokens[std::move(token)] = std::move(user);
}

void FakeKubeServer::Grant(const std::string& user, Rule rule) {
  std::lock_guard lock(impl_->mu);
  impl_->rules[user].push_back(std::move(rule));
}

std::string FakeKubeServer::WriteKubeconfig(const std::string& token) const {
  // The random suffix lets kubeconfigs for several tokens exist side by side. The file lasts as
  // long as the server.
  std::string path = impl_->dir + "/kubeconfig-" + rt::RandomHex(4).value();
  std::ofstream out(path);
  out << "apiVersion: v1\nkind: Config\nclusters:\n- name: fake\n  cluster:\n    server: " << URL()
      << "\n    certificate-authority: " << impl_->certs.ca_file
      << "\nusers:\n- name: fake\n  user:\n    token: "
      << (token.empty() ? impl_->admin_token : token)
      << "\ncontexts:\n- name: fake\n  context:\n    cluster: fake\n    user: fake\n"
         "    namespace: default\ncurrent-context: fake\n";
  return path;
}

// `object` must have "metadata", as a const lookup does not create it. An object without a
// namespace, such as a node, has its event stored in "default". Repeated events are not merged:
// each call stores a new one with count 1 and a random name suffix.
void FakeKubeServer::RecordEvent(const Json& object, std::string_view type, std::string_view reason,
                                 std::string_view message) {
  const Json& meta = object["metadata"];
  std::string ns = meta.value("namespace", "default");
  std::string when = rt::FormatRFC3339(std::chrono::system_clock::now(), rt::Fraction::kNone);
  Json event = {{"metadata", {{"name", meta.value("name", "") + "." + rt::RandomHex(8).value()}}},
                {"involvedObject",
                 {{"kind", object.value("kind", "")},
                  {"namespace", ns},
                  {"name", meta.value("name", "")},
                  {"uid", meta.value("uid", "")},
                  {"apiVersion", object.value("apiVersion", "v1")},
                  {"resourceVersion", meta.value("resourceVersion", "")}}},
                {"reason", reason},
                {"message", message},
                {"type", type},
                {"source", {{"component", "kubelet"}, {"host", "fake-node"}}},
                {"firstTimestamp", when},
                {"lastTimestamp", when},
                {"count", 1},
                {"reportingComponent", "kubelet"},
                {"reportingInstance", "fake-node"}};
  (void)impl_->store.Create(*FindResource("", "events"), ns, std::move(event), false);
}

std::vector<Json> FakeKubeServer::Events(const std::string& ns) const {
  return impl_->store.Snapshot("events", ns);
}

// `status` must not be 0, which marks a delay in the shared queue. Faults are tried in the order
// they were added, and an empty method matches any method.
void FakeKubeServer::FailNext(std::string method, std::string path_glob, int status, int count) {
  std::lock_guard lock(impl_->mu);
  impl_->faults.push_back(Fault{std::move(method), std::move(path_glob), status, {}, count});
}

void FakeKubeServer::Delay(std::string method, std::string path_glob,
                           std::chrono::milliseconds delay, int count) {
  std::lock_guard lock(impl_->mu);
  impl_->faults.push_back(Fault{std::move(method), std::move(path_glob), 0, delay, count});
}

void FakeKubeServer::CutLogStreams() { impl_->log_cuts.fetch_add(1); }
uint64_t FakeKubeServer::LogCutGeneration() const { return impl_->log_cuts.load(); }

bool FakeKubeServer::Stopping() const {
  std::lock_guard lock(impl_->mu);
  return impl_->stopping;
}

// True means the full time passed, false that the server is stopping. Store changes signal the
// same condition, but the predicate sends the thread back to sleep for the time left.
bool FakeKubeServer::SleepFor(std::chrono::milliseconds d) {
  std::unique_lock lock(impl_->mu);
  return !impl_->changed.wait_for(lock, d, [this] { return impl_->stopping; });
}

void FakeKubeServer::EvictPod(const std::string& ns, const std::string& name,
                              const std::string& message) {
  Json pod;
  impl_->store.Update("pods", ns, name, [&](Json& p) {
    p["status"]["phase"] = "Failed";
    p["status"]["reason"] = "Evicted";
    p["status"]["message"] = message;
    // Copied after the changes, so the event and the runtime see the pod as already failed. If the
    // callback did not run, `pod` stays null and nothing more happens.
    pod = p;
    return true;
  });
  if (pod.is_null()) return;
  RecordEvent(pod, "Warning", "Evicted", message);
  if (impl_->options.pods) impl_->options.pods->KillPod(pod);
}

// The runtime is not told, so only the stored status changes.
void FakeKubeServer::LoseNode(const std::string& ns, const std::string& name) {
  impl_->store.Update("pods", ns, name, [](Json& p) {
    p["status"]["phase"] = "Unknown";
    p["status"]["reason"] = "NodeLost";
    p["status"]["message"] = "Node fake-node which was running pod is unresponsive";
    return true;
  });
}

// The earlier phase is not remembered: a pod that was Pending when its node was lost comes back as
// Running.
void FakeKubeServer::RestoreNode(const std::string& ns, const std::string& name) {
  impl_->store.Update("pods", ns, name, [](Json& p) {
    p["status"]["phase"] = "Running";
    p["status"].erase("reason");
    p["status"].erase("message");
    return true;
  });
}

std::vector<RequestRecord> FakeKubeServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

void FakeKubeServer::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

bool FakeKubeServer::WaitFor(const std::function<bool(ObjectStore&)>& pred,
                             std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(impl_->mu);
  for (;;) {
    // The generation is noted before `pred` runs, so a change made meanwhile ends the wait below
    // at once. `pred` runs without the lock and may call server methods. It is checked before the
    // first wait, so a zero timeout still tests it once. The deadline covers all rounds together,
    // and a stopping server gives false.
    uint64_t seen = impl_->generation;
    lock.unlock();
    if (pred(impl_->store)) return true;
    lock.lock();
    if (!impl_->changed.wait_until(lock, deadline,
                                   [&] { return impl_->generation != seen || impl_->stopping; })) {
      return false;
    }
    if (impl_->stopping) return false;
  }
}

}  // namespace brelmoth::testing::kube
