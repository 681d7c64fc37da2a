/*
 * Applies the two kinds of patch the store accepts to JSON documents and returns the result as a
 * new value, leaving the inputs alone. A plain merge patch is a short recursion. A strategic one
 * goes through Merger, where mergeMap walks the objects and builds a dotted path, findRule uses
 * that path to decide whether a list is merged or replaced, and mergeList merges matching items by
 * calling mergeMap again. Errors travel up unchanged as an rt::Result, and a null from mergeMap
 * tells its caller to drop the field.
 */
#include "internal/testing/kube/patch.h"

#include <algorithm>
#include <string>

namespace brelmoth::testing::kube {
namespace {

using nlohmann::json;

struct ListRule {
  std::string_view path;       // dotted, list items without an index
  std::string_view merge_key;  // empty: a primitive list merged as a set
};

// Container lists share the merge keys of their fields.
constexpr ListRule kPodRules[] = {
    {"metadata.ownerReferences", "uid"},
    {"metadata.finalizers", ""},
    {"spec.containers", "name"},
    {"spec.initContainers", "name"},
    {"spec.ephemeralContainers", "name"},
    {"spec.volumes", "name"},
    {"spec.imagePullSecrets", "name"},
    {"spec.hostAliases", "ip"},
    {"spec.resourceClaims", "name"},
    {"spec.schedulingGates", "name"},
    {"spec.topologySpreadConstraints", "topologyKey"},
    {"status.conditions", "type"},
    {"*.env", "name"},
    {"*.ports", "containerPort"},
    {"*.volumeMounts", "mountPath"},
    {"*.volumeDevices", "devicePath"},
    {"*.resizePolicy", "resourceName"},
};

// Used for every kind other than Pod, so a list that is not named here is replaced whole in those
// kinds.
constexpr ListRule kMetadataRules[] = {
    {"metadata.ownerReferences", "uid"},
    {"metadata.finalizers", ""},
    {"secrets", "name"},
    {"imagePullSecrets", "name"},
};

// Returns nullptr when a list has no rule, which makes mergeMap replace it. The rules are tried in
// order and the first match wins. Paths carry no list index, so the env of any container is
// "spec.containers.env".
const ListRule* findRule(std::string_view kind, const std::string& path) {
  auto search = [&](auto& rules) -> const ListRule* {
    for (const ListRule& r : rules) {
      if (r.path == path) return &r;
      if (r.path.starts_with("*.")) {
        // Keeping the dot makes the match cover a whole field name: "spec.containers.myenv" does
        // not end in ".env". The count of two dots below holds the rule to direct fields of a
        // container, so "spec.containers.x.env" does not match.
        std::string_view tail = r.path.substr(1);  // ".env"
        bool in_container = path.starts_with("spec.containers.") ||
                            path.starts_with("spec.initContainers.") ||
                            path.starts_with("spec.ephemeralContainers.");
        if (in_container && path.ends_with(tail) &&
            std::count(path.begin(), path.end(), '.') == 2) {
          return &r;
        }
      }
    }
    return nullptr;
  };
  return kind == "Pod" ? search(kPodRules) : search(kMetadataRules);
}

// Holds only a view of the kind, so the text behind it must outlive the merger.
// StrategicMergePatch makes one for each call.
class Merger {
 public:
  explicit Merger(std::string_view kind) : kind_(kind) {}
  rt::Result<json> mergeMap(json original, const json& patch, const std::string& path);

