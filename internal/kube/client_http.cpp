#include "internal/kube/client_http.h"

#include <chrono>

#include "internal/http/transport.h"
#include "internal/kube/codec.h"
#include "internal/kube/exec_stream.h"
#include "internal/kube/files.h"
#include "internal/kube/rate_limiter.h"
#include "internal/rt/quote.h"
#include "internal/rt/rfc3339.h"
#include "internal/util/url.h"

namespace brelmoth::kube {

namespace {

using jsonrec::ordered_json;
using Query = std::vector<std::pair<std::string, std::string>>;

constexpr size_t kMaxReply = 64 << 20;
constexpr size_t kMaxErrorReply = 1 << 20;
constexpr int kPageSize = 500;

// One request of the REST API.
struct Call {
  std::string method;
  std::string path;  // escaped, from the API root
  Query query;
  std::string body;
  std::string content_type;
};

// The error of a reply whose status the call does not accept: its Status, else its code.
rt::Error statusError(int code, std::string_view body) {
  APIStatus s{.Code = code};
  Status st;
  if (!FromJSON(body, st, "status") && (st.Message.present() || st.Reason.present())) {
    if (st.Code.present() && st.Code.value != 0) s.Code = st.Code.value;
    s.Reason = st.Reason.or_else("");
    s.Message = st.Message.or_else("");
    s.Kind = st.Details.value.Kind.or_else("");
    s.Name = st.Details.value.Name.or_else("");
  }
  return MakeStatusError(std::move(s));
}

rt::Result<std::string> readBody(http::HttpReply& reply, size_t limit) {
  std::string body;
  char buf[16384];
  for (;;) {
    auto n = reply.Read(buf, sizeof(buf));
    if (!n) return rt::Fail(n.error());
    if (*n == 0) return body;
    if (body.size() + *n > limit) return rt::Fail(rt::Error("the reply is too large"));
    body.append(buf, *n);
  }
}

// A log stream: the reply's body, closed with the reader.
class ReplyReader final : public rt::Reader {
 public:
  explicit ReplyReader(std::unique_ptr<http::HttpReply> reply) : reply_(std::move(reply)) {}
  ~ReplyReader() override { reply_->Close(); }
  rt::Result<size_t> Read(char* buf, size_t n) override { return reply_->Read(buf, n); }

 private:
  std::unique_ptr<http::HttpReply> reply_;
};

class UpgradedStreamConn final : public StreamConn {
 public:
  explicit UpgradedStreamConn(std::unique_ptr<http::UpgradedConn> conn) : conn_(std::move(conn)) {}
  rt::Result<size_t> Read(char* buf, size_t n) override { return conn_->Read(buf, n); }
  rt::Error Write(std::string_view bytes) override { return conn_->Write(bytes); }
  void Close() override { conn_->Close(); }

 private:
  std::unique_ptr<http::UpgradedConn> conn_;
};

std::string objectPath(Kind kind, std::string_view ns, std::string_view name,
                       std::string_view sub = {}) {
  const ResourceInfo& r = ResourceOf(kind);
  std::string path = r.Group.empty() ? fmt::format("/api/{}", r.Version)
                                     : fmt::format("/apis/{}/{}", r.Group, r.Version);
  if (r.Namespaced && !ns.empty()) path += "/namespaces/" + util::PathEscape(ns);
  path += "/";
  path += r.Resource;
  if (!name.empty()) path += "/" + util::PathEscape(name);
  if (!sub.empty()) path += "/" + std::string(sub);
  return path;
}

std::string boolText(bool b) { return b ? "true" : "false"; }

// PEM text from inline data or a file; empty when neither is set.
rt::Result<std::string> pemOf(const std::string& data, const std::string& file,
                              std::string_view what) {
  if (!data.empty()) return data;
  if (file.empty()) return std::string();
  auto pem = ReadSmallFile(file, 4 << 20);
  if (!pem) return rt::Fail(rt::Wrapf(pem.error(), "read the {}", what));
  return pem;
}

class HttpClient final : public Client {
 public:
  HttpClient(std::string base, std::unique_ptr<http::HttpTransport> transport,
             const RestConfig& cfg)
      : base_(std::move(base)),
        transport_(std::move(transport)),
        limiter_(cfg.QPS, cfg.Burst),
        user_agent_(cfg.UserAgent),
        token_(cfg.BearerToken) {
    if (token_.empty() && !cfg.BearerTokenFile.empty()) {
      token_file_ = std::make_unique<TokenFile>(cfg.BearerTokenFile);
    }
  }

