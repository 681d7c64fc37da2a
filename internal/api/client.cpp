/*
 * Carries the runner's calls to the coordinator over HTTP. A public method fills a RequestSpec,
 * Impl::send turns it into a request with the common headers and the chosen token, and the reply
 * comes back as a Response tied to its own scope. From there jsonCall, upload or copyDownload
 * consumes the body, and a refused status becomes an error through apiError. URLs taken from a job
 * pass Resolve first, which keeps the job token on the server's origin. The runner token is shared
 * between calls and read under a lock as a request is built.
 */
#include "internal/api/client.h"

#include <fcntl.h>

#include <cctype>
#include <charconv>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include "internal/api/json_codec.h"
#include "internal/api/server_url.h"
#include "internal/http/transport.h"
#include "internal/rt/crypto.h"
#include "internal/rt/fd.h"
#include "internal/rt/platform.h"
#include "internal/rt/quote.h"
#include "internal/util/strings.h"

namespace brelmoth::api {
namespace {

using http::BodySource;
using http::CountPemCertificates;
using http::ErrBodyCutShort;
using http::HeaderList;
using http::HttpReply;
using http::HttpRequest;
using http::HttpTransport;
using http::TransportOptions;

using namespace std::chrono_literals;

constexpr std::string_view kApiPrefix = "/v1/code/runner";
constexpr size_t kMaxJsonBody = 64 * 1024 * 1024 + 1;  // one byte more tells "too large"
// A longer error body is cut here. Cut JSON no longer parses, so apiError then falls back to the
// plain status text.
constexpr size_t kMaxErrorBody = 64 * 1024;
constexpr size_t kReadChunk = 64 * 1024;

// kRunner sends the client's own token as a Bearer Authorization header, kJob sends the spec's
// job_token as Job-Token, and kNone sends neither.
enum class Auth { kNone, kRunner, kJob };

// Describes one request and serves for one send: send() moves the body out, so another attempt
// needs a new spec.
struct RequestSpec {
  std::string method;
  util::Url url;
  std::string label;  // the endpoint label for error texts: a path, never a host or query
  Auth auth = Auth::kNone;
  std::string job_token;
  std::optional<BodySource> body;
  std::string content_type;
  HeaderList headers;
  rt::Duration timeout{};  // zero: none
  // The statuses that jsonCall takes as success. An empty list would refuse every reply there;
  // PatchTrace and Download test the status themselves.
  std::vector<int> accept;
};

// A reply together with the per-request scope that bounds it; closing ends both.
class Response {
 public:
  Response(std::unique_ptr<HttpReply> reply, rt::Scope scope)
      : reply_(std::move(reply)), scope_(std::move(scope)) {}
  ~Response() { Close(); }
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  HttpReply& reply() { return *reply_; }
  int status() const { return reply_->status(); }
  std::string_view Header(std::string_view name) const { return reply_->Header(name); }
  // May be called more than once: Download closes a redirect reply early and the destructor comes
  // here again. The reply is closed before its scope is cancelled.
  void Close() {
    if (closed_) return;
    closed_ = true;
    reply_->Close();
    scope_.Cancel();
  }

 private:
  std::unique_ptr<HttpReply> reply_;
  rt::Scope scope_;
  bool closed_ = false;
};

// Without random bytes there is no request ID, and send() then fails the call rather than sending
// it without one.
rt::Result<std::string> newRequestID() {
  auto random = rt::RandomHex(12);
  if (!random) return random;
  return "rnr-" + *random;
}

// The method as an operation name for transport failures: "Post", "Get".
std::string operationName(std::string_view method) {
  std::string op;
  // The cast to unsigned char is needed because tolower is undefined for negative char values.
  for (char c : method) op += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!op.empty()) op[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(op[0])));
  return op;
}

bool badHeaderByte(char c) { return c == '\r' || c == '\n' || c == '\0'; }

// Accepts digits and nothing else. from_chars alone would take a minus sign and would read "5s" as
// 5, so the characters are checked first. A number too large for int64_t also gives nullopt.
std::optional<int64_t> parseWhole(std::string_view text) {
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc()) return std::nullopt;
  return value;
}

// Zero means that the server gave no usable interval. Values outside 1 to 9999 are dropped, not
// clamped.
rt::Duration updateInterval(const Response& resp) {
  auto seconds = parseWhole(util::TrimSpace(resp.Header("X-Vorlank-Trace-Update-Interval")));
  if (!seconds || *seconds < 1 || *seconds > 9999) return {};
  return std::chrono::seconds(*seconds);
}

