/*
 * Keeps JSON objects in one sorted map and serves API-style reads and writes on it. Create and
 * Replace run an object through admit, which fills it in and checks it in place before it reaches
 * the map; Patch computes a merged object from Get and hands it to Replace, so patches meet the
 * same checks. The writing methods change the map in an inner scope, leave that scope to release
 * mu_, and then call changed(), which takes the same lock again. Callbacks that run inside the
 * lock, graceful and the function given to Update, must not call back into the store.
 */
#include "internal/testing/kube/object_store.h"

#include <algorithm>
#include <chrono>

#include "internal/rt/crypto.h"
#include "internal/rt/rfc3339.h"
#include "internal/testing/kube/patch.h"
#include "internal/testing/kube/selector.h"

namespace brelmoth::testing::kube {
namespace {

const std::vector<std::string> kAllVerbs = {"create", "delete", "deletecollection", "get",
                                            "list",   "patch",  "update",           "watch"};

// Fraction::kNone leaves out fractional seconds, so two objects made within the same second can
// carry equal timestamps. Order changes by resourceVersion instead.
std::string now() {
  return rt::FormatRFC3339(std::chrono::system_clock::now(), rt::Fraction::kNone);
}

// Builds a random version 4 UUID from 16 bytes. The masks set the version nibble to 4 (0xab
// becomes 0x4b) and the two top variant bits to 10 (0xff becomes 0xbf). The 32 hex digits are then
// cut 8-4-4-4-12.
std::string newUID() {
  std::string b = rt::RandomBytes(16).value();
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  std::string hex = rt::HexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

bool isAlnumLower(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The empty check must come first, because front() and back() are undefined on an empty view.
// "a-1" passes; "-a", "A" and a 64-character name fail.
bool dnsLabel(std::string_view s) {
  return !s.empty() && s.size() <= 63 && isAlnumLower(s.front()) && isAlnumLower(s.back()) &&
         std::all_of(s.begin(), s.end(), [](char c) { return isAlnumLower(c) || c == '-'; });
}

// Splits at the dots and holds each piece to dnsLabel, so a piece is limited to 63 characters as
// well as the whole to 253.
bool dnsSubdomain(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  size_t start = 0;
  // The loop runs one step past the end so that the last label is checked too. For "a..b", the dot
  // at 1 closes "a" and sets start to 2; the dot at 2 then closes an empty label, which fails. A
  // trailing dot fails the same way.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      if (!dnsLabel(s.substr(start, i - start))) return false;
      start = i + 1;
    }
  }
  return true;
}

constexpr const char* kLabelText =
    "a lowercase RFC 1123 label must consist of lower case alphanumeric characters or '-', and "
    "must start and end with an alphanumeric character (e.g. 'my-name',  or '123-abc', regex "
    "used for validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?')";
constexpr const char* kSubdomainText =
    "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or "
    "'.', and must start and end with an alphanumeric character (e.g. 'example.com', regex used "
    "for validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')";

// dump() adds the surrounding quotes and escapes special characters, so the value can be put into
// a message as it is.
std::string jsonQuoted(std::string_view s) { return Json(std::string(s)).dump(); }

// Checks the pod spec's parts that the runner's pods depend on.
std::optional<ApiStatus> validatePod(const Json& pod, const std::string& name) {
  auto invalid = [&](std::string field, std::string reason, std::string detail) {
    return ApiStatus::Invalid("Pod", name, field, reason, detail);
  };
  // value() returns a temporary, and binding it to a const reference keeps it alive to the end of
  // the function. A pod without a spec gets an empty object here and fails the containers check
  // below.
  const Json& spec = pod.value("spec", Json::object());
  if (!spec.contains("containers") || !spec["containers"].is_array() ||
      spec["containers"].empty()) {
    return invalid("spec.containers", "FieldValueRequired", "Required value");
  }
  // names is shared by both container lists, so an init container and a main container may not
  // have the same name. volumes is filled before the loop because the mounts are checked against
  // it.
  std::vector<std::string> names, volumes;
  for (const auto& v : spec.value("volumes", Json::array())) volumes.push_back(v.value("name", ""));
  // The first problem found ends the check, and init containers come first. If both lists hold one
  // container called "setup", the duplicate is reported at spec.containers[0].name.
  for (const char* list : {"initContainers", "containers"}) {
    if (!spec.contains(list)) continue;
    for (size_t i = 0; i < spec[list].size(); ++i) {
      const Json& c = spec[list][i];
      std::string field = fmt::format("spec.{}[{}]", list, i);
      std::string cname = c.value("name", "");
      if (!dnsLabel(cname)) {
        return invalid(field + ".name", "FieldValueInvalid",
                       "Invalid value: " + jsonQuoted(cname) + ": " + kLabelText);
      }
      if (std::find(names.begin(), names.end(), cname) != names.end()) {
        return invalid(field + ".name", "FieldValueDuplicate",
                       "Duplicate value: " + jsonQuoted(cname));
      }
      names.push_back(cname);
      if (c.value("image", "").empty()) {
        return invalid(field + ".image", "FieldValueRequired", "Required value");
      }
      for (const auto& m : c.value("volumeMounts", Json::array())) {
        std::string vol = m.value("name", "");
        if (std::find(volumes.begin(), volumes.end(), vol) == volumes.end()) {
          return invalid(field + ".volumeMounts.name", "FieldValueNotFound",
                         "Not found: " + jsonQuoted(vol));
        }
      }
    }
  }
  return std::nullopt;
}

// Takes the secret by mutable reference because it rewrites it: stringData is folded into data, so
// what gets stored and returned holds base64 values only.
std::optional<ApiStatus> validateSecret(Json& secret, const std::string& name) {
  if (secret.contains("stringData")) {
    // A stringData entry overwrites the data entry of the same key. A value that is not text is
    // encoded from its JSON form, so the number 5 becomes the text 5 and then "NQ==". Adding
    // "data" during the loop is fine, since the object is a std::map and inserting leaves its
    // iterators valid.
    for (auto& [k, v] : secret["stringData"].items()) {
      secret["data"][k] = rt::Base64Encode(v.is_string() ? v.get<std::string>() : v.dump());
    }
    secret.erase("stringData");
  }
  // Runs after the merge above, so it covers the values the client encoded as well as those
  // encoded here. The decoded bytes are dropped; only whether decoding works matters.
  if (secret.contains("data")) {
    for (auto& [k, v] : secret["data"].items()) {
      if (!v.is_string() || !rt::Base64Decode(v.get<std::string>())) {
        return ApiStatus::Invalid("Secret", name, "data[" + k + "]", "FieldValueInvalid",
                                  "Invalid value: illegal base64 data");
      }
    }
  }
  return std::nullopt;
}

}  // namespace

Json ApiStatus::ToJson() const {
  Json out = {{"kind", "Status"},           {"apiVersion", "v1"},
              {"metadata", Json::object()}, {"status", code < 400 ? "Success" : "Failure"},
              {"message", message},         {"reason", reason}};
  // details is left out when null, as it is for BadRequest, rather than sent as a null field.
  if (!details.is_null()) out["details"] = details;
  out["code"] = code;
  return out;
}

// The "kind" in the details is the plural resource name, such as "pods", whereas Invalid puts the
// Kind, such as "Pod", in the same field.
ApiStatus ApiStatus::NotFound(std::string_view resource, std::string_view name) {
  return ApiStatus{404, "NotFound", fmt::format("{} \"{}\" not found", resource, name),
                   Json{{"name", name}, {"kind", resource}}};
}

ApiStatus ApiStatus::AlreadyExists(std::string_view resource, std::string_view name) {
  return ApiStatus{409, "AlreadyExists", fmt::format("{} \"{}\" already exists", resource, name),
                   Json{{"name", name}, {"kind", resource}}};
}

// Carries exactly one cause, which repeats the field and detail of the message in a form that
// clients can read without parsing text.
ApiStatus ApiStatus::Invalid(std::string_view kind, std::string_view name, std::string_view field,
                             std::string_view cause_reason, std::string_view detail) {
  return ApiStatus{
      422, "Invalid", fmt::format("{} \"{}\" is invalid: {}: {}", kind, name, field, detail),
      Json{{"name", name},
           {"kind", kind},
           {"causes",
            Json::array({{{"reason", cause_reason}, {"message", detail}, {"field", field}}})}}};
}

ApiStatus ApiStatus::BadRequest(std::string message) {
  return ApiStatus{400, "BadRequest", std::move(message), nullptr};
}

// The table is built on the first call and lives until the program ends, so references to its
// entries and the pointers from FindResource stay valid. An entry's last list names the field
// selectors List accepts for it beyond the two metadata fields.
const std::vector<Resource>& Resources() {
  static const std::vector<Resource> resources = {
      {"", "v1", "namespaces", "Namespace", false, kAllVerbs, {"status.phase"}},
      {"",
       "v1",
       "pods",
       "Pod",
       true,
       kAllVerbs,
       {"spec.nodeName", "spec.restartPolicy", "spec.schedulerName", "spec.serviceAccountName",
        "status.phase", "status.podIP", "status.nominatedNodeName"}},
      {"", "v1", "secrets", "Secret", true, kAllVerbs, {"type"}},
      {"",
       "v1",
       "events",
       "Event",
       true,
       kAllVerbs,
       {"involvedObject.kind", "involvedObject.namespace", "involvedObject.name",
        "involvedObject.uid", "involvedObject.apiVersion", "involvedObject.resourceVersion",
        "involvedObject.fieldPath", "reason", "reportingComponent", "source", "type"}},
      {"", "v1", "resourcequotas", "ResourceQuota", true, kAllVerbs, {}},
      {"", "v1", "limitranges", "LimitRange", true, kAllVerbs, {}},
      {"", "v1", "serviceaccounts", "ServiceAccount", true, kAllVerbs, {}},
      {"", "v1", "persistentvolumeclaims", "PersistentVolumeClaim", true, kAllVerbs, {}},
      {"", "v1", "configmaps", "ConfigMap", true, kAllVerbs, {}},
      {"", "v1", "nodes", "Node", false, kAllVerbs, {"spec.unschedulable"}},
      {"networking.k8s.io", "v1", "networkpolicies", "NetworkPolicy", true, kAllVerbs, {}},
      {"authorization.k8s.io",
       "v1",
       "selfsubjectaccessreviews",
       "SelfSubjectAccessReview",
       false,
       {"create"},
       {}},
  };
  return resources;
}

// Both group and name must match exactly. The core group is the empty string, so pods are found
// with ("", "pods") and network policies only with their group name. Callers must handle nullptr
// for a resource that is not in the table.
const Resource* FindResource(std::string_view group, std::string_view name) {
  for (const Resource& r : Resources()) {
    if (r.group == group && r.name == name) return &r;
  }
  return nullptr;
}

// Seeds the two namespaces so that a new store can take namespaced objects at once; checkNamespace
// would answer 404 otherwise. They go in without the lock, since nothing else can reach the store
// yet, and get resourceVersions 1001 and 1002.
ObjectStore::ObjectStore() {
  for (const char* ns : {"default", "kube-system"}) {
    Json object = {{"kind", "Namespace"},
                   {"apiVersion", "v1"},
                   {"metadata", {{"name", ns}}},
                   {"spec", {{"finalizers", {"kubernetes"}}}},
                   {"status", {{"phase", "Active"}}}};
    stamp(object);
    objects_[{"namespaces", "", ns}] = object;
  }
}

// There is one listener at a time: a new one replaces the old, and an empty function turns
// notification off.
void ObjectStore::SetListener(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  listener_ = std::move(fn);
}

// Must be called without mu_ held, because the mutex is not recursive. The listener is copied
// under the lock and called after its release, so it may use the store itself, and replacing it
// during a call does no harm to the running copy.
void ObjectStore::changed() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    fn = listener_;
  }
  if (fn) fn();
}

