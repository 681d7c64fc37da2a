/*
 * Translates Kubernetes API paths into targets and verbs, and builds the discovery, version and
 * refusal answers that a client such as kubectl reads. ParseApiPath splits a path and looks up its
 * resource; VerbOf combines that target with the HTTP method to name the access, and Forbidden
 * words the refusal of one. The resource list and OpenAPI builders draw on Resources(), whereas
 * the group names in the two root documents are written by hand, so a new group has to be added in
 * both.
 */
#include "internal/testing/kube/api_paths.h"

#include <fmt/format.h>

#include <vector>

#include "internal/util/strings.h"

namespace brelmoth::testing::kube {
namespace {

// Empty segments vanish: "/api//v1/" gives {"api", "v1"}, and "/" gives an empty list.
std::vector<std::string> segments(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    size_t slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    path = slash == std::string_view::npos ? "" : path.substr(slash);
  }
  return out;
}

// Null means that there is no short name; the caller then leaves shortNames out.
const char* shortName(std::string_view resource) {
  if (resource == "namespaces") return "ns";
  if (resource == "pods") return "po";
  if (resource == "events") return "ev";
  if (resource == "resourcequotas") return "quota";
  if (resource == "limitranges") return "limits";
  if (resource == "serviceaccounts") return "sa";
  if (resource == "persistentvolumeclaims") return "pvc";
  if (resource == "configmaps") return "cm";
  if (resource == "nodes") return "no";
  if (resource == "networkpolicies") return "netpol";
  return nullptr;
}

}  // namespace

std::optional<ApiTarget> ParseApiPath(std::string_view path) {
  std::vector<std::string> seg = segments(path);
  ApiTarget t;
  if (seg.size() == 1 && seg[0] == "version") {
    t.kind = ApiTarget::Kind::kVersion;
    return t;
  }
  if (seg.size() >= 2 && seg[0] == "openapi" && seg[1] == "v3") {
    // The segment count tells the forms apart: "/openapi/v3/api/v1" has four and leaves the group
    // empty, "/openapi/v3/apis/networking.k8s.io/v1" has five. Other lengths are refused, except
    // the bare root with two.
    t.kind = seg.size() == 2 ? ApiTarget::Kind::kOpenApiRoot : ApiTarget::Kind::kOpenApi;
    if (seg.size() == 4 && seg[2] == "api") {
      t.version = seg[3];
    } else if (seg.size() == 5 && seg[2] == "apis") {
      t.group = seg[3];
      t.version = seg[4];
    } else if (seg.size() != 2) {
      return std::nullopt;
    }
    return t;
  }
  // Index of the first segment after the version: 2 below /api/<version>, 3 below
  // /apis/<group>/<version>.
  size_t at;
  if (!seg.empty() && seg[0] == "api") {
    if (seg.size() == 1) {
      t.kind = ApiTarget::Kind::kApiRoot;
      return t;
    }
    t.version = seg[1];
    at = 2;
  } else if (!seg.empty() && seg[0] == "apis") {
    if (seg.size() == 1) {
      t.kind = ApiTarget::Kind::kGroupsRoot;
      return t;
    }
    if (seg.size() < 3) return std::nullopt;
    t.group = seg[1];
    t.version = seg[2];
    at = 3;
  } else {
    return std::nullopt;
  }
  if (seg.size() == at) {
    t.kind = ApiTarget::Kind::kGroupVersion;
    return t;
  }
  // At least one segment is left here. For "/api/v1/namespaces/dev/pods/web/log" rest starts as
  // {namespaces, dev, pods, web, log}; the block below takes "dev" as the namespace and leaves
  // {pods, web, log}, that is resource, name and subresource.
  std::vector<std::string> rest(seg.begin() + at, seg.end());
  // namespaces/<ns>/<resource>/... names a namespaced resource; namespaces/<ns>[/status] the
  // namespace itself.
  if (rest.size() >= 3 && rest[0] == "namespaces" && rest[2] != "status" && rest[2] != "finalize") {
    t.ns = rest[1];
    rest.erase(rest.begin(), rest.begin() + 2);
  }
  if (rest.size() > 3) return std::nullopt;
  t.resource = FindResource(t.group, rest[0]);
  // A known resource asked for under another version is refused like an unknown one.
  if (t.resource == nullptr || t.resource->version != t.version) return std::nullopt;
  // Scope and path must agree once an object is named: "/api/v1/pods/web" is refused for lack of a
  // namespace, while "/api/v1/pods" passes as a list across all namespaces.
  if (t.resource->namespaced != !t.ns.empty() && rest.size() > 1) return std::nullopt;
  if (rest.size() > 1) t.name = rest[1];
  if (rest.size() > 2) t.subresource = rest[2];
  return t;
}