// Returns the end of a range that starts at 0: "0-109" gives 109. The flag separates a real "0-0"
// from a header that is missing or malformed, since both carry the number 0.
std::pair<int64_t, bool> parseRange(std::string_view value) {
  value = util::TrimSpace(value);
  if (!value.starts_with("0-")) return {0, false};
  auto end = parseWhole(value.substr(2));
  if (!end) return {0, false};
  return {*end, true};
}

// A CA bundle of every public root is some 200 KiB.
constexpr size_t kMaxCAFileSize = 4 << 20;

}  // namespace

// The state behind Client. Everything except token and job_request_head is set in New and not
// changed afterwards, so it is read without a lock.
struct Client::Impl {
  util::Url base;
  std::unique_ptr<HttpTransport> transport;
  std::string user_agent;
  rt::Duration request_timeout;
  rt::Duration long_poll_timeout;
  mutable std::shared_mutex mu;  // guards token
  std::string token;
  std::mutex job_request_mu;  // guards job_request_head
  json::JobRequestHead job_request_head;

  // Returns a copy, so the lock is not held while a request is under way.
  std::string token_now() const {
    std::shared_lock lock(mu);
    return token;
  }

  // The server URL's path prefix followed by the API path; no query.
  util::Url endpoint(std::string_view api_path) const {
    // Works on a copy of the base. Trailing slashes go first, so that a base path of "/ci/" and
    // "/verify" give "/ci/v1/code/runner/verify" without a double slash.
    util::Url url = base;
    while (url.path.ends_with('/')) url.path.pop_back();
    url.path += std::string(kApiPrefix) + std::string(api_path);
    url.has_query = false;
    url.raw_query.clear();
    url.has_fragment = false;
    url.fragment.clear();
    return url;
  }

  RequestSpec spec(std::string method, std::string_view api_path, Auth auth,
                   std::string_view job_token = {}) const {
    RequestSpec s;
    s.method = std::move(method);
    s.url = endpoint(api_path);
    // The label leaves out the path prefix of the server URL, so error texts read the same for
    // each installation.
    s.label = std::string(kApiPrefix) + std::string(api_path);
    s.auth = auth;
    s.job_token = std::string(job_token);
    return s;
  }

  // Fails only when no reply was obtained; any HTTP status counts as a reply and is left to the
  // caller to judge. The error exits cancel the request scope, which on success passes to the
  // Response.
  rt::Result<std::unique_ptr<Response>> send(const rt::Scope& scope, RequestSpec& spec) {
    // A scope of its own lets Close() end this request without touching the caller's scope. Since
    // the Response keeps it, a timeout covers the reading of the body as well as the wait for the
    // headers.
    rt::Scope request_scope =
        spec.timeout > rt::Duration::zero() ? scope.WithTimeout(spec.timeout) : scope.Child();
    auto request_id = newRequestID();
    if (!request_id) {
      request_scope.Cancel();
      return rt::Fail(rt::Wrapf(request_id.error(), "{} {}", spec.method, spec.label));
    }
    HttpRequest req;
    req.method = spec.method;
    req.url = spec.url.String();
    // A proxy would take a loopback address to mean its own host, so such requests go direct.
    req.bypass_proxy = IsLoopbackHost(spec.url.host);
    // Six is the four common headers plus Content-Type and one token header.
    req.headers.reserve(6 + spec.headers.size());
    req.headers.emplace_back("X-Vorlank-Runner-Protocol", "1");
    req.headers.emplace_back("User-Agent", user_agent);
    req.headers.emplace_back("X-Request-Id", std::move(*request_id));
    req.headers.emplace_back("Accept", "application/json");
    if (!spec.content_type.empty()) req.headers.emplace_back("Content-Type", spec.content_type);
    if (spec.auth == Auth::kRunner) {
      req.headers.emplace_back("Authorization", "Bearer " + token_now());
    } else if (spec.auth == Auth::kJob) {
      req.headers.emplace_back("Job-Token", spec.job_token);
    }
    for (auto& header : spec.headers) req.headers.push_back(header);
    for (const auto& [name, value] : req.headers) {
      // A value from a payload must not be able to add headers or end the request early.
      if (std::any_of(value.begin(), value.end(), badHeaderByte)) {
        // The message names the header but not its value, which may be a token.
        request_scope.Cancel();
        return rt::Fail(rt::Errorf("{} {}: refusing a {} header holding CR, LF or NUL", spec.method,
                                   spec.label, name));
      }
    }
    // Moved only after the headers have passed the check. From here on the spec has no usable
    // body.
    req.body = std::move(spec.body);
    auto reply = transport->RoundTrip(request_scope, std::move(req));
    if (!reply) {
      request_scope.Cancel();
      // A cancellation by the caller is passed on as it is, so that it is not taken for a network
      // failure. Other errors, a timeout among them, become transport errors with the endpoint's
      // label.
      if (rt::Is(reply.error(), rt::ErrCanceled)) return rt::Fail(reply.error());
      return rt::Fail(MakeTransportError(spec.method, spec.label,
                                         rt::Wrap(reply.error(), operationName(spec.method))));
    }
    return std::make_unique<Response>(std::move(*reply), std::move(request_scope));
  }