// Gives the object a new identity, so it is for creation only; an update raises resourceVersion
// and keeps the uid. Since it raises version_, the caller must hold mu_ once the store is shared.
void ObjectStore::stamp(Json& object) {
  Json& meta = object["metadata"];
  meta["uid"] = newUID();
  meta["creationTimestamp"] = now();
  meta["resourceVersion"] = std::to_string(++version_);
}

// Code 0 means the namespace can take new objects; it has to be given explicitly because ApiStatus
// defaults to 500. The 403 carries no message, as Create words it with the object's name. Replace
// does not call this, so objects in a terminating namespace can still be updated. The caller holds
// mu_.
ApiStatus ObjectStore::checkNamespace(const Resource& r, const std::string& ns) const {
  if (!r.namespaced) return {0, "", "", nullptr};
  auto it = objects_.find({"namespaces", "", ns});
  if (it == objects_.end()) return ApiStatus::NotFound("namespaces", ns);
  if (it->second["metadata"].contains("deletionTimestamp")) return ApiStatus{403, "Forbidden", ""};
  return {0, "", "", nullptr};
}

// Fills in and checks an object about to be stored; the name may be generated.
ApiResult<Json> ObjectStore::admit(const Resource& r, const std::string& ns, Json& object) const {
  if (!object.is_object())
    return std::unexpected(ApiStatus::BadRequest("the body is not an object"));
  // A missing kind is filled in, while a different one is refused. apiVersion is simply
  // overwritten without a comparison.
  if (object.contains("kind") && object["kind"] != r.kind) {
    return std::unexpected(ApiStatus::BadRequest(fmt::format(
        "the kind of the provided object {} does not match {}", object["kind"].dump(), r.kind)));
  }
  object["kind"] = r.kind;
  object["apiVersion"] = r.ApiVersion();
  Json& meta = object["metadata"];
  if (!meta.is_object()) meta = Json::object();
  if (r.namespaced) {
    if (meta.contains("namespace") && meta["namespace"] != ns) {
      return std::unexpected(ApiStatus::BadRequest(
          "the namespace of the provided object does not match the namespace sent on the "
          "request"));
    }
    meta["namespace"] = ns;
  }
  std::string name = meta.value("name", "");
  // generateName counts only when no name is given. The suffix is made before the name checks, so
  // a bad prefix is caught there as part of the whole name.
  if (name.empty() && !meta.value("generateName", "").empty()) {
    static constexpr char kAlphabet[] = "bcdfghjklmnpqrstvwxz2456789";
    name = meta["generateName"].get<std::string>();
    // sizeof includes the terminating zero, so the divisor is 27, the number of letters and digits
    // in the alphabet. A byte of 200 gives 200 % 27 = 11, which picks 'p'.
    for (unsigned char b : rt::RandomBytes(5).value())
      name += kAlphabet[b % (sizeof kAlphabet - 1)];
    meta["name"] = name;
  }
  if (name.empty()) {
    return std::unexpected(ApiStatus::Invalid(r.kind, "", "metadata.name", "FieldValueRequired",
                                              "Required value: name or generateName is required"));
  }
  // A namespace name must be a single label, while other names may contain dots: "team.a" is fine
  // for a pod but not for a namespace.
  bool label_name = r.name == "namespaces";
  if (label_name ? !dnsLabel(name) : !dnsSubdomain(name)) {
    return std::unexpected(ApiStatus::Invalid(
        r.kind, name, "metadata.name", "FieldValueInvalid",
        "Invalid value: " + jsonQuoted(name) + ": " + (label_name ? kLabelText : kSubdomainText)));
  }
  if (meta.contains("labels")) {
    // Label syntax is checked by writing the labels as a selector and parsing it: app and tier
    // become "app=web,tier=db". Text the selector parser refuses is thus refused as a label.
    std::string text;
    for (auto& [k, v] : meta["labels"].items()) {
      if (!v.is_string())
        return std::unexpected(ApiStatus::BadRequest("label values must be text"));
      text += (text.empty() ? "" : ",") + k + "=" + v.get<std::string>();
    }
    if (!LabelSelector::Parse(text)) {
      return std::unexpected(ApiStatus::Invalid(r.kind, name, "metadata.labels",
                                                "FieldValueInvalid", "Invalid value: " + text));
    }
  }
  std::optional<ApiStatus> bad;
  if (r.kind == "Pod") bad = validatePod(object, name);
  if (r.kind == "Secret") bad = validateSecret(object, name);
  // The callers look only at whether admit failed. The accepted object is the one they passed in,
  // already changed in place.
  if (bad) return std::unexpected(*bad);
  return object;
}