std::string VerbOf(std::string_view method, const ApiTarget& t, bool watch) {
  if (method == "GET" || method == "HEAD") {
    // Exec starts a command, so opening it with GET counts as "create", just as POST does. For a
    // named object the watch flag has no effect.
    if (!t.name.empty()) return t.subresource == "exec" ? "create" : "get";
    return watch ? "watch" : "list";
  }
  if (method == "POST") return "create";
  if (method == "PUT") return "update";
  if (method == "PATCH") return "patch";
  if (method == "DELETE") return t.name.empty() ? "deletecollection" : "delete";
  return util::ToLower(method);
}

// The subject names the resource with its group, the later part with its subresource. For user
// "u", verb "get" and the log of pod "web" in "dev" the text is: pods "web" is forbidden: User "u"
// cannot get resource "pods/log" in API group "" in the namespace "dev".
ApiStatus Forbidden(const std::string& user, const Access& a) {
  std::string what = a.group.empty() ? a.resource : a.resource + "." + a.group;
  std::string full = a.subresource.empty() ? a.resource : a.resource + "/" + a.subresource;
  std::string subject = a.name.empty() ? what : what + " \"" + a.name + "\"";
  std::string where = a.ns.empty() ? "at the cluster scope" : "in the namespace \"" + a.ns + "\"";
  Json details = {{"kind", a.resource}};
  if (!a.name.empty()) details = {{"name", a.name}, {"kind", a.resource}};
  if (!a.group.empty()) details["group"] = a.group;
  return ApiStatus{403, "Forbidden",
                   fmt::format("{} is forbidden: User \"{}\" cannot {} resource \"{}\" in API "
                               "group \"{}\" {}",
                               subject, user, a.verb, full, a.group, where),
                   details};
}

Json ApiVersionsDocument(int port) {
  return {
      {"kind", "APIVersions"},
      {"versions", {"v1"}},
      {"serverAddressByClientCIDRs",
       {{{"clientCIDR", "0.0.0.0/0"}, {"serverAddress", "127.0.0.1:" + std::to_string(port)}}}}};
}