  // Reads at most `limit` bytes of the body.
  rt::Result<std::string> readBody(Response& resp, size_t limit) {
    std::string body;
    char buf[kReadChunk];
    // The request size shrinks near the end, so the result never exceeds the limit. A longer body
    // is cut without an error, and a caller that cares compares the size with the limit.
    while (body.size() < limit) {
      auto got = resp.reply().Read(buf, std::min(sizeof buf, limit - body.size()));
      if (!got) return rt::Fail(got.error());
      if (*got == 0) break;
      body.append(buf, *got);
    }
    return body;
  }

  // The same rule as in send(): cancellation stays as it is, other read errors become transport
  // errors.
  rt::Error bodyReadError(const RequestSpec& spec, rt::Error err) {
    if (rt::Is(err, rt::ErrCanceled)) return err;
    return MakeTransportError(spec.method, spec.label, rt::Wrap(err, operationName(spec.method)));
  }

  // Builds the error for a refused status. The body is used only if it is an object with a
  // non-empty code and its known fields have the expected types; otherwise the status text stands
  // in. The headers are used either way.
  rt::Error apiError(const RequestSpec& spec, Response& resp) {
    Error e;
    e.Method = spec.method;
    e.Endpoint = spec.label;
    e.StatusCode = resp.status();
    e.RetryAfter = ParseRetryAfter(resp.Header("Retry-After"));
    e.JobStatus = std::string(resp.Header("Job-Status"));
    e.RequestID = rt::EscapeNonPrintable(resp.Header("X-Request-Id"));
    // A failed read is ignored, because the status already says that the call was refused and the
    // error should report that.
    std::string body = readBody(resp, kMaxErrorBody).value_or("");
    bool coded = false;
    // The depth is checked before parsing. The parser runs without exceptions and yields a
    // discarded value for bad JSON, which the is_object test below turns away.
    if (!body.empty() && !json::CheckDepth(body)) {
      nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
      // A missing or null key is fine and leaves the output empty. A value of another type returns
      // false, which makes the caller ignore the whole body.
      auto text = [&](const char* key, std::string& out) {
        auto it = doc.find(key);
        if (it == doc.end() || it->is_null()) return true;
        if (!it->is_string()) return false;
        out = it->get<std::string>();
        return true;
      };
      std::string code, message, request_id;
      // is_object comes first, so the lookups run only on an object.
      if (doc.is_object() && text("code", code) && text("message", message) &&
          text("request_id", request_id) && !code.empty()) {
        auto details = doc.find("details");
        if (details == doc.end() || details->is_null() || details->is_object()) {
          coded = true;
          e.Code = rt::EscapeNonPrintable(code);
          e.Message = rt::EscapeNonPrintable(message);
          // An ID in the body replaces the one from the header.
          if (!request_id.empty()) e.RequestID = rt::EscapeNonPrintable(request_id);
          if (details != doc.end() && details->is_object()) {
            for (auto it = details->begin(); it != details->end(); ++it) {
              // Values are kept as compact JSON, so a string keeps its quotes. The replace handler
              // stops dump from throwing on invalid UTF-8.
              e.Details[it.key()] =
                  it.value().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            }
          }
        }
      }
    }
    // Reached for an empty body, a page that is not JSON, or JSON of another shape: an empty 413
    // gives "Request Entity Too Large".
    if (!coded) e.Message = std::string(StatusText(e.StatusCode));
    return MakeError(std::move(e));
  }