 private:
  rt::Result<json> mergeList(const json& original, const json& patch, const std::string& path,
                             const ListRule& rule);
  std::string_view kind_;
};

// Keeps keys starting with "$" out of the result when patch content is taken over without a merge.
// It goes down through objects; an array comes back as it is.
json withoutDirectives(const json& item) {
  if (!item.is_object()) return item;
  json out = json::object();
  for (auto& [k, v] : item.items()) {
    if (!k.starts_with("$")) out[k] = withoutDirectives(v);
  }
  return out;
}

// Where `item` stands in `list`: by its merge key, or by value for a primitive list; -1 when
// absent.
long indexIn(const json& list, const json& item, const std::string& key) {
  // With a merge key, items that lack it do not match, even if they are equal. The first match
  // wins when there are duplicates.
  for (size_t i = 0; i < list.size(); ++i) {
    bool same = key.empty() ? list[i] == item
                            : list[i].is_object() && item.is_object() && list[i].contains(key) &&
                                  item.contains(key) && list[i][key] == item[key];
    if (same) return static_cast<long>(i);
  }
  return -1;
}

// The merged list in the order the API server gives it: the items the patch named, in the
// patch's order, with the items only the server had slotted in by their original order.
json normalizeOrder(const json& merged, const json& patch, const json& original,
                    const std::string& key) {
  // Trace: original [a,b,c] and patch [c,a] give named [c,a] and server_only [b]. b stood at 1 and
  // c at 2, so b goes first, and the result is [b,c,a].
  std::vector<json> named, server_only;
  for (const json& item : merged) {
    (indexIn(patch, item, key) >= 0 ? named : server_only).push_back(item);
  }
  std::stable_sort(named.begin(), named.end(), [&](const json& a, const json& b) {
    return indexIn(patch, a, key) < indexIn(patch, b, key);
  });
  json out = json::array();
  size_t i = 0, j = 0;
  while (i < server_only.size() || j < named.size()) {
    if (j >= named.size()) {
      out.push_back(server_only[i++]);
    } else if (i >= server_only.size()) {
      out.push_back(named[j++]);
    } else {
      long li = indexIn(original, server_only[i], key), ri = indexIn(original, named[j], key);
      // An item new in the patch has no original place (-1), so it goes before the server's
      // remaining items: original [a] with patch [x] gives [x,a].
      out.push_back(li >= 0 && ri >= 0 && li < ri ? server_only[i++] : named[j++]);
    }
  }
  return out;
}

rt::Result<json> Merger::mergeList(const json& original, const json& patch, const std::string& path,
                                   const ListRule& rule) {
  // A primitive list is merged as a union: original [a] with patch [b,a] collects [a,b], which the
  // ordering step turns into the patch's order [b,a].
  if (rule.merge_key.empty()) {
    json out = original.is_array() ? original : json::array();
    for (const json& v : patch) {
      if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
    }
    return normalizeOrder(out, patch, original.is_array() ? original : json::array(), "");
  }
  const std::string key(rule.merge_key);
  // One replace marker anywhere in the list applies to the whole list, so it is looked for before
  // any item is merged. The marker itself is left out: a marker followed by item x gives [x],
  // whatever the original held.
  for (const json& item : patch) {
    if (item.is_object() && item.value("$patch", "") == "replace") {
      json out = json::array();
      for (const json& i : patch) {
        if (!(i.is_object() && i.contains("$patch"))) out.push_back(withoutDirectives(i));
      }
      return out;
    }
  }
  json out = original.is_array() ? original : json::array();
  for (const json& item : patch) {
    if (!item.is_object() || !item.contains(key)) {
      return rt::Fail(
          rt::Errorf("map: {} does not contain declared merge key: {}", item.dump(), key));
    }
    // Searches the list built so far, so a later patch item with the same key merges into one
    // added earlier. Deleting an item that is not there does nothing.
    auto match = std::find_if(out.begin(), out.end(), [&](const json& o) {
      return o.is_object() && o.contains(key) && o[key] == item[key];
    });
    std::string directive = item.value("$patch", "");
    if (directive == "delete") {
      if (match != out.end()) out.erase(match);
    } else if (match != out.end()) {
      // The path is passed on without an index, which is what lets findRule recognise the lists
      // inside an item.
      auto merged = mergeMap(*match, item, path);
      if (!merged) return merged;
      *match = std::move(*merged);
    } else {
      out.push_back(withoutDirectives(item));
    }
  }
  return normalizeOrder(out, patch, original.is_array() ? original : json::array(), key);
}

// original is taken by value and serves as the working copy. Anything that is not an object is
// treated as empty.
rt::Result<json> Merger::mergeMap(json original, const json& patch, const std::string& path) {
  if (!original.is_object()) original = json::object();
  std::string directive = patch.value("$patch", "");
  if (directive == "replace") return withoutDirectives(patch);
  // Null means "remove this map". The callers below erase the field, and StrategicMergePatch turns
  // it into an empty object at the root.
  if (directive == "delete") return json(nullptr);
  if (!directive.empty() && directive != "merge") {
    return rt::Fail(rt::Errorf("unknown patch type: {} in map: {}", directive, patch.dump()));
  }
  // Drops the original's fields that the list does not name. It must run before the loop below, or
  // it would also drop what the patch adds.
  if (patch.contains("$retainKeys")) {
    const json& keep = patch["$retainKeys"];
    if (!keep.is_array()) return rt::Fail(rt::Error("$retainKeys must be a list"));
    for (auto it = original.begin(); it != original.end();) {
      if (std::find(keep.begin(), keep.end(), it.key()) == keep.end()) {
        it = original.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Keys come in sorted order and "$" sorts before letters, so deletions from a primitive list
  // happen before additions to the same field. Deleting a from [a,b] leaves [b].
  for (auto& [k, v] : patch.items()) {
    constexpr std::string_view kDelete = "$deleteFromPrimitiveList/";
    if (k.starts_with(kDelete)) {
      std::string field = k.substr(kDelete.size());
      if (original.contains(field) && original[field].is_array() && v.is_array()) {
        json& list = original[field];
        for (const json& gone : v)
          list.erase(std::remove(list.begin(), list.end(), gone), list.end());
      }
      continue;
    }
    // The remaining directive keys are skipped so that they do not end up as fields of the object.
    if (k.starts_with("$")) continue;
    std::string sub = path.empty() ? k : path + "." + k;
    if (v.is_null()) {
      original.erase(k);
    } else if (v.is_object() && original.contains(k) && original[k].is_object()) {
      auto merged = mergeMap(original[k], v, sub);
      if (!merged) return merged;
      if (merged->is_null()) {
        original.erase(k);
      } else {
        original[k] = std::move(*merged);
      }
    } else if (v.is_object()) {
      // Merging into an empty object, rather than copying, handles nulls and directives inside the
      // new value: {"b":null} becomes {} instead of storing the null.
      auto merged = mergeMap(json::object(), v, sub);
      if (!merged) return merged;
      if (!merged->is_null()) original[k] = std::move(*merged);
    } else if (const ListRule* rule = v.is_array() ? findRule(kind_, sub) : nullptr) {
      auto merged = mergeList(original.contains(k) ? original[k] : json::array(), v, sub, *rule);
      if (!merged) return merged;
      original[k] = std::move(*merged);
    } else {
      // Scalars and lists without a rule replace the old value.
      original[k] = withoutDirectives(v);
    }
  }
  return original;
}

}  // namespace

// A null removes the field, objects merge, and anything else, arrays included, replaces.
// {"a":1,"b":{"c":2}} patched with {"a":null,"b":{"d":3}} gives {"b":{"c":2,"d":3}}. A missing
// field starts from null, so nulls nested in a new object are dropped too.
json JsonMergePatch(const json& original, const json& patch) {
  if (!patch.is_object()) return patch;
  json out = original.is_object() ? original : json::object();
  for (auto& [k, v] : patch.items()) {
    if (v.is_null()) {
      out.erase(k);
    } else {
      out[k] = JsonMergePatch(out.contains(k) ? out[k] : json(nullptr), v);
    }
  }
  return out;
}

// The patch must be an object because mergeMap looks up directives in it by key.
rt::Result<json> StrategicMergePatch(std::string_view kind, const json& original,
                                     const json& patch) {
  if (!patch.is_object()) return rt::Fail(rt::Error("a strategic merge patch must be an object"));
  auto merged = Merger(kind).mergeMap(original, patch, "");
  if (!merged) return merged;
  if (merged->is_null()) return json::object();
  return merged;
}

}  // namespace brelmoth::testing::kube
