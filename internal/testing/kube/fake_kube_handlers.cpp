// Request handling and the controller of FakeKubeServer.
#include <fmt/format.h>
#include <strings.h>

#include <nlohmann/json.hpp>

#include "internal/testing/kube/api_paths.h"
#include "internal/testing/kube/exec_bridge.h"
#include "internal/testing/kube/fake_kube_impl.h"

namespace brelmoth::testing::kube {
namespace {

const Headers kJson = {{"Content-Type", "application/json"}};

bool globMatch(std::string_view glob, std::string_view s) {
  if (glob.empty()) return s.empty();
  // The double star has to be tested before the single one, or it would be read as two stars that
  // both stop at a slash. The loop runs up to s.size() inclusive so that a star can also take the
  // whole rest.
  if (glob.starts_with("**")) {
    for (size_t i = 0; i <= s.size(); ++i) {
      if (globMatch(glob.substr(2), s.substr(i))) return true;
    }
    return false;
  }
  if (glob.front() == '*') {
    for (size_t i = 0; i <= s.size(); ++i) {
      if (globMatch(glob.substr(1), s.substr(i))) return true;
      if (i < s.size() && s[i] == '/') break;
    }
    return false;
  }
  return !s.empty() && glob.front() == s.front() && globMatch(glob.substr(1), s.substr(1));
}

// The object name in `a` plays no part, as a Rule has no field for it. A rule for "pods" with an
// empty subresource does not cover "pods/log", because "" is compared with "log".
bool ruleMatches(const Rule& rule, const Access& a) {
  auto field = [](const std::string& want, const std::string& have) {
    return want == "*" || want == have;
  };
  return field(rule.verb, a.verb) && field(rule.group, a.group) &&
         field(rule.resource, a.resource) && field(rule.subresource, a.subresource) &&
         (rule.ns.empty() || (!a.ns.empty() && rule.ns == a.ns));
}

void respond(ResponseWriter& w, int status, const Json& body) {
  w.Respond(status, kJson, body.dump());
}

void respondStatus(ResponseWriter& w, const ApiStatus& st) { respond(w, st.code, st.ToJson()); }

// Turns a store result into an answer: the value with `ok_status`, or the error as a Status object
// with its own code. Creation passes 201.
template <typename T>
void respondResult(ResponseWriter& w, const ApiResult<T>& result, int ok_status = 200) {
  if (result) {
    respond(w, ok_status, *result);
  } else {
    respondStatus(w, result.error());
  }
}

// Returns the token, or "" when the header is missing, has another scheme or holds nothing after
// the scheme. The scheme is compared without regard to case, so "bearer abc" gives "abc". The
// length test comes first and ensures the comparison has seven characters to read.
std::string bearerToken(const HttpRequest& req) {
  std::string auth = req.Header("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (auth.size() <= kBearer.size() ||
      strncasecmp(auth.data(), kBearer.data(), kBearer.size()) != 0) {
    return "";
  }
  return auth.substr(kBearer.size());
}

}  // namespace

// Rights add up: one matching rule is enough, no rule can take a right away, and a user without an
// entry has none. It takes `mu` itself, so callers must not hold it.
bool FakeKubeServer::allowed(const std::string& user, const Access& a) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->rules.find(user);
  if (it == impl_->rules.end()) return false;
  for (const Rule& r : it->second) {
    if (ruleMatches(r, a)) return true;
  }
  return false;
}