  rt::Result<Object> CreateObject(const rt::Scope& scope, std::string_view ns, const Object& object,
                                  const WriteOptions& options) override {
    Kind kind = static_cast<Kind>(object.index());
    Call call{"POST", objectPath(kind, ns, ""), writeQuery(options), EncodeObject(object).dump(),
              "application/json"};
    return objectCall(scope, kind, std::move(call));
  }

  rt::Result<Object> GetObject(const rt::Scope& scope, Kind kind, std::string_view ns,
                               std::string_view name) override {
    return objectCall(scope, kind, {"GET", objectPath(kind, ns, name)});
  }

  rt::Result<std::vector<Object>> ListObjects(const rt::Scope& scope, Kind kind,
                                              std::string_view ns,
                                              const ListOptions& options) override;

  rt::Error DeleteObject(const rt::Scope& scope, Kind kind, std::string_view ns,
                         std::string_view name, const DeleteOptions& options) override {
    auto body = ordered_json::object();
    body["kind"] = "DeleteOptions";
    body["apiVersion"] = "v1";
    if (options.GracePeriodSeconds) body["gracePeriodSeconds"] = *options.GracePeriodSeconds;
    if (!options.PropagationPolicy.empty()) body["propagationPolicy"] = options.PropagationPolicy;
    if (options.DryRun) body["dryRun"] = {"All"};
    auto reply = roundTrip(
        scope, {"DELETE", objectPath(kind, ns, name), {}, body.dump(), "application/json"});
    return reply ? rt::Error() : reply.error();
  }

  rt::Result<Object> PatchObject(const rt::Scope& scope, Kind kind, std::string_view ns,
                                 std::string_view name, PatchType type, std::string_view patch,
                                 const WriteOptions& options) override {
    Call call{"PATCH", objectPath(kind, ns, name), writeQuery(options), std::string(patch),
              type == PatchType::kJSONMerge ? "application/merge-patch+json"
                                            : "application/strategic-merge-patch+json"};
    return objectCall(scope, kind, std::move(call));
  }

  rt::Result<SelfSubjectAccessReview> CreateSelfSubjectAccessReview(
      const rt::Scope& scope, const SelfSubjectAccessReview& review) override {
    SelfSubjectAccessReview r = review;
    r.APIVersion = "authorization.k8s.io/v1";
    r.Kind = "SelfSubjectAccessReview";
    return typedCall<SelfSubjectAccessReview>(
        scope, {"POST",
                "/apis/authorization.k8s.io/v1/selfsubjectaccessreviews",
                {},
                ToJSON(r),
                "application/json"});
  }

  rt::Result<VersionInfo> ServerVersion(const rt::Scope& scope) override {
    return typedCall<VersionInfo>(scope, {"GET", "/version"});
  }

  rt::Result<std::unique_ptr<rt::Reader>> StreamLogs(const rt::Scope& scope, std::string_view ns,
                                                     std::string_view pod,
                                                     const LogOptions& options) override;

  rt::Error Exec(const rt::Scope& scope, const ExecOptions& options) override;

 private:
  static Query writeQuery(const WriteOptions& options) {
    Query q;
    if (options.DryRun) q.emplace_back("dryRun", "All");
    if (options.Timeout) q.emplace_back("timeout", rt::FormatDuration(*options.Timeout));
    return q;
  }

  rt::Result<http::HeaderList> headers(std::string_view content_type) {
    http::HeaderList h{{"Accept", "application/json"}};
    if (!user_agent_.empty()) h.emplace_back("User-Agent", user_agent_);
    if (!content_type.empty()) h.emplace_back("Content-Type", std::string(content_type));
    std::string token = token_;
    if (token_file_) {
      auto t = token_file_->Token();
      if (!t) return rt::Fail(t.error());
      token = std::move(*t);
    }
    if (!token.empty()) h.emplace_back("Authorization", "Bearer " + token);
    return h;
  }

  std::string url(const Call& call) const {
    std::string u = base_ + call.path;
    if (!call.query.empty()) u += "?" + util::EncodeQuery(call.query);
    return u;
  }

