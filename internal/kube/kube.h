// The Kubernetes API client the runner uses: typed object operations, access reviews, the
// server's version, container log streams and command execution in a container.
//
// Client is an interface; NewClient (client_http.h) gives the one that speaks to an API
// server over HTTPS. Its generic operations take and return an Object (a variant over the
// kinds the runner handles); the typed templates below wrap them, so callers write
// `client.Get<Pod>(scope, ns, name)` or `client.Create(scope, ns, secret)`.
//
// Thread safety: a Client serves any number of concurrent calls. Every call blocks its caller
// and ends promptly when its scope ends, with the scope's error (rt::ErrCanceled or
// rt::ErrDeadlineExceeded in the chain). An rt::Reader returned by StreamLogs belongs to its
// caller; destroying it closes the stream.
//
// Errors: an API server's refusal carries an APIStatus detail (rt::As<APIStatus>), whose text
// is the server's own message ("pods \"x\" not found"); IsNotFound, IsAlreadyExists, ReasonOf
// and StatusCodeOf tell them apart. A failed connection carries no APIStatus. A command run by
// Exec that ended with a non-zero code gives an error with an ExitError detail. No error text,
// and nothing the client logs, ever holds a bearer token or a private key.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "internal/kube/kube_records.h"
#include "internal/rt/duration.h"
#include "internal/rt/error.h"
#include "internal/rt/io.h"
#include "internal/rt/scope.h"

namespace brelmoth::kube {

// The kinds of objects the runner handles; the order is that of Object's alternatives.
enum class Kind : uint8_t {
  kNamespace,
  kPod,
  kSecret,
  kEvent,
  kNetworkPolicy,
  kResourceQuota,
  kLimitRange,
  kServiceAccount,
  kPersistentVolumeClaim,
};

using Object = std::variant<Namespace, Pod, Secret, Event, NetworkPolicy, ResourceQuota, LimitRange,
                            ServiceAccount, PersistentVolumeClaim>;

template <class T>
struct KindTraits;
#define BRELMOTH_KUBE_KIND(T, K)           \
  template <>                              \
  struct KindTraits<T> {                   \
    static constexpr Kind kKind = Kind::K; \
  }
BRELMOTH_KUBE_KIND(Namespace, kNamespace);
BRELMOTH_KUBE_KIND(Pod, kPod);
BRELMOTH_KUBE_KIND(Secret, kSecret);
BRELMOTH_KUBE_KIND(Event, kEvent);
BRELMOTH_KUBE_KIND(NetworkPolicy, kNetworkPolicy);
BRELMOTH_KUBE_KIND(ResourceQuota, kResourceQuota);
BRELMOTH_KUBE_KIND(LimitRange, kLimitRange);
BRELMOTH_KUBE_KIND(ServiceAccount, kServiceAccount);
BRELMOTH_KUBE_KIND(PersistentVolumeClaim, kPersistentVolumeClaim);
#undef BRELMOTH_KUBE_KIND

template <class T>
concept ObjectKind = requires {
  KindTraits<T>::kKind;
};

template <ObjectKind T>
inline constexpr Kind KindOf = KindTraits<T>::kKind;

// Where a kind lives in the API.
struct ResourceInfo {
  std::string_view Group;     // "" for the core group, "networking.k8s.io"
  std::string_view Version;   // "v1"
  std::string_view Resource;  // the plural path segment: "pods", "networkpolicies"
  std::string_view KindName;  // "Pod", "NetworkPolicy"
  bool Namespaced = true;     // false for namespaces
};
const ResourceInfo& ResourceOf(Kind kind);
// "v1" for the core group, else "group/version".
std::string APIVersionOf(Kind kind);

// --- options ----------------------------------------------------------------------------------

struct ListOptions {
  std::string LabelSelector;  // "a=b,c!=d"; empty selects all
  std::string FieldSelector;  // "involvedObject.name=x"; empty selects all
};

// Create and patch.
struct WriteOptions {
  // Server-side dry run of every stage ("dryRun=All"): validated and admitted, nothing stored.
  bool DryRun = false;
  // The server's own time limit for the request ("timeout"): past it the server gives the
  // request up and answers 504. Absent: the server's default.
  std::optional<rt::Duration> Timeout;
};

struct DeleteOptions {
  std::optional<int64_t> GracePeriodSeconds;  // absent: the object's own default
  std::string PropagationPolicy;              // "", "Foreground", "Background", "Orphan"
  bool DryRun = false;
};

enum class PatchType {
  kJSONMerge,       // application/merge-patch+json (RFC 7386)
  kStrategicMerge,  // application/strategic-merge-patch+json (lists merged by their keys)
};

struct LogOptions {
  std::string Container;
  bool Follow = false;
  bool Timestamps = false;  // each line starts with an RFC 3339 time stamp and a blank
  // Only lines at or after this time; sent as an RFC 3339 text in whole seconds.
  std::optional<std::chrono::system_clock::time_point> SinceTime;
  std::optional<int64_t> TailLines;
  std::optional<int64_t> LimitBytes;
};

struct ExecOptions {
  std::string Namespace;
  std::string Pod;
  std::string Container;
  std::vector<std::string> Command;  // argv; not run through a shell
  // Each may be null: the stream is then not asked for. Stdin is read on a task of the client's
  // until it ends (then the command's standard input is closed, so programs that read to its
  // end finish) or fails (then the execution ends with that error). Stdout and Stderr are
  // written from one task of the client's, one call at a time, with no lock of the client held;
  // a write error ends the execution with that error.
  rt::Reader* Stdin = nullptr;
  rt::Writer* Stdout = nullptr;
  rt::Writer* Stderr = nullptr;
  // Called once, from Exec's thread, when the execution is over (the command ended, failed or
  // the scope ended) while Stdin may still be blocked in Read: it must make that Read return
  // (for a pipe, close its read side). Exec joins its stdin task before it returns, so without
  // it Exec waits until Stdin ends by itself.
  std::function<void()> StopStdin;
};

// --- errors -----------------------------------------------------------------------------------

// The detail of an error the API server answered with (its Status body, or the reply's status
// code and reason phrase when the body was no Status).
struct APIStatus {
  int Code = 0;         // HTTP status: 404, 409, 403, 422, 500, …
  std::string Reason;   // "NotFound", "AlreadyExists", "Forbidden", "Invalid", …; may be empty
  std::string Message;  // the server's text; the error's text
  std::string Kind;     // of the object concerned, when the server said
  std::string Name;
};

// The detail of an Exec whose command ended with a non-zero code; the text is "command
// terminated with exit code %d".
struct ExitError {
  int Code = 0;
};

// Reason "NotFound", or status 404 when the server gave no reason.
bool IsNotFound(const rt::Error& err);
// Reason "AlreadyExists", or status 409 when the server gave no reason.
bool IsAlreadyExists(const rt::Error& err);
bool IsForbidden(const rt::Error& err);
bool IsInvalid(const rt::Error& err);
// The reason and status code of the first APIStatus in the chain; empty and 0 without one.
std::string ReasonOf(const rt::Error& err);
int StatusCodeOf(const rt::Error& err);
// The error that carries `status` as its detail, with its message as text (the server's
// message; "the server responded with the status code %d" when it gave none).
rt::Error MakeStatusError(APIStatus status);

// --- the client -------------------------------------------------------------------------------

class Client {
 public:
  virtual ~Client() = default;