// Answers one request: waits until the constructor has published the server, finds the user, picks
// a fault, then routes. The lock is held for the bookkeeping but not while sleeping or answering,
// since SleepFor and allowed lock `mu` themselves.
void FakeKubeServer::serve(const HttpRequest& req, ResponseWriter& w) {
  (void)impl_->published.Wait(rt::Scope::Background());
  std::string token = bearerToken(req);
  size_t index;
  std::optional<Fault> fault;
  std::string user;
  {
    std::lock_guard lock(impl_->mu);
    if (auto it = impl_->tokens.find(token); it != impl_->tokens.end()) user = it->second;
    // The record is stored before the answer is made, so the list keeps the order of arrival and a
    // request still being served shows status 0.
    impl_->requests.push_back(
        RequestRecord{req.method, req.path, req.query, req.headers, req.body, user, 0});
    index = impl_->requests.size() - 1;
    for (auto it = impl_->faults.begin(); it != impl_->faults.end(); ++it) {
      if ((it->method.empty() || it->method == req.method) && globMatch(it->glob, req.path)) {
        // The fault is copied because its entry may be erased on the next line. With a count of 2,
        // `left` goes to 1 and the entry stays; the second match brings it to 0 and removes it.
        // The first match in the queue wins, and a request that ends in 401 uses up its fault too.
        fault = *it;
        if (--it->left == 0) impl_->faults.erase(it);
        break;
      }
    }
  }
  // The delay itself happens inside this condition. If the sleep runs its full time the chain goes
  // on and the request is served normally; if the server stops meanwhile, the connection is
  // dropped without an answer.
  if (fault && fault->status == 0 && !impl_->server->SleepFor(fault->delay)) {
    w.Drop();
  } else if (user.empty()) {
    respondStatus(w, ApiStatus{401, "Unauthorized", "Unauthorized", nullptr});
  } else if (fault && fault->status != 0) {
    respondStatus(
        w, ApiStatus{fault->status, fault->status == 503 ? "ServiceUnavailable" : "InternalError",
                     "an injected failure of the fake API server", nullptr});
  } else {
    route(req, user, w);
  }
  std::lock_guard lock(impl_->mu);
  impl_->requests[index].status = w.Status();
}

// Discovery documents are answered straight from the switch, without a look at the user's rights.
// Object requests go through three steps in order: access review, rights, dry run value. A user
// without the right therefore gets 403 even when the dry run value is also bad.
void FakeKubeServer::route(const HttpRequest& req, const std::string& user, ResponseWriter& w) {
  std::optional<ApiTarget> t = ParseApiPath(req.path);
  if (!t) {
    respondStatus(w, ApiStatus{404, "NotFound", "the server could not find the requested resource",
                               Json{{"causes",
                                     {{{"reason", "UnexpectedServerResponse"},
                                       {"message", "404 page not found"}}}}}});
    return;
  }
  switch (t->kind) {
    case ApiTarget::Kind::kVersion:
      return respond(w, 200, VersionDocument(impl_->options.version));
    case ApiTarget::Kind::kApiRoot:
      return respond(w, 200, ApiVersionsDocument(impl_->server->Port()));
    case ApiTarget::Kind::kGroupsRoot:
      return respond(w, 200, ApiGroupListDocument());
    case ApiTarget::Kind::kGroupVersion: {
      Json doc = ResourceListDocument(t->group, t->version);
      if (doc.is_null()) return respondStatus(w, ApiStatus::NotFound("groupversion", t->group));
      return respond(w, 200, doc);
    }
    case ApiTarget::Kind::kOpenApiRoot:
      return respond(w, 200, OpenApiRootDocument());
    case ApiTarget::Kind::kOpenApi:
      return respond(w, 200, OpenApiDocument(t->group, t->version));
    case ApiTarget::Kind::kObjects:
      // Objects are the one kind that continues below, where t->resource is dereferenced.
      break;
  }
  std::string verb =
      VerbOf(req.method, *t, req.Param("watch") == "true" || req.Param("watch") == "1");
  // Every authenticated user may ask what it may do.
  if (t->resource->name == "selfsubjectaccessreviews") return serveAccessReview(req, user, w);
  Access access{verb, t->group, t->resource->name, t->subresource, t->ns, t->name};
  if (!allowed(user, access)) return respondStatus(w, Forbidden(user, access));
  std::string dry = req.Param("dryRun");
  // "All" is the one accepted value, so ?dryRun=true is answered with 400.
  if (!dry.empty() && dry != "All") {
    return respondStatus(w, ApiStatus::BadRequest("Invalid dry run value: " + dry));
  }
  serveObjects(req, *t, verb, w);
}