ApiResult<Json> ObjectStore::Create(const Resource& r, const std::string& ns, Json object,
                                    bool dry_run) {
  {
    std::lock_guard lock(mu_);
    // admit goes first because it may generate the name, which the forbidden answer below needs.
    if (auto admitted = admit(r, ns, object); !admitted) return admitted;
    std::string name = object["metadata"]["name"];
    if (ApiStatus st = checkNamespace(r, ns); st.code == 404) {
      return std::unexpected(st);
    } else if (st.code == 403) {
      std::string msg = fmt::format(
          "unable to create new content in namespace {} because it is being terminated", ns);
      return std::unexpected(
          ApiStatus{403, "Forbidden", fmt::format("{} \"{}\" is forbidden: {}", r.name, name, msg),
                    Json{{"name", name},
                         {"kind", r.name},
                         {"causes", Json::array({{{"reason", "NamespaceTerminating"},
                                                  {"message", msg},
                                                  {"field", "metadata.namespace"}}})}}});
    }
    // Cluster-wide resources are keyed with an empty namespace whatever the request named. The
    // lookups in Get, Replace and Delete build the key in the same way and must stay in step with
    // this.
    Key key{r.name, r.namespaced ? ns : "", name};
    if (objects_.contains(key)) return std::unexpected(ApiStatus::AlreadyExists(r.name, name));
    Json& meta = object["metadata"];
    // A client may send back an object it read while it was being deleted. Without this, the new
    // object would be born terminating.
    meta.erase("deletionTimestamp");
    meta.erase("deletionGracePeriodSeconds");
    // Status belongs to the server at creation, so whatever the client sent for a pod or a
    // namespace is overwritten.
    if (r.kind == "Pod") object["status"] = {{"phase", "Pending"}, {"qosClass", "BestEffort"}};
    if (r.kind == "Namespace") {
      object["spec"] = {{"finalizers", {"kubernetes"}}};
      object["status"] = {{"phase", "Active"}};
    }
    // All checks have run by now, so a dry run fails just as a real call would. It gets a uid and
    // a time for the answer, but version_ stays as it is and nothing is stored.
    if (dry_run) {
      meta["uid"] = newUID();
      meta["creationTimestamp"] = now();
      return object;
    }
    stamp(object);
    objects_[key] = object;
  }
  // Runs after the inner scope has released mu_; calling it inside would lock the same mutex
  // twice.
  changed();
  return object;
}

