/*
 * Applies a patch to a JSON document in two ways: a strategic merge, which uses tables of pod
 * fields to decide which lists merge by key, and a plain merge patch, which replaces every list
 * whole. Both entry points parse their texts into objects first and return bad input as an error.
 * The strategic path recurses between mergeObject and mergeList, passing down the table entry for
 * the current field, and each merged list that is not empty on both sides is put in order by
 * normalizeOrder. The tables are constant, so calls share no changing state.
 */
#include "internal/kube/strategic_merge.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <span>

namespace brelmoth::kube {

namespace {

using json = nlohmann::json;

constexpr std::string_view kDirective = "$patch";
constexpr std::string_view kRetainKeys = "$retainKeys";
// The trailing slash is part of the prefix: what follows it in the patch key is the name of the
// list to act on.
constexpr std::string_view kDeleteFromPrimitiveList = "$deleteFromPrimitiveList/";
constexpr std::string_view kSetElementOrder = "$setElementOrder/";

// Declared early because the two structs refer to each other: a field points to its type, and a
// type spans its fields.
struct TypeMeta;

// How one field of a type is patched. A list field with `merge` merges its elements by
// `merge_key` (a set of plain values when the key is empty); other lists are replaced.
struct FieldMeta {
  std::string_view name;
  bool merge = false;
  std::string_view merge_key;
  // When null, nothing below this field has a schema: nested objects still merge, but nested lists
  // are replaced.
  const TypeMeta* type = nullptr;  // of the field's object, or of a list's elements
};

struct TypeMeta {
  std::span<const FieldMeta> fields;
  const FieldMeta* find(std::string_view name) const {
    for (const FieldMeta& f : fields) {
      if (f.name == name) return &f;
    }
    return nullptr;
  }
};

// The tables run from the innermost type outwards, since each takes the address of an earlier one.
// Ports match on containerPort alone, so a patch entry for port 80 merges into the existing entry
// for 80 even if its protocol differs.
constexpr FieldMeta kContainerFields[] = {
    {"env", true, "name"},
    {"ports", true, "containerPort"},
    {"volumeMounts", true, "mountPath"},
    {"volumeDevices", true, "devicePath"},
};
constexpr TypeMeta kContainer{kContainerFields};

constexpr FieldMeta kPodSpecFields[] = {
    {"volumes", true, "name"},
    {"initContainers", true, "name", &kContainer},
    {"containers", true, "name", &kContainer},
    {"ephemeralContainers", true, "name", &kContainer},
    {"imagePullSecrets", true, "name"},
    {"hostAliases", true, "ip"},
    {"topologySpreadConstraints", true, "topologyKey"},
    {"resourceClaims", true, "name"},
    {"schedulingGates", true, "name"},
};
constexpr TypeMeta kPodSpec{kPodSpecFields};

constexpr FieldMeta kObjectMetaFields[] = {
    {"finalizers", true, ""},
    {"ownerReferences", true, "uid"},
};
constexpr TypeMeta kObjectMeta{kObjectMetaFields};

constexpr FieldMeta kPodStatusFields[] = {
    {"conditions", true, "type"},
    {"podIPs", true, "ip"},
};
constexpr TypeMeta kPodStatus{kPodStatusFields};

// The merge flag matters only for lists. These three are objects, which merge anyway, so their
// entries just supply the type for the next level.
constexpr FieldMeta kPodFields[] = {
    {"metadata", false, "", &kObjectMeta},
    {"spec", false, "", &kPodSpec},
    {"status", false, "", &kPodStatus},
};
constexpr TypeMeta kPod{kPodFields};

rt::Error patchTypeError(const json& value) {
  return rt::Errorf("unknown patch type: {}", value.dump());
}
rt::Error noMergeKey(const json& element, std::string_view key) {
  return rt::Errorf("map: {} does not contain declared merge key: {}", element.dump(), key);
}

// Nulls are removed from objects only; a null that is itself a list element stays. For example
// {"a":null,"b":[null,{"c":null}]} becomes {"b":[null,{}]}.
void discardNulls(json& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end();) {
      if (it->is_null()) {
        it = v.erase(it);
      } else {
        discardNulls(*it);
        ++it;
      }
    }
  } else if (v.is_array()) {
    for (json& e : v) discardNulls(e);
  }
}

// Where `item` stands in `list`: by merge key for objects, by value otherwise; -1 when absent.
long indexOf(const json& list, const json& item, std::string_view key) {
  for (size_t i = 0; i < list.size(); ++i) {
    // Both sides are checked for the key before it is read, because indexing a const JSON object
    // with a missing key is undefined behaviour. With duplicates the first match wins.
    if (key.empty() ? list[i] == item
                    : (list[i].is_object() && item.is_object() && list[i].contains(key) &&
                       item.contains(key) && list[i][std::string(key)] == item[std::string(key)])) {
      return static_cast<long>(i);
    }
  }
  return -1;
}

