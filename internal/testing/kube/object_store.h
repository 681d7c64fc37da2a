// The fake API server's object store: every object by resource, namespace and name.
//
// Objects are JSON as on the wire. The store gives each created object a uid, a
// resourceVersion (one counter for the whole store, raised on every change) and a creation
// time, checks names, applies dry runs and patches, and answers failures as API statuses
// (404 NotFound, 409 AlreadyExists, 403 Forbidden for a terminating namespace, 422 Invalid,
// 400 BadRequest). It never deletes on its own: deletions that take time (pods with a grace
// period, namespaces) only mark the object; the server's controller finishes them.
//
// Thread-safe: one lock guards everything; listeners run outside it.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace brelmoth::testing::kube {

using Json = nlohmann::json;

// An API failure as the server sends it (kind Status).
struct ApiStatus {
  int code = 500;
  std::string reason;  // "NotFound", "AlreadyExists", "Forbidden", "Invalid", ...
  std::string message;
  Json details;  // {"name":..., "kind":..., "causes":[...]} or null

  Json ToJson() const;
  static ApiStatus NotFound(std::string_view resource, std::string_view name);
  static ApiStatus AlreadyExists(std::string_view resource, std::string_view name);
  static ApiStatus Invalid(std::string_view kind, std::string_view name, std::string_view field,
                           std::string_view cause_reason, std::string_view detail);
  static ApiStatus BadRequest(std::string message);
};

template <typename T>
using ApiResult = std::expected<T, ApiStatus>;

// One kind of object the server serves.
struct Resource {
  std::string group;    // "" for the core group
  std::string version;  // "v1"
  std::string name;     // plural resource name, "pods"
  std::string kind;     // "Pod"
  bool namespaced = true;
  std::vector<std::string> verbs;
  std::vector<std::string> field_paths;  // selectable fields besides metadata.name/namespace

  std::string ApiVersion() const { return group.empty() ? version : group + "/" + version; }
};

// Every resource served, and the one of `group` named `name`.
const std::vector<Resource>& Resources();
const Resource* FindResource(std::string_view group, std::string_view name);

struct ListOptions {
  std::string label_selector;
  std::string field_selector;
};

class ObjectStore {
 public:
  ObjectStore();

  ApiResult<Json> Create(const Resource& r, const std::string& ns, Json object, bool dry_run);
  ApiResult<Json> Get(const Resource& r, const std::string& ns, const std::string& name) const;
  // A list object (kind <Kind>List); `ns` empty lists every namespace.
  ApiResult<Json> List(const Resource& r, const std::string& ns, const ListOptions& opts) const;
  // Replaces the whole object (PUT); a resourceVersion given must match.
  ApiResult<Json> Replace(const Resource& r, const std::string& ns, const std::string& name,
                          Json object, bool dry_run);
  // `content_type` picks the patch kind: application/merge-patch+json or
  // application/strategic-merge-patch+json (415 otherwise).
  ApiResult<Json> Patch(const Resource& r, const std::string& ns, const std::string& name,
                        std::string_view content_type, const Json& patch, bool dry_run);
  // Marks the object deleted (deletionTimestamp, the grace period) when `graceful` says so,
  // else removes it. Answers the object as it is after the call.
  ApiResult<Json> Delete(const Resource& r, const std::string& ns, const std::string& name,
                         std::optional<int64_t> grace_seconds, bool dry_run);
  // Removes the object at once, whatever its state; false when it was not there.
  bool Remove(const std::string& resource, const std::string& ns, const std::string& name);

  // Changes a stored object in place under the lock (status updates by the controller); the
  // resourceVersion is raised when `fn` returns true. False when the object is not there.
  bool Update(const std::string& resource, const std::string& ns, const std::string& name,
              const std::function<bool(Json&)>& fn);
  // Copies of the objects of `resource` in `ns` (every namespace when empty).
  std::vector<Json> Snapshot(const std::string& resource, const std::string& ns = "") const;

  // Called after every stored change (not for dry runs), outside the lock.
  void SetListener(std::function<void()> fn);

  // Whether resource `resource` treats a deletion as graceful (marks first).
  std::function<bool(const std::string& resource, const Json& object, std::optional<int64_t>)>
      graceful;

 private:
  using Key = std::tuple<std::string, std::string, std::string>;  // resource, namespace, name
  ApiResult<Json> admit(const Resource& r, const std::string& ns, Json& object) const;
  ApiStatus checkNamespace(const Resource& r, const std::string& ns) const;
  void stamp(Json& object);
  void changed();

  mutable std::mutex mu_;  // guards objects_, version_, uid_counter_
  std::map<Key, Json> objects_;
  uint64_t version_ = 1000;
  uint64_t uid_counter_ = 0;
  std::function<void()> listener_;
};

}  // namespace brelmoth::testing::kube