  // Sends the call and waits for the reply's head; a status outside 2xx is the error.
  rt::Result<std::unique_ptr<http::HttpReply>> open(const rt::Scope& scope, const Call& call) {
    if (auto err = limiter_.Wait(scope)) return rt::Fail(err);
    auto h = headers(call.content_type);
    if (!h) return rt::Fail(h.error());
    http::HttpRequest req{.method = call.method, .url = url(call), .headers = std::move(*h)};
    if (!call.body.empty()) req.body = http::BodySource::FromString(call.body);
    auto reply = transport_->RoundTrip(scope, std::move(req));
    if (!reply) return rt::Fail(rt::Wrapf(reply.error(), "{} {}", call.method, call.path));
    int code = (*reply)->status();
    if (code >= 200 && code < 300) return reply;
    auto body = readBody(**reply, kMaxErrorReply);
    return rt::Fail(statusError(code, body ? *body : std::string()));
  }

  rt::Result<std::string> roundTrip(const rt::Scope& scope, const Call& call) {
    auto reply = open(scope, call);
    if (!reply) return rt::Fail(reply.error());
    auto body = readBody(**reply, kMaxReply);
    if (!body) return rt::Fail(rt::Wrapf(body.error(), "{} {}", call.method, call.path));
    return body;
  }

  rt::Result<Object> objectCall(const rt::Scope& scope, Kind kind, const Call& call) {
    auto body = roundTrip(scope, call);
    if (!body) return rt::Fail(body.error());
    auto doc = ParseDocument(*body);
    if (!doc) return rt::Fail(rt::Wrapf(doc.error(), "{} {}", call.method, call.path));
    if (doc->is_discarded())
      return rt::Fail(rt::Errorf("{} {}: the reply is not JSON", call.method, call.path));
    auto obj = DecodeObject(kind, *doc);
    if (!obj) return rt::Fail(rt::Wrapf(obj.error(), "{} {}", call.method, call.path));
    return obj;
  }

  template <class R>
  rt::Result<R> typedCall(const rt::Scope& scope, const Call& call) {
    auto body = roundTrip(scope, call);
    if (!body) return rt::Fail(body.error());
    R out;
    if (auto err = FromJSON(*body, out, "reply"))
      return rt::Fail(rt::Wrapf(err, "{} {}", call.method, call.path));
    return out;
  }