// Sends the posted review back with its status filled in, using the same allowed() that guards
// real requests, so the two cannot disagree.
void FakeKubeServer::serveAccessReview(const HttpRequest& req, const std::string& user,
                                       ResponseWriter& w) {
  if (req.method != "POST")
    return respondStatus(w, ApiStatus{405, "MethodNotAllowed", "", nullptr});
  // With exceptions turned off, bad JSON gives a discarded value, which is not an object and so
  // ends in the 400 below.
  Json review = Json::parse(req.body, nullptr, false);
  if (!review.is_object() || !review.contains("spec")) {
    return respondStatus(w, ApiStatus::BadRequest("the body is not a SelfSubjectAccessReview"));
  }
  const Json& spec = review["spec"];
  // A review without resourceAttributes is answered with yes.
  bool allow = true;
  if (spec.contains("resourceAttributes")) {
    const Json& ra = spec["resourceAttributes"];
    // Fields are given by position, in the same order as in route. A missing attribute becomes "",
    // which is matched by "*" or by an empty field in the rule.
    Access a{ra.value("verb", ""),        ra.value("group", ""),     ra.value("resource", ""),
             ra.value("subresource", ""), ra.value("namespace", ""), ra.value("name", "")};
    allow = allowed(user, a);
  }
  review["apiVersion"] = "authorization.k8s.io/v1";
  review["kind"] = "SelfSubjectAccessReview";
  review["metadata"]["creationTimestamp"] = nullptr;
  review["status"] = {{"allowed", allow}};
  if (!allow) review["status"]["reason"] = "";
  respond(w, 201, review);
}

// Carries out an object request whose rights route has already checked. Log and exec go to the pod
// runtime; the rest maps the verb to one store call. Without a request body, `body` stays null.
void FakeKubeServer::serveObjects(const HttpRequest& req, const ApiTarget& t,
                                  const std::string& verb, ResponseWriter& w) {
  ObjectStore& store = impl_->store;
  const Resource& r = *t.resource;
  bool dry_run = req.Param("dryRun") == "All";
  Json body;
  if (!req.body.empty()) {
    body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded()) {
      return respondStatus(w, ApiStatus::BadRequest("the body of the request is not valid JSON"));
    }
  }
  // Log and exec are taken before the verbs are looked at, and both need a stored pod: a name the
  // store does not know is answered with the store's error.
  if (r.name == "pods" && (t.subresource == "log" || t.subresource == "exec")) {
    auto pod = store.Get(r, t.ns, t.name);
    if (!pod) return respondStatus(w, pod.error());
    // The options are judged before any container is, with or without pods that run.
    if (t.subresource == "exec") {
      if (std::string refusal = ExecOptionsRefusal(ParseExecRequest(req)); !refusal.empty()) {
        return respondStatus(w, ApiStatus::BadRequest(refusal));
      }
    }
    if (!impl_->options.pods) {
      return respondStatus(
          w, ApiStatus::BadRequest(
                 fmt::format("pod \"{}\" has no running containers in this test bed", t.name)));
    }
    if (t.subresource == "log") return impl_->options.pods->Logs(*pod, req, w);
    return impl_->options.pods->Exec(*pod, req, w);
  }
  // "status" passes on to the same store calls as the object itself; other subresources end here
  // with 404.
  if (!t.subresource.empty() && t.subresource != "status") {
    return respondStatus(w, ApiStatus::NotFound(r.name + "/" + t.subresource, t.name));
  }
  if (verb == "get") return respondResult(w, store.Get(r, t.ns, t.name));
  if (verb == "list") {
    return respondResult(
        w,
        store.List(r, t.ns, ListOptions{req.Param("labelSelector"), req.Param("fieldSelector")}));
  }
  if (verb == "create") {
    // Objects are created by a POST to the collection, so a name in the path is refused.
    if (!t.name.empty()) return respondStatus(w, ApiStatus{405, "MethodNotAllowed", "", nullptr});
    return respondResult(w, store.Create(r, t.ns, body, dry_run), 201);
  }
  if (verb == "update") return respondResult(w, store.Replace(r, t.ns, t.name, body, dry_run));
  if (verb == "patch") {
    return respondResult(w,
                         store.Patch(r, t.ns, t.name, req.Header("Content-Type"), body, dry_run));
  }
  if (verb == "delete") {
    // An unset grace period tells the store that the client gave none, which differs from 0. The
    // query is read after the body and wins: 30 in the body and 0 in the query give 0.
    std::optional<int64_t> grace;
    if (body.is_object() && body.contains("gracePeriodSeconds")) {
      grace = body["gracePeriodSeconds"].get<int64_t>();
    }
    if (req.HasParam("gracePeriodSeconds")) grace = std::stoll(req.Param("gracePeriodSeconds"));
    if (body.is_object() && body.contains("dryRun")) dry_run = true;
    return respondResult(w, store.Delete(r, t.ns, t.name, grace, dry_run));
  }
  respondStatus(
      w, ApiStatus{405, "MethodNotAllowed",
                   fmt::format("the server does not allow this method on {}", r.name), nullptr});
}