// Returns a copy, which the caller may edit without touching the store; Patch relies on this.
ApiResult<Json> ObjectStore::Get(const Resource& r, const std::string& ns,
                                 const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = objects_.find({r.name, r.namespaced ? ns : "", name});
  if (it == objects_.end()) return std::unexpected(ApiStatus::NotFound(r.name, name));
  return it->second;
}

// Both selectors are parsed before the lock is taken, so a bad one answers 400 without holding up
// other calls. The list's resourceVersion is the store's counter, read under the same lock as the
// items, so the two agree.
ApiResult<Json> ObjectStore::List(const Resource& r, const std::string& ns,
                                  const ListOptions& opts) const {
  auto labels = LabelSelector::Parse(opts.label_selector);
  if (!labels) return std::unexpected(ApiStatus::BadRequest(labels.error().Message()));
  std::vector<std::string> fields = r.field_paths;
  fields.push_back("metadata.name");
  fields.push_back("metadata.namespace");
  auto field_sel = FieldSelector::Parse(opts.field_selector, fields);
  if (!field_sel) return std::unexpected(ApiStatus::BadRequest(field_sel.error().Message()));
  std::lock_guard lock(mu_);
  Json items = Json::array();
  for (const auto& [key, object] : objects_) {
    // The namespace filter is skipped for cluster-wide resources, whose keys have an empty
    // namespace and would otherwise not match.
    if (std::get<0>(key) != r.name || (!ns.empty() && r.namespaced && std::get<1>(key) != ns)) {
      continue;
    }
    if (labels->Matches(object["metadata"].value("labels", Json())) && field_sel->Matches(object)) {
      items.push_back(object);
    }
  }
  return Json{{"kind", r.kind + "List"},
              {"apiVersion", r.ApiVersion()},
              {"metadata", {{"resourceVersion", std::to_string(version_)}}},
              {"items", items}};
}

