// The real Engine: requests over the HTTP transport. The only code that knows the Engine's
// paths, query strings and status codes.
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "internal/engine/engine.h"
#include "internal/engine/engine_codec.h"
#include "internal/engine/reference.h"
#include "internal/http/transport.h"
#include "internal/rt/crypto.h"
#include "internal/rt/quote.h"
#include "internal/rt/task_group.h"
#include "internal/util/url.h"

namespace brelmoth::engine {
namespace {

// Bounds the replies that are decoded as JSON. Logs, archives and pull progress are read as
// streams and do not count against it.
constexpr size_t kMaxReplyBody = 64 * 1024 * 1024;
// Bounds the text of failed requests, and also the bodies of replies whose content is not used.
constexpr size_t kMaxErrorBody = 64 * 1024;
// How long a container removal waits for another removal of the same container to finish.
constexpr rt::Duration kOtherRemovalLimit = std::chrono::seconds(60);
// Pauses double from here up to the maximum: 50, 100, 200, 400 and 800 ms, then 1 s, since 1600 ms
// would pass the limit.
constexpr rt::Duration kOtherRemovalFirstPause = std::chrono::milliseconds(50);
constexpr rt::Duration kOtherRemovalMaxPause = std::chrono::seconds(1);

using Query = std::vector<std::pair<std::string, std::string>>;

// "1.41" as a pair for comparisons; {0, 0} when it is not a version.
struct Version {
  int major = 0;
  int minor = 0;
  // Compares major first and then minor, as numbers, so 1.9 is older than 1.41. Swapping the two
  // fields would change the order.
  auto operator<=>(const Version&) const = default;
};

// Both numbers must use up their whole part of the text. "1.41" gives {1, 41}; "1.41.2" fails
// because the second number stops at the next dot, and "v1.41" because the first part does not
// begin with a digit.
Version parseVersion(std::string_view text) {
  Version v;
  size_t dot = text.find('.');
  if (dot == std::string_view::npos) return {};
  auto a = std::from_chars(text.data(), text.data() + dot, v.major);
  auto b = std::from_chars(text.data() + dot + 1, text.data() + text.size(), v.minor);
  if (a.ec != std::errc() || a.ptr != text.data() + dot || b.ec != std::errc() ||
      b.ptr != text.data() + text.size()) {
    return {};
  }
  return v;
}

// Gives "linux/arm64/v8", or "linux/amd64" when the variant is empty, so no slash is left at the
// end.
std::string platformText(const Platform& p) {
  std::string s = p.OS + "/" + p.Architecture;
  if (!p.Variant.empty()) s += "/" + p.Variant;
  return s;
}

// The error text gets the status appended, as in "No such container: x (404)", while the
// EngineError detail keeps the bare message. IsNotFound and removalInProgress work from that
// detail and do not parse the text.
rt::Error engineError(int status, std::string_view body) {
  std::string message = ErrorMessage(body);
  if (message.empty()) message = "the Engine answered with status " + std::to_string(status);
  return rt::Error::WithDetail(fmt::format("{} ({})", message, status),
                               EngineError{status, message});
}

// Reads until Read reports 0 bytes, the end of the reply. The limit is tested before a block is
// added, so a body of exactly that size still passes and a larger one fails as a whole instead of
// being cut short.
rt::Result<std::string> readBody(rt::Reader& reply, size_t limit) {
  std::string body;
  char buf[32 * 1024];
  while (true) {
    auto got = reply.Read(buf, sizeof buf);
    if (!got) return rt::Fail(got.error());
    if (*got == 0) return body;
    if (body.size() + *got > limit) return rt::Fail(rt::Error("the Engine's reply is too large"));
    body.append(buf, *got);
  }
}

// One request as the client sends it.
struct Call {
  std::string method;
  std::string path;  // escaped, below the version prefix
  Query query;
  // Sent with a JSON content type that request() adds; a call with a stream sets its own
  // Content-Type in headers.
  std::optional<std::string> json;  // a JSON body
  http::HeaderList headers;
  // Shared because the producer in CopyToContainer goes on using the stream while the request
  // sends it.
  std::shared_ptr<http::BodyStream> stream;
  // Set by Ping, which has to work before a version is agreed.
  bool unversioned = false;
};

// AttachedStream over a connection taken over after an upgrade.
class UpgradedStream : public AttachedStream {
 public:
  explicit UpgradedStream(std::unique_ptr<http::UpgradedConn> conn) : conn_(std::move(conn)) {}
  rt::Result<size_t> Read(char* buf, size_t n) override { return conn_->Read(buf, n); }
  rt::Error Write(std::string_view bytes) override { return conn_->Write(bytes); }
  rt::Error CloseWrite() override { return conn_->CloseWrite(); }
  void Close() override { conn_->Close(); }

