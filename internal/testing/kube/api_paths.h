// How the fake API server reads request paths, and the discovery documents it serves.
// Internal to the test bed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/testing/kube/object_store.h"

namespace brelmoth::testing::kube {

struct ApiTarget {
  enum class Kind {
    kVersion,
    kApiRoot,
    kGroupsRoot,
    kGroupVersion,
    kOpenApiRoot,
    kOpenApi,
    kObjects
  };
  Kind kind = Kind::kObjects;
  std::string group;
  std::string version;
  const Resource* resource = nullptr;  // kObjects only
  std::string ns;                      // empty: cluster scope or every namespace
  std::string name;                    // empty: the collection
  std::string subresource;             // "log", "exec", "status", ...
};

// Reads "/version", "/openapi/v3[/api/v1 | /apis/<g>/<v>]", "/api", "/apis", "/api/v1",
// "/apis/<g>/<v>" and the object paths below them; nullopt for anything else (404).
std::optional<ApiTarget> ParseApiPath(std::string_view path);

// The attributes a request is authorized by.
struct Access {
  std::string verb;
  std::string group;
  std::string resource;
  std::string subresource;
  std::string ns;
  std::string name;
};

// The request verb of `method` on `t` ("get", "list", "watch", "create", ...).
std::string VerbOf(std::string_view method, const ApiTarget& t, bool watch);
// The 403 answer for `user` lacking `a`.
ApiStatus Forbidden(const std::string& user, const Access& a);

Json ApiVersionsDocument(int port);
Json ApiGroupListDocument();
// The APIResourceList of group/version; null when not served.
Json ResourceListDocument(const std::string& group, const std::string& version);
Json VersionDocument(const std::string& git_version);
// The OpenAPI v3 index, and the document of one group version: only what kubectl reads to
// learn that the server checks fields itself (each kind's PATCH takes fieldValidation).
Json OpenApiRootDocument();
Json OpenApiDocument(const std::string& group, const std::string& version);

}  // namespace brelmoth::testing::kube