ApiResult<Json> ObjectStore::Replace(const Resource& r, const std::string& ns,
                                     const std::string& name, Json object, bool dry_run) {
  {
    std::lock_guard lock(mu_);
    auto it = objects_.find({r.name, r.namespaced ? ns : "", name});
    if (it == objects_.end()) return std::unexpected(ApiStatus::NotFound(r.name, name));
    if (!object.is_object())
      return std::unexpected(ApiStatus::BadRequest("the body is not an object"));
    Json& meta = object["metadata"];
    // A body without a name takes the one from the URL; a different name is refused, since an
    // object cannot be renamed by replacing it.
    if (meta.value("name", name) != name) {
      return std::unexpected(
          ApiStatus::BadRequest("the name of the object (" + meta.value("name", "") +
                                ") does not match the name on the URL (" + name + ")"));
    }
    meta["name"] = name;
    // This points into the stored object, so it must not be used after the assignment to
    // it->second below.
    const Json& old = it->second["metadata"];
    // Optimistic locking: if the client read version 1005 and the object is now at 1007, the write
    // answers 409 instead of undoing the change between. A body without a resourceVersion
    // overwrites unconditionally.
    if (meta.contains("resourceVersion") && meta["resourceVersion"] != old["resourceVersion"]) {
      return std::unexpected(ApiStatus{
          409, "Conflict",
          fmt::format("Operation cannot be fulfilled on {} \"{}\": the object has been modified; "
                      "please apply your changes to the latest version and try again",
                      r.name, name),
          Json{{"name", name}, {"kind", r.name}}});
    }
    if (auto admitted = admit(r, ns, object); !admitted) return admitted;
    // These fields belong to the server. A value is copied from the stored object, and one the
    // client added is dropped, so a replace can neither start nor cancel a deletion nor change the
    // uid.
    for (const char* kept :
         {"uid", "creationTimestamp", "deletionTimestamp", "deletionGracePeriodSeconds"}) {
      if (old.contains(kept)) {
        object["metadata"][kept] = old[kept];
      } else {
        object["metadata"].erase(kept);
      }
    }
    if (dry_run) return object;
    object["metadata"]["resourceVersion"] = std::to_string(++version_);
    it->second = object;
  }
  changed();
  return object;
}

