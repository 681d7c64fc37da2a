// The cluster test bed: an in-process fake Kubernetes API server for tests.
//
// Starting it. `FakeKubeServer server;` listens on https://127.0.0.1:<port> with a throw-away
// CA (CAFile()) and serves the core, networking.k8s.io and authorization.k8s.io APIs the
// runner uses: namespaces, pods (with log, exec and status), secrets, events, network
// policies, resource quotas, limit ranges, service accounts, persistent volume claims, config
// maps, nodes, self-subject access reviews, discovery (/api, /apis, ...) and /version.
// Namespaces "default" and "kube-system" exist from the start. With Options::pods set to a
// PodRuntime, created pods run for real (EnginePods runs them on the local Docker Engine);
// without one they stay Pending and tests script their status with Store().Update(). With
// pods on the Engine (an EngineTest fixture cleans up after both):
//
//   auto pods = EnginePods::Connect();            // fails when no Engine answers
//   FakeKubeServer::Options options;
//   options.pods = std::move(*pods);
//   FakeKubeServer server(std::move(options));
//   std::string kubeconfig = server.WriteKubeconfig();  // for kubectl or a kubeconfig client
//
// test_client.h has independent clients for checks: Call (libcurl), Kubectl and SchemaErrors.
//
// Who may do what. Every request needs "Authorization: Bearer <token>"; an unknown or missing
// token gets 401. AdminToken() (user "admin") holds every right. AddToken binds another
// token to a user, who starts with no rights; Grant adds rights. Requests outside a user's
// rights get 403 Forbidden with the API server's text, and self-subject access reviews are
// answered from the same table. Discovery and /version only need a known token.
//
// Not served: watches, JSON patches (RFC 6902, answered 415), client certificates, and
// fieldValidation (unknown fields are kept, not refused).
//
// What it answers. Objects get a uid, a resourceVersion and a creation time; failures are
// Status objects (404 NotFound, 409 AlreadyExists, 403 Forbidden, 422 Invalid, 400
// BadRequest, 415 for an unknown patch type). Lists take labelSelector and fieldSelector;
// create, update, patch and delete take dryRun=All; patches are JSON merge or strategic merge
// patches. Deleting a namespace marks it Terminating, refuses new objects in it (403), then a
// controller thread removes what it holds and finally the namespace (unless finalizers in its
// metadata hold it: a test removes them with a patch to let it go). Deleting a pod that runs
// keeps it, with its deletion time, until its containers have stopped within the grace
// period. Objects whose owner references all name objects that are gone are removed.
//
// Faults. FailNext answers the next matching requests with a 5xx Status; Delay holds them
// first; CutLogStreams ends every open log stream mid-way; EvictPod and LoseNode change a
// pod's status as the kubelet would (and stop its containers for an eviction).
//
// Records. Requests() lists every request (method, path, query, headers, body, answer code)
// in arrival order; Events() the events recorded in a namespace. Every method is
// thread-safe. Destroying the server ends open streams, stops its pods and joins its threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/testing/kube/http_server.h"
#include "internal/testing/kube/object_store.h"

namespace brelmoth::testing::kube {

// One granted right. "*" matches anything; an empty subresource matches only requests
// without one; an empty namespace grants in every namespace and at the cluster scope.
struct Rule {
  std::string verb = "*";
  std::string group = "*";
  std::string resource = "*";
  std::string subresource = "*";
  std::string ns;
};

struct RequestRecord {
  std::string method;
  std::string path;
  std::string query;
  Headers headers;
  std::string body;
  std::string user;  // empty when the token was not known
  int status = 0;    // the answer's code; 101 for an upgrade; 0 when dropped