  // Generic operations; `ns` is ignored for namespaces. Create and Patch return the object as
  // the server answered (uid, resourceVersion and creation time filled in).
  virtual rt::Result<Object> CreateObject(const rt::Scope& scope, std::string_view ns,
                                          const Object& object, const WriteOptions& options) = 0;
  virtual rt::Result<Object> GetObject(const rt::Scope& scope, Kind kind, std::string_view ns,
                                       std::string_view name) = 0;
  // Every page of the list, in the server's order. An empty `ns` lists across namespaces.
  virtual rt::Result<std::vector<Object>> ListObjects(const rt::Scope& scope, Kind kind,
                                                      std::string_view ns,
                                                      const ListOptions& options) = 0;
  virtual rt::Error DeleteObject(const rt::Scope& scope, Kind kind, std::string_view ns,
                                 std::string_view name, const DeleteOptions& options) = 0;
  virtual rt::Result<Object> PatchObject(const rt::Scope& scope, Kind kind, std::string_view ns,
                                         std::string_view name, PatchType type,
                                         std::string_view patch, const WriteOptions& options) = 0;

  // Asks whether the client's own identity holds the right the review's spec names; the
  // answer is in its Status.
  virtual rt::Result<SelfSubjectAccessReview> CreateSelfSubjectAccessReview(
      const rt::Scope& scope, const SelfSubjectAccessReview& review) = 0;

  virtual rt::Result<VersionInfo> ServerVersion(const rt::Scope& scope) = 0;

  // Opens a container's log. The reader yields the log's bytes as the server sends them and
  // fails with the scope's error when the scope ends; a followed log ends when the server
  // closes it.
  virtual rt::Result<std::unique_ptr<rt::Reader>> StreamLogs(const rt::Scope& scope,
                                                             std::string_view ns,
                                                             std::string_view pod,
                                                             const LogOptions& options) = 0;

  // Runs a command in a container (no terminal) and waits until it has ended and its output
  // has been written. Success means exit code 0; a non-zero code gives an ExitError; a stream
  // or input failure and the end of the scope give that error. When the scope ends the
  // connection is closed at once.
  virtual rt::Error Exec(const rt::Scope& scope, const ExecOptions& options) = 0;

  // --- typed wrappers ---

  template <ObjectKind T>
  rt::Result<T> Create(const rt::Scope& scope, std::string_view ns, const T& object,
                       const WriteOptions& options = {}) {
    return unwrap<T>(CreateObject(scope, ns, Object(object), options));
  }
  template <ObjectKind T>
  rt::Result<T> Get(const rt::Scope& scope, std::string_view ns, std::string_view name) {
    return unwrap<T>(GetObject(scope, KindOf<T>, ns, name));
  }
  template <ObjectKind T>
  rt::Result<std::vector<T>> List(const rt::Scope& scope, std::string_view ns,
                                  const ListOptions& options = {}) {
    auto all = ListObjects(scope, KindOf<T>, ns, options);
    if (!all) return rt::Fail(all.error());
    std::vector<T> out;
    out.reserve(all->size());
    for (auto& o : *all) out.push_back(std::get<T>(std::move(o)));
    return out;
  }
  template <ObjectKind T>
  rt::Error Delete(const rt::Scope& scope, std::string_view ns, std::string_view name,
                   const DeleteOptions& options = {}) {
    return DeleteObject(scope, KindOf<T>, ns, name, options);
  }
  template <ObjectKind T>
  rt::Result<T> Patch(const rt::Scope& scope, std::string_view ns, std::string_view name,
                      PatchType type, std::string_view patch, const WriteOptions& options = {}) {
    return unwrap<T>(PatchObject(scope, KindOf<T>, ns, name, type, patch, options));
  }

 private:
  template <class T>
  static rt::Result<T> unwrap(rt::Result<Object> r) {
    if (!r) return rt::Fail(r.error());
    return std::get<T>(std::move(*r));
  }
};

}  // namespace brelmoth::kube