 private:
  // Owned here, so the connection lives as long as the stream handed to the caller.
  std::unique_ptr<http::UpgradedConn> conn_;
};

}  // namespace

const rt::Error ErrCloseWriteUnsupported("the connection cannot close its sending side");

// True for a 404 from the Engine and also for the 404 that InspectImage makes for a wrong
// platform. Transport failures carry no EngineError and give false.
bool IsNotFound(const rt::Error& err) {
  const EngineError* e = rt::As<EngineError>(err);
  return e != nullptr && e->Status == 404;
}

std::string EncodeAuthConfig(const AuthConfig& auth) {
  std::string text = rt::Base64Encode(EncodeJSON(auth));
  // Changes standard Base64 into the URL-safe alphabet, which the Engine expects in
  // X-Registry-Auth. PullImage puts its registry_auth into that header unchanged, so callers have
  // to encode it first.
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

std::optional<std::string> ProcessEnv(std::string_view name) {
  // A string_view need not end in a null byte, which getenv relies on, hence the copy. A variable
  // that is set but empty gives an empty string, an unset one gives nullopt.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

namespace {

// Methods build a Call and hand it to send, directly or through sendForJSON and sendForNothing, or
// to upgrade when they need a two-way stream. Both send and upgrade agree on a version first, and
// request() then writes it into the URL. Ping goes straight to the transport, because negotiate
// itself calls it and would otherwise never end.
class HttpEngine : public Engine {
 public:
  HttpEngine(std::unique_ptr<http::HttpTransport> transport, std::string base, std::string label,
             std::string version, bool fixed)
      : transport_(std::move(transport)),
        base_(std::move(base)),
        label_(std::move(label)),
        version_(std::move(version)),
        fixed_(fixed) {}

  std::string APIVersion() const override {
    // Ping may change version_ on another thread, so the text is copied under the lock.
    std::lock_guard lock(mu_);
    return version_;
  }

  rt::Result<PingResult> Ping(const rt::Scope& scope) override;
  rt::Result<ImageInspect> InspectImage(const rt::Scope& scope, std::string_view ref,
                                        const std::optional<Platform>& platform) override;
  rt::Error PullImage(const rt::Scope& scope, std::string_view ref,
                      const std::optional<Platform>& platform,
                      std::string_view registry_auth) override;
  rt::Result<std::string> CreateNetwork(const rt::Scope& scope,
                                        const NetworkCreate& network) override;
  rt::Result<std::vector<NetworkSummary>> ListNetworks(const rt::Scope& scope,
                                                       const ListFilter& filter) override;
  rt::Error RemoveNetwork(const rt::Scope& scope, std::string_view id) override;
  rt::Result<Volume> CreateVolume(const rt::Scope& scope, const VolumeCreate& volume) override;
  rt::Result<std::vector<Volume>> ListVolumes(const rt::Scope& scope,
                                              const ListFilter& filter) override;
  rt::Error RemoveVolume(const rt::Scope& scope, std::string_view name, bool force) override;
  rt::Result<ContainerCreateResponse> CreateContainer(const rt::Scope& scope,
                                                      const ContainerConfig& config,
                                                      const HostConfig& host,
                                                      const NetworkingConfig& networking,
                                                      const std::optional<Platform>& platform,
                                                      std::string_view name) override;
  rt::Error StartContainer(const rt::Scope& scope, std::string_view id) override;
  rt::Result<std::unique_ptr<AttachedStream>> AttachContainer(
      const rt::Scope& scope, std::string_view id, const AttachOptions& options) override;
  rt::Result<int64_t> WaitContainer(const rt::Scope& scope, std::string_view id) override;
  rt::Result<ContainerInspect> InspectContainer(const rt::Scope& scope,
                                                std::string_view id) override;
  rt::Result<std::unique_ptr<rt::Reader>> ContainerLogs(const rt::Scope& scope, std::string_view id,
                                                        const LogsOptions& options) override;
  rt::Error StopContainer(const rt::Scope& scope, std::string_view id,
                          const StopOptions& options) override;
  rt::Error KillContainer(const rt::Scope& scope, std::string_view id,
                          std::string_view signal) override;
  rt::Error RemoveContainer(const rt::Scope& scope, std::string_view id,
                            const RemoveOptions& options) override;
  rt::Result<std::vector<ContainerSummary>> ListContainers(
      const rt::Scope& scope, const ListContainersOptions& options) override;
  rt::Error CopyToContainer(const rt::Scope& scope, std::string_view id, std::string_view path,
                            const CopyToOptions& options, const TarProducer& produce) override;
  rt::Result<std::unique_ptr<rt::Reader>> CopyFromContainer(const rt::Scope& scope,
                                                            std::string_view id,
                                                            std::string_view path) override;
  rt::Result<std::string> CreateExec(const rt::Scope& scope, std::string_view container,
                                     const ExecConfig& config) override;
  rt::Result<std::unique_ptr<AttachedStream>> StartExec(const rt::Scope& scope,
                                                        std::string_view exec_id) override;
  rt::Result<ExecInspect> InspectExec(const rt::Scope& scope, std::string_view exec_id) override;
  void CloseIdleConnections() override { transport_->CloseIdleConnections(); }

 private:
  rt::Error negotiate(const rt::Scope& scope);
  // Meaningful only after negotiate has succeeded; before that, version_ may still be the client's
  // own version and not the one the Engine can take.
  bool atLeast(Version v) const { return parseVersion(APIVersion()) >= v; }
  http::HttpRequest request(const Call& call) const;
  rt::Error failed(const Call& call, rt::Error cause) const;
  // Sends the call; a reply whose status is not in `ok` becomes an EngineError.
  rt::Result<std::unique_ptr<http::HttpReply>> send(const rt::Scope& scope, Call call,
                                                    std::initializer_list<int> ok);
  template <class R>
  rt::Result<R> sendForJSON(const rt::Scope& scope, Call call, std::initializer_list<int> ok,
                            std::string_view at);
  rt::Error sendForNothing(const rt::Scope& scope, Call call, std::initializer_list<int> ok);
  rt::Result<std::unique_ptr<AttachedStream>> upgrade(const rt::Scope& scope, Call call);

  std::unique_ptr<http::HttpTransport> transport_;
  const std::string base_;   // "http://localhost", "https://host:2376"
  const std::string label_;  // the Engine's address for error texts
  mutable std::mutex mu_;    // guards the two below; a leaf lock
  // Starts as the fixed version or the client's newest, and is lowered at most once, by the first
  // successful Ping.
  std::string version_;
  // Stays false when a Ping fails, so the next call tries again.
  bool negotiated_ = false;
  // True when DOCKER_API_VERSION chose the version. Such a client does not ping before its calls,
  // and a Ping does not change or check its version.
  const bool fixed_;
};

// An empty ID would turn "/containers/<id>/start" into a different path, so it is refused before
// any request goes out.
rt::Error checkID(std::string_view what, std::string_view id) {
  if (id.empty()) return rt::Errorf("empty {}", what);
  return {};
}

// Keeps caller text inside one path segment: "a/b?c=d" becomes "a%2Fb%3Fc=d", so its slash starts
// no new segment and its question mark no query.
std::string segment(std::string_view text) { return util::PathEscape(text); }

http::HttpRequest HttpEngine::request(const Call& call) const {
  http::HttpRequest req;
  req.method = call.method;
  std::string prefix = call.unversioned ? "" : "/v" + APIVersion();
  req.url = base_ + prefix + call.path;
  if (!call.query.empty()) req.url += "?" + util::EncodeQuery(call.query);
  req.headers = call.headers;
  req.bypass_proxy = true;
  if (call.json) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = http::BodySource::FromString(*call.json);
  }
  req.body_stream = call.stream;
  return req;
}

// For failures of the transport or while reading a reply. Method, path and address are added, but
// the query is left out. An error the Engine itself reports in send or upgrade is not wrapped like
// this.
rt::Error HttpEngine::failed(const Call& call, rt::Error cause) const {
  return rt::Wrapf(std::move(cause), "{} {} at {}", call.method, call.path, label_);
}

rt::Error HttpEngine::negotiate(const rt::Scope& scope) {
  {
    // The lock is released before Ping, which takes the same non-recursive mutex and would
    // otherwise block on it. Two threads may therefore both ping at the start; the second then
    // finds negotiated_ set and leaves the version as it is.
    std::lock_guard lock(mu_);
    if (fixed_ || negotiated_) return {};
  }
  auto ping = Ping(scope);
  return ping ? rt::Error() : ping.error();
}

// Serves callers and negotiate alike: besides returning what the Engine reports, the first success
// settles the version for later calls. It avoids send, which would call negotiate again.
rt::Result<PingResult> HttpEngine::Ping(const rt::Scope& scope) {
  Call call{.method = "GET", .path = "/_ping", .unversioned = true};
  auto reply = transport_->RoundTrip(scope, request(call));
  if (!reply) return rt::Fail(failed(call, reply.error()));
  PingResult result{std::string((*reply)->Header("Api-Version")),
                    std::string((*reply)->Header("Ostype"))};
  int status = (*reply)->status();
  auto body = readBody(**reply, kMaxErrorBody);
  if (!body) return rt::Fail(failed(call, body.error()));
  // Checked before the headers are believed, so an answer with another status settles no version.
  if (status != 200) return rt::Fail(failed(call, engineError(status, *body)));
  std::lock_guard lock(mu_);
  if (!fixed_ && !negotiated_) {
    Version server = parseVersion(result.APIVersion.empty() ? "1.24" : result.APIVersion);
    // {0, 0} would also fail the next comparison, but testing it first lets the error say that the
    // text is no version at all, not that it is too old.
    if (server == Version{}) {
      return rt::Fail(rt::Errorf("the Engine reports an API version {} that is not one",
                                 rt::Quote(result.APIVersion)));
    }
    if (server < parseVersion(kMinAPIVersion)) {
      return rt::Fail(rt::Errorf("the Engine's API version {} is older than {}", result.APIVersion,
                                 kMinAPIVersion));
    }
    // A newer Engine is spoken to in the client's own version, and an older one lowers version_ to
    // what it reported. An Engine at 1.40 thus gets paths under "/v1.40".
    if (server < parseVersion(kClientAPIVersion)) version_ = result.APIVersion;
    negotiated_ = true;
  }
  return result;
}

// On success the reply is returned with its body unread, so callers can decode it or pass it on as
// a stream. With any other status the body is read here and becomes an EngineError, which lets
// callers test the status through IsNotFound.
rt::Result<std::unique_ptr<http::HttpReply>> HttpEngine::send(const rt::Scope& scope, Call call,
                                                              std::initializer_list<int> ok) {
  if (rt::Error e = negotiate(scope)) return rt::Fail(e);
  auto reply = transport_->RoundTrip(scope, request(call));
  if (!reply) return rt::Fail(failed(call, reply.error()));
  int status = (*reply)->status();
  if (std::find(ok.begin(), ok.end(), status) != ok.end()) return std::move(*reply);
  auto body = readBody(**reply, kMaxErrorBody);
  if (!body) return rt::Fail(failed(call, body.error()));
  return rt::Fail(engineError(status, *body));
}

template <class R>
rt::Result<R> HttpEngine::sendForJSON(const rt::Scope& scope, Call call,
                                      std::initializer_list<int> ok, std::string_view at) {
  // The call is moved into send, but its method and path are still needed should reading the body
  // fail.
  Call copy = call;
  auto reply = send(scope, std::move(call), ok);
  if (!reply) return rt::Fail(reply.error());
  auto body = readBody(**reply, kMaxReplyBody);
  if (!body) return rt::Fail(failed(copy, body.error()));
  R record;
  // The name in `at` leads the decoder's errors, so a bad value is reported by its place in the
  // record.
  if (rt::Error e = DecodeJSON(*body, record, at)) return rt::Fail(e);
  return record;
}

rt::Error HttpEngine::sendForNothing(const rt::Scope& scope, Call call,
                                     std::initializer_list<int> ok) {
  Call copy = call;
  auto reply = send(scope, std::move(call), ok);
  if (!reply) return reply.error();
  // The content is dropped, yet it is read to the end, so a reply that breaks off halfway counts
  // as a failure.
  auto body = readBody(**reply, kMaxErrorBody);
  return body ? rt::Error() : failed(copy, body.error());
}

// Asks the Engine to turn the HTTP connection into a raw two-way one. Only status 101 means it
// agreed; any other answer is an ordinary reply, whose body holds the reason. On success the
// connection leaves the transport and belongs to the returned stream.
rt::Result<std::unique_ptr<AttachedStream>> HttpEngine::upgrade(const rt::Scope& scope, Call call) {
  if (rt::Error e = negotiate(scope)) return rt::Fail(e);
  call.headers.emplace_back("Connection", "Upgrade");
  call.headers.emplace_back("Upgrade", "tcp");
  auto up = transport_->Upgrade(scope, request(call));
  if (!up) return rt::Fail(failed(call, up.error()));
  if (up->status != 101) return rt::Fail(engineError(up->status, up->body));
  return std::unique_ptr<AttachedStream>(new UpgradedStream(std::move(up->conn)));
}

// --- images ----------------------------------------------------------------------------------

// The text that names an image in a path or query: an ID as it is, a name only after the
// grammar check, in its normalised form.
rt::Result<std::string> imageName(std::string_view ref) {
  // An ID is tried first so that it is not taken for a repository name.
  if (IsImageID(ref)) return std::string(ref);
  auto parsed = ParseReference(ref);
  if (!parsed) return rt::Fail(parsed.error());
  return parsed->String();
}

rt::Result<ImageInspect> HttpEngine::InspectImage(const rt::Scope& scope, std::string_view ref,
                                                  const std::optional<Platform>& platform) {
  auto name = imageName(ref);
  if (!name) return rt::Fail(name.error());
  // Not every API version can ask for a platform: the inspection's own fields decide.
  auto image = sendForJSON<ImageInspect>(
      scope, {.method = "GET", .path = "/images/" + segment(*name) + "/json"}, {200}, "image");
  if (!image || !platform) return image;
  // The image's fields are compared exactly. The variant counts only if the caller named one, so a
  // request for linux/arm64 also accepts an image marked v8.
  bool same = image->Os.or_else("") == platform->OS &&
              image->Architecture.or_else("") == platform->Architecture &&
              (platform->Variant.empty() || image->Variant.or_else("") == platform->Variant);
  if (same) return image;
  std::string message =
      fmt::format("image {} is not available for {}", ref, platformText(*platform));
  // Made to look like the Engine's own 404, so IsNotFound holds and a caller treats an image for
  // the wrong platform like a missing one.
  return rt::Fail(rt::Error::WithDetail(message + " (404)", EngineError{404, message}));
}

rt::Error HttpEngine::PullImage(const rt::Scope& scope, std::string_view ref,
                                const std::optional<Platform>& platform,
                                std::string_view registry_auth) {
  auto parsed = ParseReference(ref);
  if (!parsed) return parsed.error();
  // The Engine takes a digest in the same tag parameter. A digest wins over a tag, and a name with
  // neither asks for "latest"; "test/job@sha256:..." is sent as fromImage=test/job and
  // tag=sha256:....
  std::string tag =
      !parsed->Digest.empty() ? parsed->Digest : (parsed->Tag.empty() ? "latest" : parsed->Tag);
  Call call{.method = "POST",
            .path = "/images/create",
            .query = {{"fromImage", parsed->Name()}, {"tag", tag}}};
  if (platform) call.query.emplace_back("platform", platformText(*platform));
  if (!registry_auth.empty()) {
    call.headers.emplace_back("X-Registry-Auth", std::string(registry_auth));
  }
  Call copy = call;
  // Status 200 tells only that the pull has begun. A failure such as a refused login can still
  // arrive inside the stream, so the result is known once the stream has been read to its end.
  auto reply = send(scope, std::move(call), {200});
  if (!reply) return reply.error();
  PullProgress progress;
  char buf[16 * 1024];
  while (true) {
    auto got = (*reply)->Read(buf, sizeof buf);
    if (!got) return failed(copy, got.error());
    // The last line may lack a newline, so Finish decides how the pull ended.
    if (*got == 0) return progress.Finish();
    if (rt::Error e = progress.Feed(std::string_view(buf, *got))) return e;
  }
}

// --- networks and volumes ----------------------------------------------------------------------

Query labelQuery(const ListFilter& filter) {
  std::string filters = EncodeLabelFilter(filter);
  // Without labels the parameter is left out and the Engine lists without a filter.
  if (filters.empty()) return {};
  return {{"filters", filters}};
}

rt::Result<std::string> HttpEngine::CreateNetwork(const rt::Scope& scope,
                                                  const NetworkCreate& network) {
  auto created = sendForJSON<NetworkCreateResponse>(
      scope, {.method = "POST", .path = "/networks/create", .json = EncodeJSON(network)},
      {200, 201}, "network");
  if (!created) return rt::Fail(created.error());
  // A reply without an ID gives an empty string and no error, so a caller that needs the ID has to
  // check for it.
  return created->Id.or_else("");
}

rt::Result<std::vector<NetworkSummary>> HttpEngine::ListNetworks(const rt::Scope& scope,
                                                                 const ListFilter& filter) {
  return sendForJSON<std::vector<NetworkSummary>>(
      scope, {.method = "GET", .path = "/networks", .query = labelQuery(filter)}, {200},
      "networks");
}

rt::Error HttpEngine::RemoveNetwork(const rt::Scope& scope, std::string_view id) {
  if (rt::Error e = checkID("network ID", id)) return e;
  return sendForNothing(scope, {.method = "DELETE", .path = "/networks/" + segment(id)},
                        {200, 204});
}

rt::Result<Volume> HttpEngine::CreateVolume(const rt::Scope& scope, const VolumeCreate& volume) {
  return sendForJSON<Volume>(
      scope, {.method = "POST", .path = "/volumes/create", .json = EncodeJSON(volume)}, {200, 201},
      "volume");
}

// Unlike the network list, the volumes come inside an object, so the wrapper is decoded first and
// its list moved out.
rt::Result<std::vector<Volume>> HttpEngine::ListVolumes(const rt::Scope& scope,
                                                        const ListFilter& filter) {
  auto list = sendForJSON<VolumeList>(
      scope, {.method = "GET", .path = "/volumes", .query = labelQuery(filter)}, {200}, "volumes");
  if (!list) return rt::Fail(list.error());
  return std::move(list->Volumes.value);
}

rt::Error HttpEngine::RemoveVolume(const rt::Scope& scope, std::string_view name, bool force) {
  if (rt::Error e = checkID("volume name", name)) return e;
  Call call{.method = "DELETE", .path = "/volumes/" + segment(name)};
  // Left out unless asked for, so the Engine's own default holds.
  if (force) call.query.emplace_back("force", "1");
  return sendForNothing(scope, std::move(call), {204});
}

// --- containers --------------------------------------------------------------------------------

rt::Result<ContainerCreateResponse> HttpEngine::CreateContainer(
    const rt::Scope& scope, const ContainerConfig& config, const HostConfig& host,
    const NetworkingConfig& networking, const std::optional<Platform>& platform,
    std::string_view name) {
  Call call{.method = "POST",
            .path = "/containers/create",
            .json = EncodeContainerCreate(config, host, networking)};
  if (!name.empty()) call.query.emplace_back("name", std::string(name));
  if (platform) {
    // The version has to be agreed before it is compared. Against an Engine at 1.40 the call ends
    // here with an error, because creating the container without the platform could give one for
    // the wrong system. The negotiate inside send then finds the work done.
    if (rt::Error e = negotiate(scope)) return rt::Fail(e);
    if (!atLeast({1, 41})) {
      return rt::Fail(
          rt::Errorf("the Engine's API version {} cannot create a container for a "
                     "platform (1.41 or later needed)",
                     APIVersion()));
    }
    call.query.emplace_back("platform", platformText(*platform));
  }
  return sendForJSON<ContainerCreateResponse>(scope, std::move(call), {200, 201}, "container");
}

rt::Error HttpEngine::StartContainer(const rt::Scope& scope, std::string_view id) {
  if (rt::Error e = checkID("container ID", id)) return e;
  // The Engine answers 304 when the container is already running, so starting it twice is no
  // error.
  return sendForNothing(scope, {.method = "POST", .path = "/containers/" + segment(id) + "/start"},
                        {204, 304});
}

// A flag that is off is left out and not sent as 0, which keeps the URL short and leaves the
// default to the Engine.
Query flags(std::initializer_list<std::pair<const char*, bool>> list) {
  Query q;
  for (const auto& [key, on] : list) {
    if (on) q.emplace_back(key, "1");
  }
  return q;
}

rt::Result<std::unique_ptr<AttachedStream>> HttpEngine::AttachContainer(
    const rt::Scope& scope, std::string_view id, const AttachOptions& options) {
  if (rt::Error e = checkID("container ID", id)) return rt::Fail(e);
  // Goes through upgrade and not send, because stdin travels to the container on the same
  // connection that brings its output back.
  return upgrade(scope, {.method = "POST",
                         .path = "/containers/" + segment(id) + "/attach",
                         .query = flags({{"logs", options.Logs},
                                         {"stream", options.Stream},
                                         {"stdin", options.Stdin},
                                         {"stdout", options.Stdout},
                                         {"stderr", options.Stderr}})});
}

// The Engine holds its answer back until the container is no longer running, so this call can take
// as long as the container does unless the scope ends it.
rt::Result<int64_t> HttpEngine::WaitContainer(const rt::Scope& scope, std::string_view id) {
  if (rt::Error e = checkID("container ID", id)) return rt::Fail(e);
  auto wait = sendForJSON<WaitResponse>(scope,
                                        {.method = "POST",
                                         .path = "/containers/" + segment(id) + "/wait",
                                         .query = {{"condition", "not-running"}}},
                                        {200}, "wait");
  if (!wait) return rt::Fail(wait.error());
  // A wait can fail although the status is 200. The message in the body is then returned as an
  // error, and the exit code is not used.
  std::string message = wait->Error.value.Message.or_else("");
  if (!message.empty()) return rt::Fail(rt::Errorf("waiting for the container: {}", message));
  return wait->StatusCode.or_else(0);
}

rt::Result<ContainerInspect> HttpEngine::InspectContainer(const rt::Scope& scope,
                                                          std::string_view id) {
  if (rt::Error e = checkID("container ID", id)) return rt::Fail(e);
  return sendForJSON<ContainerInspect>(
      scope, {.method = "GET", .path = "/containers/" + segment(id) + "/json"}, {200}, "container");
}

rt::Result<std::unique_ptr<rt::Reader>> HttpEngine::ContainerLogs(const rt::Scope& scope,
                                                                  std::string_view id,
                                                                  const LogsOptions& options) {
  if (rt::Error e = checkID("container ID", id)) return rt::Fail(e);
  Call call{.method = "GET",
            .path = "/containers/" + segment(id) + "/logs",
            .query = flags({{"stdout", options.Stdout},
                            {"stderr", options.Stderr},
                            {"follow", options.Follow},
                            {"timestamps", options.Timestamps}})};
  if (!options.Since.empty()) call.query.emplace_back("since", options.Since);
  if (!options.Tail.empty()) call.query.emplace_back("tail", options.Tail);
  auto reply = send(scope, std::move(call), {200});
  if (!reply) return rt::Fail(reply.error());
  // The reply itself is handed out unread, so with Follow set the caller receives lines as they
  // are written. The caller owns the reader and no size limit applies.
  return std::unique_ptr<rt::Reader>(std::move(*reply));
}

// The spellings of the default stop signal that may be dropped for an older Engine; the comparison
// is exact, so lower case does not match.
bool isTerm(std::string_view signal) {
  return signal == "SIGTERM" || signal == "TERM" || signal == "15";
}

rt::Error HttpEngine::StopContainer(const rt::Scope& scope, std::string_view id,
                                    const StopOptions& options) {
  if (rt::Error e = checkID("container ID", id)) return e;
  Call call{.method = "POST", .path = "/containers/" + segment(id) + "/stop"};
  // An Engine before 1.42 takes no signal parameter. SIGTERM can be left out there because it is
  // the default, but any other signal is refused, since dropping it would stop the container in a
  // way the caller did not ask for.
  if (!options.Signal.empty()) {
    if (rt::Error e = negotiate(scope)) return e;
    if (atLeast({1, 42})) {
      call.query.emplace_back("signal", options.Signal);
    } else if (!isTerm(options.Signal)) {
      return rt::Errorf("the Engine's API version {} cannot stop with {} (1.42 or later needed)",
                        APIVersion(), options.Signal);
    }
  }
  // An explicit 0 is sent as t=0 and means no grace period; leaving the timeout unset keeps the
  // one the Engine or the container defines.
  if (options.Timeout) call.query.emplace_back("t", std::to_string(*options.Timeout));
  // 304 means the container had already stopped, which is the state the caller wanted.
  return sendForNothing(scope, std::move(call), {204, 304});
}

rt::Error HttpEngine::KillContainer(const rt::Scope& scope, std::string_view id,
                                    std::string_view signal) {
  if (rt::Error e = checkID("container ID", id)) return e;
  return sendForNothing(scope,
                        {.method = "POST",
                         .path = "/containers/" + segment(id) + "/kill",
                         .query = {{"signal", signal.empty() ? "SIGKILL" : std::string(signal)}}},
                        {204});
}

// The Engine's answer to a removal while another removal of the container is under way.
bool removalInProgress(const rt::Error& err) {
  // Status 409 alone is not enough, because the Engine also uses it to refuse the removal of a
  // running container. The message tells the two apart, so this depends on the Engine's wording.
  const EngineError* e = rt::As<EngineError>(err);
  return e != nullptr && e->Status == 409 &&
         e->Message.find("is already in progress") != std::string::npos;
}

rt::Error HttpEngine::RemoveContainer(const rt::Scope& scope, std::string_view id,
                                      const RemoveOptions& options) {
  if (rt::Error e = checkID("container ID", id)) return e;
  // Kept const and passed as a copy each time, so every retry sends the same request with the same
  // options.
  const Call call{.method = "DELETE",
                  .path = "/containers/" + segment(id),
                  .query = flags({{"force", options.Force}, {"v", options.RemoveVolumes}})};
  rt::Error err = sendForNothing(scope, call, {204});
  // Someone else is removing it: that removal is this one once the container is gone. Asking
  // again tells, and takes over should the other removal have failed.
  const rt::Scope wait = scope.WithTimeout(kOtherRemovalLimit);
  for (auto pause = kOtherRemovalFirstPause; removalInProgress(err);
       pause = std::min(2 * pause, kOtherRemovalMaxPause)) {
    // When time runs out, the caller gets the Engine's "already in progress" answer, which says
    // more than a timeout would.
    if (rt::Sleep(wait, pause)) return err;
    rt::Error again = sendForNothing(wait, call, {204});
    // A 404 counts as success here, since the container was there at the first request and is gone
    // now. A 404 to that first request skips the loop and is returned as an error.
    if (!again || IsNotFound(again)) return {};
    err = again;
  }
  return err;
}

rt::Result<std::vector<ContainerSummary>> HttpEngine::ListContainers(
    const rt::Scope& scope, const ListContainersOptions& options) {
  Query query = flags({{"all", options.All}});
  // The label filter is a query list of its own, and an empty one adds nothing.
  for (auto& q : labelQuery(options.Filter)) query.push_back(std::move(q));
  return sendForJSON<std::vector<ContainerSummary>>(
      scope, {.method = "GET", .path = "/containers/json", .query = std::move(query)}, {200},
      "containers");
}

// --- archives ----------------------------------------------------------------------------------

rt::Error HttpEngine::CopyToContainer(const rt::Scope& scope, std::string_view id,
                                      std::string_view path, const CopyToOptions& options,
                                      const TarProducer& produce) {
  if (rt::Error e = checkID("container ID", id)) return e;
  // The archive is never held whole: one task writes it to the stream while this thread sends the
  // request that reads from it. Both must run at once, as neither can finish without the other
  // when the archive is large.
  auto body = std::make_shared<http::BodyStream>();
  Call call{.method = "PUT",
            .path = "/containers/" + segment(id) + "/archive",
            .query = {{"path", std::string(path)}},
            .headers = {{"Content-Type", "application/x-tar"}},
            .stream = body};
  for (auto& q : flags({{"noOverwriteDirNonDir", options.NoOverwriteDirNonDir},
                        {"copyUIDGID", options.CopyUIDGID}})) {
    call.query.push_back(std::move(q));
  }
  // Written by the producer task, so it may be read only after producer.Wait().
  rt::Error produced;
  rt::TaskGroup producer;
  producer.Spawn("engine-tar", [&] {
    produced = produce(*body);
    // Passing the error on lets the sending side see that the archive broke off, where a plain end
    // would look like a complete one.
    body->Finish(produced);
  });
  rt::Error engine_error = sendForNothing(scope, std::move(call), {200});
  body->Abandon(rt::Error("copy finished"));  // a producer still writing stops
  // The task holds references to locals of this function, so it must end before the return.
  // Abandon has to come first: if the Engine refused early, the producer could otherwise wait for
  // a reader that is gone.
  producer.Wait();
  // If the request failed because the producer did, the producer's own error is returned without
  // the request's text around it. Otherwise the Engine's error comes first, and a failed producer
  // is reported even if the Engine accepted the copy.
  if (engine_error && produced && rt::Is(engine_error, produced)) return produced;
  return engine_error ? engine_error : produced;
}

rt::Result<std::unique_ptr<rt::Reader>> HttpEngine::CopyFromContainer(const rt::Scope& scope,
                                                                      std::string_view id,
                                                                      std::string_view path) {
  if (rt::Error e = checkID("container ID", id)) return rt::Fail(e);
  auto reply = send(scope,
                    {.method = "GET",
                     .path = "/containers/" + segment(id) + "/archive",
                     .query = {{"path", std::string(path)}}},
                    {200});
  if (!reply) return rt::Fail(reply.error());
  // The caller gets the tar stream unread and without a size limit; a missing path or container
  // has already come back as an error from send.
  return std::unique_ptr<rt::Reader>(std::move(*reply));
}

// --- commands in containers --------------------------------------------------------------------

rt::Result<std::string> HttpEngine::CreateExec(const rt::Scope& scope, std::string_view container,
                                               const ExecConfig& config) {
  if (rt::Error e = checkID("container ID", container)) return rt::Fail(e);
  // The reply is decoded with the record for created containers, as only its ID is wanted here.
  auto created =
      sendForJSON<ContainerCreateResponse>(scope,
                                           {.method = "POST",
                                            .path = "/containers/" + segment(container) + "/exec",
                                            .json = EncodeJSON(config)},
                                           {200, 201}, "exec");
  if (!created) return rt::Fail(created.error());
  return created->Id.or_else("");
}

rt::Result<std::unique_ptr<AttachedStream>> HttpEngine::StartExec(const rt::Scope& scope,
                                                                  std::string_view exec_id) {
  if (rt::Error e = checkID("exec ID", exec_id)) return rt::Fail(e);
  // Detach must be false, or the Engine would start the command and give no stream to attach to.
  // The exit code does not come through this stream; InspectExec asks for it.
  return upgrade(scope, {.method = "POST",
                         .path = "/exec/" + segment(exec_id) + "/start",
                         .json = R"({"Detach":false,"Tty":false})"});
}

rt::Result<ExecInspect> HttpEngine::InspectExec(const rt::Scope& scope, std::string_view exec_id) {
  if (rt::Error e = checkID("exec ID", exec_id)) return rt::Fail(e);
  return sendForJSON<ExecInspect>(
      scope, {.method = "GET", .path = "/exec/" + segment(exec_id) + "/json"}, {200}, "exec");
}

// --- construction ------------------------------------------------------------------------------

struct Settings {
  std::string host = std::string(kDefaultHost);
  std::string version;   // fixed by DOCKER_API_VERSION; empty to negotiate
  std::string cert_dir;  // TLS from this folder; empty for none
};

rt::Result<std::string> readPem(const std::string& dir, std::string_view name) {
  std::string path = dir + "/" + std::string(name);
  std::ifstream in(path, std::ios::binary);
  // A file stream is not bound to set errno, so a zero is reported as "no such file" to keep the
  // error from carrying no cause.
  if (!in) return rt::Fail(rt::PathError("open", path, errno == 0 ? ENOENT : errno));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Later assignments win: the default host is replaced by the environment, and both by the client's
// own settings. Empty values count as not given at every step, so an empty DOCKER_HOST does not
// erase the default.
Settings settingsFrom(const ClientSettings& section, const EnvLookup& env) {
  Settings s;
  auto get = [&](std::string_view name) { return env(name).value_or(""); };
  if (std::string host = get("DOCKER_HOST"); !host.empty()) s.host = host;
  s.version = get("DOCKER_API_VERSION");
  // A named folder wins over DOCKER_TLS_VERIFY. For the latter any text that is not empty turns
  // TLS on, even "0", and the certificates are then looked for under the home directory.
  if (std::string dir = get("DOCKER_CERT_PATH"); !dir.empty()) {
    s.cert_dir = dir;
  } else if (!get("DOCKER_TLS_VERIFY").empty()) {
    s.cert_dir = get("HOME") + "/.docker";
  }
  if (!section.Host.empty()) s.host = section.Host;
  if (!section.TLSCertPath.empty()) s.cert_dir = section.TLSCertPath;
  return s;
}

}  // namespace

// Checks the settings and builds the transport without contacting the Engine. An unreachable
// address or an Engine that is too old therefore shows up at the first call, when the version is
// negotiated.
rt::Result<std::unique_ptr<Engine>> NewClient(const ClientSettings& section, const EnvLookup& env) {
  Settings s = settingsFrom(section, env);
  http::TransportOptions options;
  std::string base;
  bool tls = !s.cert_dir.empty();
  if (s.host.starts_with("unix://")) {
    options.unix_socket_path = s.host.substr(7);
    if (options.unix_socket_path.empty()) return rt::Fail(rt::Error("empty unix socket path"));
    // The connection goes to the socket; the host name here only completes the URL.
    base = "http://localhost";
    // A certificate folder from the environment may be meant for another address, and it has no
    // effect on a socket.
    tls = false;
  } else if (s.host.starts_with("tcp://") || s.host.starts_with("http://") ||
             s.host.starts_with("https://")) {
    auto url = util::ParseUrl(s.host);
    // Tested ahead of the next check, whose error quotes the address, so a password in a parsed
    // address does not end up in that text.
    if (url && url->has_user) {
      return rt::Fail(rt::Error("the Engine address must not hold user information"));
    }
    if (!url || url->host.empty() || url->has_query) {
      return rt::Fail(rt::Errorf("the Engine address {} is not a usable URL", rt::Quote(s.host)));
    }
    tls = tls || url->scheme == "https";
    std::string port = url->port.empty() ? (tls ? "2376" : "2375") : url->port;
    if (url->scheme != "tcp" && url->port.empty()) port = tls ? "443" : "80";
    url->port = port;
    // Request paths begin with a slash, so a lone "/" is dropped to avoid "//v1.41/...". Any other
    // path stays in front of the version.
    std::string path = url->path == "/" ? "" : url->path;
    base = (tls ? "https://" : "http://") + url->HostPort() + path;
  } else {
    return rt::Fail(rt::Errorf("the Engine address {} is not supported (unix:// or tcp://)",
                               rt::Quote(s.host)));
  }
  if (tls) {
    for (auto [name, slot] : {std::pair{"ca.pem", &options.root_ca_pem},
                              std::pair{"cert.pem", &options.client_cert_pem},
                              std::pair{"key.pem", &options.client_key_pem}}) {
      auto pem = readPem(s.cert_dir, name);
      if (!pem) return rt::Fail(rt::Wrap(pem.error(), "TLS"));
      *slot = std::move(*pem);
    }
  }
  // A fixed version is checked for its form only, and here, because no ping will look at it later.
  bool fixed = !s.version.empty();
  if (fixed && parseVersion(s.version) == Version{}) {
    return rt::Fail(
        rt::Errorf("DOCKER_API_VERSION {} is not an API version", rt::Quote(s.version)));
  }
  auto transport = http::HttpTransport::New(std::move(options));
  if (!transport) return rt::Fail(rt::Wrap(transport.error(), "TLS"));
  // Without a fixed version the client begins with the newest one it knows, and the first Ping
  // lowers it for an older Engine.
  std::string version = fixed ? s.version : std::string(kClientAPIVersion);
  return std::unique_ptr<Engine>(
      new HttpEngine(std::move(*transport), std::move(base), s.host, std::move(version), fixed));
}

}  // namespace brelmoth::engine