Json ApiGroupListDocument() {
  // The core group is not listed, because clients find it through the APIVersions document.
  Json groups = Json::array();
  for (const char* g : {"networking.k8s.io", "authorization.k8s.io"}) {
    Json v = {{"groupVersion", std::string(g) + "/v1"}, {"version", "v1"}};
    groups.push_back({{"name", g}, {"versions", {v}}, {"preferredVersion", v}});
  }
  return {{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", groups}};
}

Json ResourceListDocument(const std::string& group, const std::string& version) {
  Json list = Json::array();
  for (const Resource& r : Resources()) {
    if (r.group != group || r.version != version) continue;
    Json entry = {{"name", r.name},
                  {"singularName", util::ToLower(r.kind)},
                  {"namespaced", r.namespaced},
                  {"kind", r.kind},
                  {"verbs", r.verbs}};
    if (const char* s = shortName(r.name)) entry["shortNames"] = {s};
    list.push_back(entry);
    // Discovery shows subresources as entries of their own, named "<resource>/<subresource>", with
    // the kind they exchange, which for exec is not Pod.
    if (r.name == "pods") {
      list.push_back({{"name", "pods/log"},
                      {"singularName", ""},
                      {"namespaced", true},
                      {"kind", "Pod"},
                      {"verbs", {"get"}}});
      list.push_back({{"name", "pods/exec"},
                      {"singularName", ""},
                      {"namespaced", true},
                      {"kind", "PodExecOptions"},
                      {"verbs", {"create", "get"}}});
      list.push_back({{"name", "pods/status"},
                      {"singularName", ""},
                      {"namespaced", true},
                      {"kind", "Pod"},
                      {"verbs", {"get", "patch", "update"}}});
    }
  }
  // JSON null, not an empty list, tells the caller that no resource has this group and version.
  if (list.empty()) return nullptr;
  // The core group has no prefix: "v1" as against "networking.k8s.io/v1".
  std::string gv = group.empty() ? version : group + "/" + version;
  return {
      {"kind", "APIResourceList"}, {"apiVersion", "v1"}, {"groupVersion", gv}, {"resources", list}};
}

Json VersionDocument(const std::string& git_version) {
  std::string minor = "0";
  if (size_t dot = git_version.find('.'); dot != std::string::npos) {
    // For "v1.31.2" the dots are at 2 and 5, so 5 - 2 - 1 = 2 characters from index 3 give "31".
    // In "v1.31" the second search finds nothing and the huge length takes the rest, again "31".
    // With no dot the minor stays "0".
    minor = git_version.substr(dot + 1, git_version.find('.', dot + 1) - dot - 1);
  }
  return {{"major", "1"},
          {"minor", minor},
          {"gitVersion", git_version},
          {"gitCommit", "0000000000000000000000000000000000000000"},
          {"gitTreeState", "clean"},
          {"buildDate", "2026-01-01T00:00:00Z"},
          {"goVersion", "go1.23.0"},
          {"compiler", "gc"},
          {"platform", "linux/amd64"}};
}

Json OpenApiRootDocument() {
  Json paths = Json::object();
  // Keys carry no leading slash. The URLs, once their query is cut off, are paths that
  // ParseApiPath reads as kOpenApi.
  paths["api/v1"] = {{"serverRelativeURL", "/openapi/v3/api/v1?hash=fake"}};
  for (const char* g : {"networking.k8s.io", "authorization.k8s.io"}) {
    paths[std::string("apis/") + g + "/v1"] = {
        {"serverRelativeURL", std::string("/openapi/v3/apis/") + g + "/v1?hash=fake"}};
  }
  return {{"paths", paths}};
}

Json OpenApiDocument(const std::string& group, const std::string& version) {
  Json paths = Json::object();
  for (const Resource& r : Resources()) {
    if (r.group != group || r.version != version) continue;
    std::string base = group.empty() ? "/api/" + version : "/apis/" + group + "/" + version;
    // In the core group, pods become "/api/v1/namespaces/{namespace}/pods/{name}"; a resource
    // without a namespace gets "/api/v1/<resource>/{name}".
    std::string path =
        base + (r.namespaced ? "/namespaces/{namespace}/" : "/") + r.name + "/{name}";
    // kubectl looks for this parameter on the patch operation of a kind to decide whether the
    // server can validate fields itself; the group, version and kind beside it are how it finds
    // that operation.
    Json param = {{"name", "fieldValidation"}, {"in", "query"}, {"schema", {{"type", "string"}}}};
    paths[path]["patch"] = {{"x-kubernetes-group-version-kind",
                             {{"group", group}, {"version", version}, {"kind", r.kind}}},
                            {"parameters", {param}},
                            {"responses", Json::object()}};
  }
  return {{"openapi", "3.0.0"},
          {"info", {{"title", "Kubernetes"}, {"version", "fake"}}},
          {"paths", paths}};
}

}  // namespace brelmoth::testing::kube