  const std::string base_;
  std::unique_ptr<http::HttpTransport> transport_;
  RateLimiter limiter_;
  const std::string user_agent_;
  const std::string token_;
  std::unique_ptr<TokenFile> token_file_;
};

rt::Result<std::vector<Object>> HttpClient::ListObjects(const rt::Scope& scope, Kind kind,
                                                        std::string_view ns,
                                                        const ListOptions& options) {
  std::vector<Object> out;
  std::string next;
  do {
    Query q{{"limit", std::to_string(kPageSize)}};
    if (!options.LabelSelector.empty()) q.emplace_back("labelSelector", options.LabelSelector);
    if (!options.FieldSelector.empty()) q.emplace_back("fieldSelector", options.FieldSelector);
    if (!next.empty()) q.emplace_back("continue", next);
    Call call{"GET", objectPath(kind, ns, ""), std::move(q)};
    auto body = roundTrip(scope, call);
    if (!body) return rt::Fail(body.error());
    auto parsed = ParseDocument(*body);
    if (!parsed) return rt::Fail(rt::Wrapf(parsed.error(), "GET {}", call.path));
    const ordered_json& doc = *parsed;
    if (doc.is_discarded() || !doc.is_object()) {
      return rt::Fail(rt::Errorf("GET {}: the reply is not a list", call.path));
    }
    if (auto items = doc.find("items"); items != doc.end() && items->is_array()) {
      for (const auto& item : *items) {
        auto obj = DecodeObject(kind, item);
        if (!obj) return rt::Fail(rt::Wrapf(obj.error(), "GET {}", call.path));
        out.push_back(std::move(*obj));
      }
    }
    next.clear();
    if (auto meta = doc.find("metadata"); meta != doc.end() && meta->is_object()) {
      if (auto c = meta->find("continue"); c != meta->end() && c->is_string()) {
        next = c->get<std::string>();
      }
    }
  } while (!next.empty());
  return out;
}

rt::Result<std::unique_ptr<rt::Reader>> HttpClient::StreamLogs(const rt::Scope& scope,
                                                               std::string_view ns,
                                                               std::string_view pod,
                                                               const LogOptions& o) {
  Query q;
  if (!o.Container.empty()) q.emplace_back("container", o.Container);
  if (o.Follow) q.emplace_back("follow", "true");
  if (o.Timestamps) q.emplace_back("timestamps", "true");
  if (o.SinceTime) {
    q.emplace_back(
        "sinceTime",
        rt::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(*o.SinceTime),
                          rt::Fraction::kNone));
  }
  if (o.TailLines) q.emplace_back("tailLines", std::to_string(*o.TailLines));
  if (o.LimitBytes) q.emplace_back("limitBytes", std::to_string(*o.LimitBytes));
  auto reply = open(scope, {"GET", objectPath(Kind::kPod, ns, pod, "log"), std::move(q)});
  if (!reply) return rt::Fail(reply.error());
  return std::unique_ptr<rt::Reader>(std::make_unique<ReplyReader>(std::move(*reply)));
}

rt::Error HttpClient::Exec(const rt::Scope& scope, const ExecOptions& o) {
  Query q{{"container", o.Container}};
  for (const std::string& arg : o.Command) q.emplace_back("command", arg);
  q.emplace_back("stdin", boolText(o.Stdin != nullptr));
  q.emplace_back("stdout", boolText(o.Stdout != nullptr));
  q.emplace_back("stderr", boolText(o.Stderr != nullptr));
  q.emplace_back("tty", "false");
  Call call{"POST", objectPath(Kind::kPod, o.Namespace, o.Pod, "exec"), std::move(q)};
  if (auto err = limiter_.Wait(scope)) return err;
  auto h = headers("");
  if (!h) return h.error();
  h->emplace_back("Connection", "Upgrade");
  h->emplace_back("Upgrade", "SPDY/3.1");
  h->emplace_back("X-Stream-Protocol-Version", std::string(kExecProtocol));
  auto up =
      transport_->Upgrade(scope, {.method = "POST", .url = url(call), .headers = std::move(*h)});
  if (!up) return rt::Wrapf(up.error(), "POST {}", call.path);
  if (up->status != 101 || !up->conn) return statusError(up->status, up->body);
  std::string_view protocol = http::FindHeader(up->headers, "X-Stream-Protocol-Version");
  if (protocol != kExecProtocol) {
    up->conn->Close();
    return rt::Errorf("the server chose the stream protocol {}, which this client does not speak",
                      rt::Quote(protocol));
  }
  ExecStream stream(std::make_unique<UpgradedStreamConn>(std::move(up->conn)), o);
  rt::Error err = stream.Start(scope);
  if (!err) err = stream.Wait(scope);
  stream.Close();
  return err;
}

// The API root: "https://host:port[/prefix]" without a trailing "/".
rt::Result<std::string> baseURL(std::string_view host) {
  std::string text(host);
  if (text.find("://") == std::string::npos) text = "https://" + text;
  auto u = util::ParseUrl(text);
  if (!u) return rt::Fail(rt::Wrap(u.error(), "the API server address is not valid"));
  if (u->scheme != "https" || u->host.empty() || u->has_user || u->has_query) {
    return rt::Fail(
        rt::Error("the API server address must be an https URL without credentials or query"));
  }
  std::string path = u->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  return "https://" + u->HostPort() + path;
}

}  // namespace

rt::Result<std::unique_ptr<Client>> NewClient(const RestConfig& cfg) {
  if (cfg.Host.empty()) return rt::Fail(rt::Error("no API server address"));
  auto base = baseURL(cfg.Host);
  if (!base) return rt::Fail(base.error());
  if (!cfg.TLSServerName.empty()) {
    return rt::Fail(rt::Error("a TLS server name other than the address's is not supported"));
  }
  http::TransportOptions options;
  auto ca = pemOf(cfg.CAData, cfg.CAFile, "CA file");
  if (!ca) return rt::Fail(ca.error());
  options.root_ca_pem = std::move(*ca);
  auto cert = pemOf(cfg.CertData, cfg.CertFile, "client certificate file");
  if (!cert) return rt::Fail(cert.error());
  options.client_cert_pem = std::move(*cert);
  auto key = pemOf(cfg.KeyData, cfg.KeyFile, "client key file");
  if (!key) return rt::Fail(key.error());
  options.client_key_pem = std::move(*key);
  if (!cfg.BearerTokenFile.empty() && cfg.BearerToken.empty()) {
    // A token file that cannot be read now is reported now, not at the first request.
    if (auto t = ReadSmallFile(cfg.BearerTokenFile, 1 << 20); !t) {
      return rt::Fail(rt::Wrap(t.error(), "read the bearer token file"));
    }
  }
  auto transport = http::HttpTransport::New(std::move(options));
  if (!transport) return rt::Fail(transport.error());
  return std::unique_ptr<Client>(
      std::make_unique<HttpClient>(std::move(*base), std::move(*transport), cfg));
}

}  // namespace brelmoth::kube