// Takes no lock of its own: Get and Replace each lock mu_, and holding it across them would
// deadlock. The result passes through admit in Replace, so a patch that makes the object invalid
// is refused.
ApiResult<Json> ObjectStore::Patch(const Resource& r, const std::string& ns,
                                   const std::string& name, std::string_view content_type,
                                   const Json& patch, bool dry_run) {
  auto current = Get(r, ns, name);
  if (!current) return current;
  Json patched;
  if (content_type.starts_with("application/merge-patch+json")) {
    patched = JsonMergePatch(*current, patch);
  } else if (content_type.starts_with("application/strategic-merge-patch+json")) {
    auto merged = StrategicMergePatch(r.kind, *current, patch);
    if (!merged) return std::unexpected(ApiStatus::BadRequest(merged.error().Message()));
    patched = std::move(*merged);
  } else {
    return std::unexpected(ApiStatus{
        415, "UnsupportedMediaType",
        fmt::format("the body of the request was in an unknown format - accepted media types "
                    "include: application/merge-patch+json, "
                    "application/strategic-merge-patch+json"),
        nullptr});
  }
  // A patch carries no resourceVersion of its own unless it asks for a precondition.
  if (!patch.contains("metadata") || !patch["metadata"].contains("resourceVersion")) {
    // The merged object inherits the resourceVersion that Get returned. Erasing it makes Replace
    // skip the conflict check, as the patch did not ask for one.
    patched["metadata"].erase("resourceVersion");
  }
  return Replace(r, ns, name, std::move(patched), dry_run);
}