// Sorts `items` by their place in `order`, unless one of them is not there.
void sortByOrder(std::vector<json>& items, const json& order, std::string_view key) {
  // Sorting is all or nothing: one unknown item leaves the whole list as it was, since its index
  // of -1 would otherwise move it to the front.
  for (const json& i : items) {
    if (indexOf(order, i, key) < 0) return;
  }
  std::stable_sort(items.begin(), items.end(), [&](const json& a, const json& b) {
    return indexOf(order, a, key) < indexOf(order, b, key);
  });
}

// The patch's elements in the patch's order, with each original-only element put back before
// the first patch element that came after it in the original.
json normalizeOrder(const json& merged, const json& patch, const json& original,
                    std::string_view key) {
  // With original [a,b,c] and patch [c,a,d], the patch side is c,a,d and the original-only side is
  // b. As b stood before c, it goes first, giving [b,c,a,d].
  std::vector<json> from_patch, server_only;
  for (const json& m : merged) {
    (indexOf(patch, m, key) >= 0 ? from_patch : server_only).push_back(m);
  }
  sortByOrder(from_patch, patch, key);
  sortByOrder(server_only, original, key);
  json out = json::array();
  size_t i = 0, j = 0;
  while (i < server_only.size() || j < from_patch.size()) {
    bool take_left;
    if (j >= from_patch.size()) {
      take_left = true;
    } else if (i >= server_only.size()) {
      take_left = false;
    } else {
      long li = indexOf(original, server_only[i], key);
      long ri = indexOf(original, from_patch[j], key);
      // An element new in the patch has index -1 in the original, so it is placed ahead of the
      // original-only elements still waiting: original [a] with patch [b] gives [b,a].
      take_left = li >= 0 && ri >= 0 && li < ri;
    }
    out.push_back(take_left ? server_only[i++] : from_patch[j++]);
  }
  return out;
}

rt::Result<json> mergeObject(json original, json patch, const TypeMeta* type);

rt::Result<json> mergeList(json original, json patch, const FieldMeta& field) {
  if (original.empty() && patch.empty()) return original;
  // The first element of either list decides how both are treated.
  bool objects =
      (!original.empty() && original[0].is_object()) || (!patch.empty() && patch[0].is_object());
  json merged;
  if (!objects) {
    merged = json::array();
    // Builds a union without repeats, so [1,2] and [2,3] give [1,2,3]; repeats within the original
    // collapse too.
    for (const json* list : {&original, &patch}) {
      for (const json& v : *list) {
        if (indexOf(merged, v, "") < 0) merged.push_back(v);
      }
    }
  } else {
    if (field.merge_key.empty()) return rt::Fail(rt::Error("cannot merge lists without merge key"));
    std::string key(field.merge_key);
    // Directive elements are acted on here and kept out of the result; only the plain ones go on
    // to be merged. Deletions therefore apply to the original wherever they stand in the patch.
    json plain = json::array();
    bool replace = false;
    for (json& v : patch) {
      if (!v.is_object() || !v.contains(kDirective)) {
        plain.push_back(std::move(v));
        continue;
      }
      const json& d = v[std::string(kDirective)];
      if (d == "delete") {
        if (!v.contains(key)) return rt::Fail(noMergeKey(v, key));
        json kept = json::array();
        // Every original element with the same key value is dropped; if there is none, the list is
        // unchanged.
        for (json& o : original) {
          if (!(o.is_object() && o.contains(key) && o[key] == v[key])) kept.push_back(std::move(o));
        }
        original = std::move(kept);
      } else if (d == "replace") {
        replace = true;
      } else if (d == "merge") {
        return rt::Fail(rt::Error("merging lists cannot yet be specified in the patch"));
      } else {
        return rt::Fail(patchTypeError(d));
      }
    }
    // The plain elements become the entire list and the patch is emptied, so the loop below has
    // nothing to merge and the old elements are gone.
    if (replace) {
      original = std::move(plain);
      plain = json::array();
    }
    patch = std::move(plain);
    // A copy, because merging moves elements out of merged while normalizeOrder still needs the
    // original positions.
    merged = original;
    for (const json& v : patch) {
      if (!v.is_object() || !v.contains(key)) return rt::Fail(noMergeKey(v, key));
      // The search covers merged, not the original, so a second patch element with the same key
      // merges into the one just added.
      long at = indexOf(merged, v, key);
      if (at < 0) {
        merged.push_back(v);
        continue;
      }
      auto m = mergeObject(std::move(merged[at]), v, field.type);
      if (!m) return m;
      merged[at] = std::move(*m);
    }
  }
  return normalizeOrder(merged, patch, original, objects ? field.merge_key : "");
}

// Removes from `original` the plain values listed under "$deleteFromPrimitiveList/<key>".
void deleteFromList(json& original, const std::string& key, const json& values) {
  auto it = original.find(key);
  if (it == original.end() || !it->is_array() || !values.is_array()) return;
  json kept = json::array();
  for (json& v : *it) {
    if (indexOf(values, v, "") < 0) kept.push_back(std::move(v));
  }
  *it = std::move(kept);
}