  // Sends a JSON call; decodes an accepted reply (not 204) with `decode` when given. The
  // reply's status and headers are handed to `inspect` whatever the outcome.
  rt::Error jsonCall(const rt::Scope& scope, RequestSpec& spec, const json::Ordered* request,
                     const std::function<rt::Error(std::string_view)>& decode,
                     const std::function<void(Response&)>& inspect = nullptr) {
    // With no request object, a body already placed in the spec is left alone; RequestJob relies
    // on this.
    if (request != nullptr) jsonBody(spec, json::Dump(*request));
    // Zero is replaced by the default limit, so a JSON call always has one. RequestJob sets its
    // longer limit beforehand.
    if (spec.timeout == rt::Duration::zero()) spec.timeout = request_timeout;
    auto resp = send(scope, spec);
    if (!resp) return resp.error();
    // Runs before the status is judged, so results such as UpdateJob's carry the status and
    // headers of a refused reply.
    if (inspect) inspect(**resp);
    int status = (*resp)->status();
    if (std::find(spec.accept.begin(), spec.accept.end(), status) == spec.accept.end()) {
      return apiError(spec, **resp);
    }
    // A 204 has no body to decode, and an empty text would be a decode error.
    if (!decode || status == 204) return {};
    return decodeReply(spec, **resp, decode);
  }

  static void jsonBody(RequestSpec& spec, std::string text) {
    spec.body = BodySource::FromString(std::move(text));
    spec.content_type = "application/json";
  }

  rt::Error decodeReply(const RequestSpec& spec, Response& resp,
                        const std::function<rt::Error(std::string_view)>& decode) {
    auto body = readBody(resp, kMaxJsonBody);
    if (!body) return bodyReadError(spec, body.error());
    // The read limit is one byte above 64 MiB. A body of exactly 64 MiB stays below it and is
    // decoded; one byte more reaches it and is refused.
    if (body->size() >= kMaxJsonBody) {
      return rt::Errorf("{} {}: response body too large", spec.method, spec.label);
    }
    // The decoder's error is kept as the cause but not made a transport error, because the reply
    // did arrive whole.
    if (rt::Error err = decode(*body)) {
      return rt::Error::WithCause(
          fmt::format("{} {}: invalid response body: {}", spec.method, spec.label, err), err);
    }
    return {};
  }

  // Sends file.Size bytes under the digest that the caller supplies. Neither this method nor its
  // callers set a timeout, so a large upload is bounded by the caller's scope alone.
  rt::Error upload(const rt::Scope& scope, RequestSpec& spec, const UploadFile& file,
                   const std::function<rt::Error(std::string_view)>& decode) {
    spec.body = BodySource::FromFile(file.Fd, file.Size);
    spec.content_type = "application/octet-stream";
    spec.headers.emplace_back("X-Vorlank-Content-SHA256", file.Sha256);
    spec.accept = {200, 201};
    auto resp = send(scope, spec);
    if (!resp) return resp.error();
    int status = (*resp)->status();
    if (status != 200 && status != 201) return apiError(spec, **resp);
    return decodeReply(spec, **resp, decode);
  }