// Runs passes until the server stops. The generation is read before the pass, so a change made
// during it, even by the pass itself, makes the wait return at once and starts another. Without
// changes the next pass comes after 200 ms. The lock is released for the pass because
// controllerPass and the store's listener take it.
void FakeKubeServer::controllerLoop() {
  std::unique_lock lock(impl_->mu);
  while (!impl_->stopping) {
    uint64_t seen = impl_->generation;
    lock.unlock();
    controllerPass();
    lock.lock();
    impl_->changed.wait_for(lock, std::chrono::milliseconds(200),
                            [&] { return impl_->stopping || impl_->generation != seen; });
  }
}

// One pass: hands pods to the runtime, finishes namespace deletions and collects objects
// whose owners are gone.
void FakeKubeServer::controllerPass() {
  ObjectStore& store = impl_->store;
  PodRuntime* runtime = impl_->options.pods.get();
  for (const Json& pod : store.Snapshot("pods")) {
    const Json& meta = pod["metadata"];
    std::string uid = meta.value("uid", "");
    bool start = false, stop = false;
    {
      std::lock_guard lock(impl_->mu);
      // insert reports true the first time a uid is seen, so repeated passes start and stop a pod
      // once. A pod recreated under the same name has a new uid and is started again.
      start = runtime != nullptr && impl_->started_pods.insert(uid).second;
      stop = runtime != nullptr && meta.contains("deletionTimestamp") &&
             impl_->deleting_pods.insert(uid).second;
    }
    // The runtime is called without the lock, as it may call back into server methods that take
    // it. A pod first seen when already marked deleted gets both calls, creation first.
    if (start) runtime->PodCreated(pod);
    if (stop) runtime->PodDeleting(pod);
  }
  for (const Json& ns : store.Snapshot("namespaces")) {
    if (!ns["metadata"].contains("deletionTimestamp")) continue;
    std::string name = ns["metadata"]["name"];
    // A namespace goes in a pass that finds nothing in it. One pass removes a secret, for example,
    // and a later one finds the namespace empty and removes it.
    bool empty = true;
    for (const Resource& r : Resources()) {
      if (!r.namespaced) continue;
      for (const Json& o : store.Snapshot(r.name, name)) {
        empty = false;
        std::string oname = o["metadata"]["name"];
        // Pods take the normal deletion path, so a running one can stop within its grace period;
        // other objects are removed at once.
        if (r.name == "pods") {
          (void)store.Delete(r, name, oname, std::nullopt, false);
        } else {
          store.Remove(r.name, name, oname);
        }
      }
    }
    // Finalizers of the namespace's own metadata keep it, as they would any object.
    if (empty && ns["metadata"].value("finalizers", Json::array()).empty()) {
      store.Remove("namespaces", "", name);
    }
  }
  // Owned objects are read before their possible owners, so an owner made after this pass
  // began is not taken for gone.
  std::vector<std::pair<const Resource*, Json>> owned;
  for (const Resource& r : Resources()) {
    for (Json& o : store.Snapshot(r.name)) {
      if (o["metadata"].contains("ownerReferences")) owned.emplace_back(&r, std::move(o));
    }
  }
  std::set<std::string> uids;
  for (const Resource& r : Resources()) {
    for (const Json& o : store.Snapshot(r.name)) uids.insert(o["metadata"].value("uid", ""));
  }
  {
    for (const auto& [rp, o] : owned) {
      const Resource& r = *rp;
      const Json& owners = o["metadata"].value("ownerReferences", Json::array());
      // An empty list means no owner at all. Without this test `alive` would stay false and the
      // object would be removed.
      if (owners.empty()) continue;
      bool alive = false;
      // One living owner is enough to keep an object. The uids were gathered before the removals,
      // so a chain goes one level per pass: with A gone, this pass removes B, and C, owned by B,
      // follows in the next.
      for (const Json& owner : owners) alive = alive || uids.contains(owner.value("uid", ""));
      if (!alive) store.Remove(r.name, o["metadata"].value("namespace", ""), o["metadata"]["name"]);
    }
  }
}

}  // namespace brelmoth::testing::kube