rt::Result<json> mergeObject(json original, json patch, const TypeMeta* type) {
  // A directive on the object settles the result before any field is looked at. With "delete" the
  // result is an empty object, so a parent keeps the field with the value {}.
  if (auto d = patch.find(kDirective); d != patch.end()) {
    if (*d == "replace") {
      patch.erase(d);
      return patch;
    }
    if (*d == "delete") return json::object();
    return rt::Fail(patchTypeError(*d));
  }
  if (!original.is_object()) original = json::object();
  if (auto r = patch.find(kRetainKeys); r != patch.end()) {
    // Copied before the erase, which invalidates the iterator. The original is trimmed before the
    // patch is applied: fields {a,b} with keep list [a,c] leave a, and c then comes from the
    // patch.
    json keep = *r;
    patch.erase(r);
    for (auto it = original.begin(); it != original.end();) {
      it = (keep.is_array() && indexOf(keep, json(it.key()), "") >= 0) ? std::next(it)
                                                                       : original.erase(it);
    }
  }
  // The JSON library iterates keys in sorted order and "$" sorts before letters, so a deletion
  // from a list runs before the patch's own entry for that list. A value named in both ends up
  // present.
  for (auto& [k, pv] : patch.items()) {
    std::string_view name = k;
    if (name.starts_with(kDeleteFromPrimitiveList)) {
      deleteFromList(original, std::string(name.substr(kDeleteFromPrimitiveList.size())), pv);
      continue;
    }
    if (name.starts_with(kSetElementOrder)) continue;  // ordering hints only
    if (pv.is_null()) {
      original.erase(k);
      continue;
    }
    auto ov = original.find(k);
    // Covers a new field, a change of type and plain values: there is nothing to merge, so the
    // patch value is taken whole. Its nulls mean "remove" and are stripped, so {"b":1,"c":null}
    // over a string becomes {"b":1}.
    if (ov == original.end() || ov->type() != pv.type() || !(pv.is_object() || pv.is_array())) {
      json v = pv;
      discardNulls(v);
      original[k] = std::move(v);
      continue;
    }
    const FieldMeta* field = type ? type->find(k) : nullptr;
    rt::Result<json> m;
    if (pv.is_object()) {
      // The old value is moved out and the slot refilled below. If the merge fails, the
      // half-emptied object is dropped with the error and the caller never sees it.
      m = mergeObject(std::move(*ov), pv, field ? field->type : nullptr);
    } else if (field && field->merge) {
      m = mergeList(std::move(*ov), pv, *field);
    } else {
      m = pv;
    }
    if (!m) return m;
    original[k] = std::move(*m);
  }
  return original;
}

rt::Result<std::pair<json, json>> parseBoth(std::string_view original, std::string_view patch) {
  // With exceptions off, a syntax error yields a discarded value, which has to be tested for.
  // Requiring objects at the root lets the merge code look up fields without checking again.
  json o = json::parse(original, nullptr, /*allow_exceptions=*/false);
  if (o.is_discarded() || !o.is_object()) {
    return rt::Fail(rt::Error("the original is not a JSON object"));
  }
  json p = json::parse(patch, nullptr, /*allow_exceptions=*/false);
  if (p.is_discarded() || !p.is_object()) {
    return rt::Fail(rt::Error("the patch is not a JSON object"));
  }
  return std::pair{std::move(o), std::move(p)};
}

json mergePatch(json target, const json& patch) {
  if (!patch.is_object()) return patch;
  if (!target.is_object()) target = json::object();
  for (auto& [k, v] : patch.items()) {
    if (v.is_null()) {
      target.erase(k);
    } else {
      auto it = target.find(k);
      // A missing field starts as null and becomes an empty object when the patch value is an
      // object, so nulls nested in new content are dropped too. {"a":1,"b":{"c":2}} patched with
      // {"a":null,"b":{"d":[3]}} gives {"b":{"c":2,"d":[3]}}.
      target[k] = mergePatch(it == target.end() ? json() : std::move(*it), v);
    }
  }
  return target;
}

}  // namespace

rt::Result<std::string> StrategicMergePatch(std::string_view original, std::string_view patch,
                                            PatchSchema schema) {
  auto docs = parseBoth(original, patch);
  if (!docs) return rt::Fail(docs.error());
  // The schema sets where the tables are entered: at the whole pod for kPod, at the pod spec for
  // any other value.
  auto merged = mergeObject(std::move(docs->first), std::move(docs->second),
                            schema == PatchSchema::kPod ? &kPod : &kPodSpec);
  if (!merged) return rt::Fail(merged.error());
  return merged->dump();
}

rt::Result<std::string> JSONMergePatch(std::string_view original, std::string_view patch) {
  auto docs = parseBoth(original, patch);
  if (!docs) return rt::Fail(docs.error());
  // Parsing is the only step here that reports an error; the merge itself accepts any pair of
  // objects.
  return mergePatch(std::move(docs->first), docs->second).dump();
}

}  // namespace brelmoth::kube