  // Copies the body to dest while counting and hashing it. On failure dest may already hold part
  // of the body, and the result tells how many bytes it accepted. A max_bytes of 0 or less means
  // no cap.
  rt::Error copyDownload(const RequestSpec& spec, Response& resp, const WriteFunc& dest,
                         int64_t max_bytes, DownloadResult& result) {
    int64_t announced = resp.reply().content_length();
    // An announced length above the cap is refused before dest is called.
    if (max_bytes > 0 && announced > max_bytes) return ErrDownloadTooLarge;
    rt::Sha256 digest;
    // One byte more than the cap may be read: with a cap of 100, a count of 101 proves the body
    // too long, while stopping at 100 could not tell a full body from a cut one.
    int64_t limit = max_bytes > 0 ? max_bytes + 1 : INT64_MAX;
    char buf[kReadChunk];
    rt::Error failure;
    while (result.Bytes < limit) {
      size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buf, limit - result.Bytes));
      auto got = resp.reply().Read(buf, want);
      if (!got) {
        failure = got.error();
        // With a known length the message can give both counts, such as "4 of 10 bytes". A
        // negative length means that none was announced.
        if (rt::Is(failure, ErrBodyCutShort) && announced >= 0) {
          failure = MakeTransportError(
              spec.method, spec.label,
              rt::Error::WithCause(
                  fmt::format("truncated body: {} of {} bytes", result.Bytes, announced), failure));
        } else {
          failure = bodyReadError(spec, failure);
        }
        break;
      }
      if (*got == 0) break;
      std::string_view chunk(buf, *got);
      // A chunk that dest refuses is neither counted nor hashed, so Bytes and Sha256 describe what
      // dest accepted.
      if (rt::Error err = dest(chunk)) {
        failure = MakeTransportError(spec.method, spec.label, err);
        break;
      }
      digest.Update(chunk);
      result.Bytes += static_cast<int64_t>(*got);
    }
    // Finished before the error checks, so the digest is present after a failed copy as well.
    result.Sha256 = digest.FinishHex();
    if (failure) return failure;
    if (max_bytes > 0 && result.Bytes > max_bytes) return ErrDownloadTooLarge;
    // Catches a body that ended without a read error but does not have the announced length.
    if (announced >= 0 && result.Bytes != announced) {
      return MakeTransportError(
          spec.method, spec.label,
          rt::Errorf("truncated body: {} of {} bytes", result.Bytes, announced));
    }
    // Set only on success and lowered for comparison with Sha256. The comparison itself is left to
    // the caller.
    result.ServerSha256 = util::ToLower(resp.Header("X-Vorlank-Object-SHA256"));
    return {};
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined after Impl because unique_ptr needs the complete type to delete it.
Client::~Client() = default;

