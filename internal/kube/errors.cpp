/*
 * Maps each kind to its API resource and sorts API errors by cause. MakeStatusError attaches an
 * APIStatus to an error as its detail, and the predicates and getters find it again with rt::As;
 * an error without that detail gives false, an empty reason or code 0.
 */
#include <fmt/format.h>

#include "internal/kube/kube.h"

namespace brelmoth::kube {

namespace {

// Indexed by the number of the Kind, so the rows must stay in the order of its enumerators.
constexpr ResourceInfo kResources[] = {
    {"", "v1", "namespaces", "Namespace", false},
    {"", "v1", "pods", "Pod", true},
    {"", "v1", "secrets", "Secret", true},
    {"", "v1", "events", "Event", true},
    {"networking.k8s.io", "v1", "networkpolicies", "NetworkPolicy", true},
    {"", "v1", "resourcequotas", "ResourceQuota", true},
    {"", "v1", "limitranges", "LimitRange", true},
    {"", "v1", "serviceaccounts", "ServiceAccount", true},
    {"", "v1", "persistentvolumeclaims", "PersistentVolumeClaim", true},
};

// A reason, when present, decides alone; the code counts only without one. A 409 with reason
// Conflict is therefore not AlreadyExists, while a bare 409 is.
bool hasReason(const rt::Error& err, std::string_view reason, int code) {
  const APIStatus* s = rt::As<APIStatus>(err);
  if (!s) return false;
  if (!s->Reason.empty()) return s->Reason == reason;
  return s->Code == code;
}

}  // namespace

const ResourceInfo& ResourceOf(Kind kind) { return kResources[static_cast<size_t>(kind)]; }

std::string APIVersionOf(Kind kind) {
  const ResourceInfo& r = ResourceOf(kind);
  if (r.Group.empty()) return std::string(r.Version);
  return fmt::format("{}/{}", r.Group, r.Version);
}

bool IsNotFound(const rt::Error& err) { return hasReason(err, "NotFound", 404); }
bool IsAlreadyExists(const rt::Error& err) { return hasReason(err, "AlreadyExists", 409); }
bool IsForbidden(const rt::Error& err) { return hasReason(err, "Forbidden", 403); }
bool IsInvalid(const rt::Error& err) { return hasReason(err, "Invalid", 422); }

std::string ReasonOf(const rt::Error& err) {
  const APIStatus* s = rt::As<APIStatus>(err);
  return s ? s->Reason : std::string();
}

int StatusCodeOf(const rt::Error& err) {
  const APIStatus* s = rt::As<APIStatus>(err);
  return s ? s->Code : 0;
}

rt::Error MakeStatusError(APIStatus status) {
  // The text is built before status is moved into the detail.
  std::string text = status.Message.empty()
                         ? fmt::format("the server responded with the status code {}", status.Code)
                         : status.Message;
  return rt::Error::WithDetail(std::move(text), std::move(status));
}

}  // namespace brelmoth::kube