  std::string Header(std::string_view name) const { return HeaderValue(headers, name); }
};

class FakeKubeServer;

// Runs the containers of pods. The server calls it from its controller thread and from
// request threads; implementations are thread-safe.
class PodRuntime {
 public:
  virtual ~PodRuntime() = default;
  // Called once when the server starts, before any other call.
  virtual void Attach(FakeKubeServer& server) = 0;
  // A new pod was stored: start it (asynchronously) and keep its status current.
  virtual void PodCreated(const Json& pod) = 0;
  // The pod was marked deleted: stop it within its grace period, then Store().Remove() it.
  virtual void PodDeleting(const Json& pod) = 0;
  // Stops every container of the pod now and records `reason` (eviction).
  virtual void KillPod(const Json& pod) = 0;
  // Serves a log request (GET .../pods/<name>/log) for `pod`.
  virtual void Logs(const Json& pod, const HttpRequest& req, ResponseWriter& w) = 0;
  // Serves an exec request after the SPDY upgrade was agreed.
  virtual void Exec(const Json& pod, const HttpRequest& req, ResponseWriter& w) = 0;
  // Stops everything; no call follows.
  virtual void Shutdown() = 0;
};

class FakeKubeServer {
 public:
  struct Options {
    std::unique_ptr<PodRuntime> pods;  // none: pods are only stored
    std::string version = "v1.32.0";   // the /version answer's gitVersion
  };

  FakeKubeServer();
  explicit FakeKubeServer(Options options);
  ~FakeKubeServer();
  FakeKubeServer(const FakeKubeServer&) = delete;
  FakeKubeServer& operator=(const FakeKubeServer&) = delete;

  std::string URL() const;  // "https://127.0.0.1:PORT"
  const std::string& CAFile() const;
  const std::string& AdminToken() const;

  void AddToken(std::string token, std::string user);
  void Grant(const std::string& user, Rule rule);
  // Writes a kubeconfig for `token` (AdminToken() when empty) and returns its path.
  std::string WriteKubeconfig(const std::string& token = "") const;

  ObjectStore& Store();
  // Records an event about `object` (a stored object) in its namespace.
  void RecordEvent(const Json& object, std::string_view type, std::string_view reason,
                   std::string_view message);
  std::vector<Json> Events(const std::string& ns) const;

  // The next `count` requests whose method and path match (`path_glob`: "*" any run of
  // characters but "/", "**" anything) answer `status` (5xx) with a Status body.
  void FailNext(std::string method, std::string path_glob, int status, int count = 1);
  // The next `count` matching requests are held for `delay` before they are served.
  void Delay(std::string method, std::string path_glob, std::chrono::milliseconds delay,
             int count = 1);
  // Ends every log stream open now, as a broken connection would.
  void CutLogStreams();
  // The kubelet evicted the pod: phase Failed, reason "Evicted", containers stopped.
  void EvictPod(const std::string& ns, const std::string& name, const std::string& message);
  // The pod's node stopped answering: phase Unknown, reason "NodeLost" (containers keep
  // running); RestoreNode puts back phase Running.
  void LoseNode(const std::string& ns, const std::string& name);
  void RestoreNode(const std::string& ns, const std::string& name);

  std::vector<RequestRecord> Requests() const;
  void ClearRequests();
  // Waits until `pred` holds for the stored state (checked on every change); false on timeout.
  bool WaitFor(const std::function<bool(ObjectStore&)>& pred, std::chrono::milliseconds timeout);

  // For pod runtimes: the log-cut generation (raised by CutLogStreams) and the server's stop.
  uint64_t LogCutGeneration() const;
  bool Stopping() const;
  bool SleepFor(std::chrono::milliseconds d);

 private:
  struct Impl;
  void serve(const HttpRequest& req, ResponseWriter& w);
  void route(const HttpRequest& req, const std::string& user, ResponseWriter& w);
  void serveObjects(const HttpRequest& req, const struct ApiTarget& t, const std::string& verb,
                    ResponseWriter& w);
  void serveAccessReview(const HttpRequest& req, const std::string& user, ResponseWriter& w);
  bool allowed(const std::string& user, const struct Access& a) const;
  void controllerLoop();
  void controllerPass();
  std::unique_ptr<Impl> impl_;
};

}  // namespace brelmoth::testing::kube