rt::Result<std::unique_ptr<Client>> Client::New(const ClientOptions& options) {
  auto base = ValidateServerURL(options.URL);
  if (!base) return rt::Fail(base.error());
  TransportOptions transport_options;
  if (!options.CAFile.empty()) {
    auto pem = rt::ReadRegularFile(options.CAFile, kMaxCAFileSize);
    if (!pem) return rt::Fail(rt::Wrap(pem.error(), "read CA file"));
    // Refused here because a file without certificates, such as a key given by mistake, would
    // otherwise show up only later as failed TLS connections.
    if (CountPemCertificates(*pem) == 0) {
      return rt::Fail(rt::Errorf("CA file {} contains no certificates", options.CAFile));
    }
    transport_options.extra_ca_pem = std::move(*pem);
  }
  auto transport = HttpTransport::New(std::move(transport_options));
  if (!transport) return rt::Fail(transport.error());
  auto impl = std::make_unique<Impl>();
  impl->base = std::move(*base);
  impl->transport = std::move(*transport);
  impl->user_agent =
      fmt::format("brelmoth-runner/{} ({}; {})", options.Version.empty() ? "dev" : options.Version,
                  rt::kOS, rt::kArch);
  // Zero or a negative value selects the default, so a timeout cannot be turned off through the
  // options.
  impl->request_timeout =
      options.RequestTimeout > rt::Duration::zero() ? options.RequestTimeout : 60s;
  impl->long_poll_timeout =
      options.LongPollTimeout > rt::Duration::zero() ? options.LongPollTimeout : 120s;
  impl->token = options.Token;
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

// Takes the lock exclusively. A request already built keeps the old token; the next one with
// runner auth uses the new one.
void Client::SetToken(std::string token) {
  std::unique_lock lock(impl_->mu);
  impl_->token = std::move(token);
}

std::string Client::Token() const { return impl_->token_now(); }
// Returns a reference without locking, as base does not change after New. It is valid as long as
// the Client.
const util::Url& Client::BaseURL() const { return impl_->base; }
const std::string& Client::UserAgent() const { return impl_->user_agent; }

// Decides where a job may send its token. Allowed are a path on the server and an absolute URL of
// the server's own origin; everything else is an error before any request.
rt::Result<util::Url> Client::Resolve(std::string_view payload_url) const {
  auto url = util::ParseUrl(payload_url);
  if (!url) return rt::Fail(rt::Wrap(url.error(), "invalid URL in job payload"));
  if (url->scheme.empty()) {
    // The scheme-less form must be a bare absolute path. "//host/x" has an authority and would
    // name another host, and "dl" has no leading slash, so both are refused.
    if (url->host.empty() && !url->has_authority && !url->has_user && url->path.starts_with('/')) {
      return util::ResolveReference(impl_->base, *url);
    }
    return rt::Fail(rt::Error("invalid relative URL in job payload"));
  }
  if (!SameOrigin(*url, impl_->base)) {
    // Shows the origin only, since the path and query of such a URL may hold a signature.
    return rt::Fail(rt::Errorf("refusing URL with origin {}://{}: not the server origin",
                               url->scheme, url->HostPort()));
  }
  if (url->has_user) return rt::Fail(rt::Error("refusing URL with credentials"));
  return *url;
}

rt::Result<VerifyResponse> Client::Verify(const rt::Scope& scope, const VerifyRequest& request) {
  RequestSpec spec = impl_->spec("POST", "/verify", Auth::kRunner);
  spec.accept = {200};
  json::Ordered body = json::Encode(request);
  VerifyResponse out;
  // The decoder fills out in place; on an error out is dropped and the caller gets the error
  // alone.
  rt::Error err = impl_->jsonCall(scope, spec, &body,
                                  [&](std::string_view text) { return json::Decode(text, out); });
  if (err) return rt::Fail(err);
  return out;
}

rt::Result<ResetTokenResponse> Client::ResetToken(const rt::Scope& scope) {
  RequestSpec spec = impl_->spec("POST", "/reset_token", Auth::kRunner);
  spec.accept = {201};
  ResetTokenResponse out;
  rt::Error err = impl_->jsonCall(scope, spec, nullptr,
                                  [&](std::string_view text) { return json::Decode(text, out); });
  if (err) return rt::Fail(err);
  return out;
}

rt::Error Client::UnregisterManager(const rt::Scope& scope, std::string_view system_id) {
  RequestSpec spec = impl_->spec("DELETE", "/managers", Auth::kRunner);
  spec.accept = {204};
  json::Ordered body = json::Encode(UnregisterManagerRequest{std::string(system_id)});
  // Without a decoder jsonCall stops after the status check and leaves the body unread.
  return impl_->jsonCall(scope, spec, &body, nullptr);
}

// A long poll: 201 brings a job and 204 says there is none. The body is encoded here rather than
// in jsonCall because the encoder works with the head kept in Impl.
rt::Result<JobResponse> Client::RequestJob(const rt::Scope& scope, const JobRequest& request) {
  RequestSpec spec = impl_->spec("POST", "/jobs/request", Auth::kRunner);
  spec.accept = {201, 204};
  spec.timeout = impl_->long_poll_timeout;
  {
    // The lock covers the encoding and is released before the request goes out, so one long poll
    // does not hold up another.
    std::lock_guard lock(impl_->job_request_mu);
    Impl::jsonBody(spec, json::EncodeJobRequest(request, impl_->job_request_head));
  }
  JobResponse out;
  int status = 0;
  rt::Error err = impl_->jsonCall(
      scope, spec, nullptr,
      [&](std::string_view text) {
        JobPayload payload;
        rt::Error decode_err = json::Decode(text, payload);
        // The payload is moved into the result only after it decoded without error, so Job never
        // holds a partly filled one.
        if (!decode_err) out.Job = std::move(payload);
        return decode_err;
      },
      [&](Response& resp) {
        status = resp.status();
        out.LastUpdate = std::string(resp.Header("X-Vorlank-Last-Update"));
      });
  if (err) return rt::Fail(err);
  // The value is kept only for a 204. It was taken from the headers before the outcome was known,
  // so it is cleared when a job came.
  if (status != 204) out.LastUpdate.clear();
  return out;
}

// Returns the result beside the error: after a 409 the caller can still read the status,
// Job-Status and interval that were gathered from the headers.
std::pair<UpdateResult, rt::Error> Client::UpdateJob(const rt::Scope& scope, int64_t job_id,
                                                     std::string_view job_token,
                                                     const JobUpdateRequest& update) {
  RequestSpec spec = impl_->spec("PUT", fmt::format("/jobs/{}", job_id), Auth::kJob, job_token);
  spec.accept = {200, 202};
  json::Ordered body = json::Encode(update);
  UpdateResult result;
  rt::Error err = impl_->jsonCall(
      scope, spec, &body,
      [&](std::string_view text) {
        JobUpdateResponse reply;
        rt::Error decode_err = json::Decode(text, reply);
        result.Status = reply.Status;
        return decode_err;
      },
      [&](Response& resp) {
        result.StatusCode = resp.status();
        result.JobStatus = std::string(resp.Header("Job-Status"));
        result.UpdateInterval = updateInterval(resp);
      });
  return {std::move(result), std::move(err)};
}

// Sends a piece of the trace at offset, or with nullopt a bodyless request that still fetches the
// job status. It calls send() directly, so the accepted status and the timeout are handled here.
std::pair<TraceResult, rt::Error> Client::PatchTrace(const rt::Scope& scope, int64_t job_id,
                                                     std::string_view job_token, int64_t offset,
                                                     std::optional<std::string> chunk) {
  TraceResult result;
  // An empty chunk would give a range that ends before it starts, such as 0 to -1.
  if (chunk && chunk->empty()) return {result, rt::Error("empty trace chunk")};
  RequestSpec spec =
      impl_->spec("PATCH", fmt::format("/jobs/{}/trace", job_id), Auth::kJob, job_token);
  spec.timeout = impl_->request_timeout;
  if (chunk) {
    // Taken before the chunk is moved into the body on the next line.
    const auto size = static_cast<int64_t>(chunk->size());
    spec.body = BodySource::FromString(std::move(*chunk));
    spec.content_type = "application/octet-stream";
    // The end is inclusive: ten bytes at offset 100 give "100-109".
    spec.headers.emplace_back("Content-Range", fmt::format("{}-{}", offset, offset + size - 1));
  }
  auto resp = impl_->send(scope, spec);
  if (!resp) return {result, resp.error()};
  Response& r = **resp;
  result.StatusCode = r.status();
  result.JobStatus = std::string(r.Header("Job-Status"));
  result.UpdateInterval = updateInterval(r);
  std::tie(result.Range, result.HasRange) = parseRange(r.Header("Range"));
  // Checked after the result is filled, so a 416 still delivers the server's range.
  if (r.status() != 202) return {result, impl_->apiError(spec, r)};
  return {result, {}};
}

rt::Result<int64_t> Client::AuthorizeArtifact(const rt::Scope& scope, int64_t job_id,
                                              std::string_view job_token,
                                              const ArtifactsAuthorizeRequest& request) {
  RequestSpec spec = impl_->spec("POST", fmt::format("/jobs/{}/artifacts/authorize", job_id),
                                 Auth::kJob, job_token);
  spec.accept = {200};
  json::Ordered body = json::Encode(request);
  ArtifactsAuthorizeResponse out;
  rt::Error err = impl_->jsonCall(scope, spec, &body,
                                  [&](std::string_view text) { return json::Decode(text, out); });
  if (err) return rt::Fail(err);
  // The limit is handed back as it came; comparing the file size with it is up to the caller.
  return out.MaxSizeBytes;
}

rt::Result<ArtifactUploadResponse> Client::UploadArtifact(const rt::Scope& scope, int64_t job_id,
                                                          std::string_view job_token,
                                                          const ArtifactUpload& upload) {
  RequestSpec spec =
      impl_->spec("PUT", fmt::format("/jobs/{}/artifacts", job_id), Auth::kJob, job_token);
  std::vector<std::pair<std::string, std::string>> query = {
      {"artifact_format", upload.ArtifactFormat},
      {"artifact_type", upload.ArtifactType},
      {"filename", upload.Filename}};
  if (!upload.ExpireIn.empty()) query.emplace_back("expire_in", upload.ExpireIn);
  // endpoint() cleared the query, so the flag has to be set together with the text. The label was
  // made from the path alone and does not change.
  spec.url.has_query = true;
  spec.url.raw_query = util::EncodeQuery(std::move(query));
  ArtifactUploadResponse out;
  rt::Error err = impl_->upload(scope, spec, upload.File,
                                [&](std::string_view text) { return json::Decode(text, out); });
  if (err) return rt::Fail(err);
  return out;
}

rt::Result<CacheUploadResponse> Client::UploadCache(const rt::Scope& scope,
                                                    std::string_view upload_url,
                                                    std::string_view job_token,
                                                    const UploadFile& file) {
  auto url = Resolve(upload_url);
  if (!url) return rt::Fail(url.error());
  RequestSpec spec;
  spec.method = "PUT";
  spec.url = std::move(*url);
  // The URL comes from the job and may carry a signature in its query, so only the path is used in
  // error texts.
  spec.label = spec.url.path;
  spec.auth = Auth::kJob;
  spec.job_token = std::string(job_token);
  CacheUploadResponse out;
  rt::Error err = impl_->upload(scope, spec, file,
                                [&](std::string_view text) { return json::Decode(text, out); });
  if (err) return rt::Fail(err);
  return out;
}

// Fetches a job's URL and follows at most one redirect, without the token. Like upload, it sets no
// timeout, so the caller's scope bounds the transfer.
std::pair<DownloadResult, rt::Error> Client::Download(const rt::Scope& scope, std::string_view url,
                                                      std::string_view job_token,
                                                      const WriteFunc& dest, int64_t max_bytes) {
  DownloadResult result;
  auto resolved = Resolve(url);
  if (!resolved) return {result, resolved.error()};
  RequestSpec spec;
  spec.method = "GET";
  spec.url = std::move(*resolved);
  spec.label = spec.url.path;
  spec.auth = Auth::kJob;
  spec.job_token = std::string(job_token);
  auto resp = impl_->send(scope, spec);
  if (!resp) return {result, resp.error()};
  int status = (*resp)->status();
  // Only a 200 is copied; other statuses that are not one of the five redirects end as an API
  // error.
  if (status == 200) {
    rt::Error err = impl_->copyDownload(spec, **resp, dest, max_bytes, result);
    return {result, err};
  }
  if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) {
    return {result, impl_->apiError(spec, **resp)};
  }

  // Copied into a string first, because Header returns a view into the reply, which is closed just
  // below.
  std::string location_text(util::TrimSpace((*resp)->Header("Location")));
  auto location = util::ParseUrl(location_text);
  (*resp)->Close();
  if (location_text.empty() || !location) {
    return {result, rt::Errorf("GET {}: invalid redirect location", spec.label)};
  }
  // A relative Location is resolved against the URL that was requested; an absolute one stands as
  // it is.
  util::Url target = util::ResolveReference(spec.url, *location);
  // Catches URLs that parse but name no host, such as "mailto:a@b".
  if (target.host.empty()) {
    return {result, rt::Errorf("GET {}: invalid redirect location", spec.label)};
  }
  // A plain-http loopback target is only the server's own kind of address; otherwise a
  // remote server could make the runner read its own loopback services into a job.
  std::string scheme = util::ToLower(target.scheme);
  bool server_is_plain_loopback = impl_->base.scheme == "http";
  // With an https server, a redirect to a plain-http loopback address is refused; with a
  // plain-http server the same target is allowed. Plain http to any other host is refused in both
  // cases.
  bool allowed = scheme == "https" ||
                 (scheme == "http" && IsLoopbackHost(target.host) && server_is_plain_loopback);
  if (!allowed) {
    return {result, rt::Errorf("GET {}: refusing redirect to a non-https URL", spec.label)};
  }
  RequestSpec follow;
  follow.method = "GET";
  follow.url = std::move(target);
  // Keeps the path of the original URL, so the signed target does not appear in error texts.
  follow.label = spec.label + " (signed URL)";
  follow.auth = Auth::kNone;  // the job token never goes to a redirect target
  auto second = impl_->send(scope, follow);
  if (!second) return {result, second.error()};
  // A second redirect is not followed: its 302 is reported like any other refusal.
  if ((*second)->status() != 200) return {result, impl_->apiError(follow, **second)};
  // The result is still empty at this point, since nothing was copied from the redirect reply.
  rt::Error err = impl_->copyDownload(follow, **second, dest, max_bytes, result);
  return {result, err};
}

std::pair<ReleaseResult, rt::Error> Client::CreateRelease(const rt::Scope& scope, int64_t job_id,
                                                          std::string_view job_token,
                                                          const Release& release) {
  RequestSpec spec =
      impl_->spec("POST", fmt::format("/jobs/{}/release", job_id), Auth::kJob, job_token);
  spec.accept = {200, 201};
  json::Ordered body = json::Encode(release);
  ReleaseResult result;
  // The status is recorded before it is judged, so a 422 comes back both in the result and in the
  // error.
  rt::Error err = impl_->jsonCall(
      scope, spec, &body,
      [&](std::string_view text) { return json::Decode(text, result.Response); },
      [&](Response& resp) { result.StatusCode = resp.status(); });
  return {std::move(result), std::move(err)};
}

}  // namespace brelmoth::api