ApiResult<Json> ObjectStore::Delete(const Resource& r, const std::string& ns,
                                    const std::string& name, std::optional<int64_t> grace_seconds,
                                    bool dry_run) {
  Json result;
  // Deleting an object already marked with no shorter grace period changes nothing; the
  // listeners are not woken for it, or the controller, which deletes the pods of terminating
  // namespaces on every pass, would wake itself without end.
  bool modified = true;
  {
    std::lock_guard lock(mu_);
    Key key{r.name, r.namespaced ? ns : "", name};
    auto it = objects_.find(key);
    if (it == objects_.end()) return std::unexpected(ApiStatus::NotFound(r.name, name));
    // A dry run answers the object as it stands, without the deletion mark a real call might add.
    if (dry_run) return it->second;
    Json& object = it->second;
    // Namespaces are marked in all cases. Other resources ask graceful, and when it is not set
    // they are removed at once. graceful runs with mu_ held.
    bool marks = r.name == "namespaces" || (graceful && graceful(r.name, object, grace_seconds));
    if (!marks) {
      // Copied before the erase, which ends the life of the object that the reference names.
      result = object;
      objects_.erase(it);
    } else {
      Json& meta = object["metadata"];
      // The request's grace period comes first, then the one in the spec, then 30 seconds.
      int64_t grace = grace_seconds.value_or(
          object.value("spec", Json::object()).value("terminationGracePeriodSeconds", 30));
      // Traced for a pod: a first delete with 30 seconds sets the mark, a second with 10 lowers
      // the period and raises the version, and a third with 10 or more leaves everything alone and
      // sets modified to false.
      if (!meta.contains("deletionTimestamp")) {
        meta["deletionTimestamp"] = rt::FormatRFC3339(
            std::chrono::system_clock::now() + std::chrono::seconds(grace), rt::Fraction::kNone);
        meta["deletionGracePeriodSeconds"] = grace;
        if (r.name == "namespaces") object["status"]["phase"] = "Terminating";
        meta["resourceVersion"] = std::to_string(++version_);
      } else if (grace < meta.value("deletionGracePeriodSeconds", grace)) {
        meta["deletionGracePeriodSeconds"] = grace;  // a shorter grace period wins
        meta["resourceVersion"] = std::to_string(++version_);
      } else {
        modified = false;
      }
      result = object;
    }
  }
  if (modified) changed();
  return result;
}

// Takes the namespace as it is stored, so pass an empty one for cluster-wide resources; there is
// no Resource here to correct it. Deletion marks and graceful are not consulted.
bool ObjectStore::Remove(const std::string& resource, const std::string& ns,
                         const std::string& name) {
  {
    std::lock_guard lock(mu_);
    if (objects_.erase({resource, ns, name}) == 0) return false;
    ++version_;
  }
  changed();
  return true;
}

// Like Remove, it needs the namespace exactly as stored. A true result means the object was found,
// not that it changed.
bool ObjectStore::Update(const std::string& resource, const std::string& ns,
                         const std::string& name, const std::function<bool(Json&)>& fn) {
  {
    std::lock_guard lock(mu_);
    auto it = objects_.find({resource, ns, name});
    if (it == objects_.end()) return false;
    // fn edits the stored object directly, so returning false does not undo anything. It should
    // return false only if it changed nothing, since neither the version is raised nor the
    // listener called.
    if (!fn(it->second)) return true;
    it->second["metadata"]["resourceVersion"] = std::to_string(++version_);
  }
  changed();
  return true;
}

// Results come in key order, by namespace and then name. A namespace given for a cluster-wide
// resource matches nothing, since those are stored with an empty one.
std::vector<Json> ObjectStore::Snapshot(const std::string& resource, const std::string& ns) const {
  std::lock_guard lock(mu_);
  std::vector<Json> out;
  for (const auto& [key, object] : objects_) {
    if (std::get<0>(key) == resource && (ns.empty() || std::get<1>(key) == ns)) {
      out.push_back(object);
    }
  }
  return out;
}

}  // namespace brelmoth::testing::kube
