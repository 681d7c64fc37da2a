// The Docker Engine API client: one abstract Engine with one method per operation the runner
// uses, and NewClient, which makes the real one from the process environment and the
// [runners.docker] section.
//
// Thread safety: an Engine is safe for calls from any number of threads at once; the real
// client shares one connection pool among them. A stream an operation returns (logs, archive
// reads, attachments) belongs to its caller and is used by one thread at a time, except that an
// AttachedStream may be read by one thread while another writes to it.
//
// Cancellation: every method takes the scope it runs under and returns promptly once that
// scope ends, with the scope's error (rt::ErrCanceled or rt::ErrDeadlineExceeded in the
// chain). A returned stream stays bound to the scope of the call that opened it: once that
// scope ends, its reads and writes fail with the scope's error. No method leaves a thread
// running after it returned; destroying a stream closes it.
//
// Errors: a reply the Engine sent with a failure status carries an EngineError (found with
// rt::As<EngineError>) and reads as the Engine's own message with the status; IsNotFound tells
// a missing object (container, image, network, volume, path) from other failures. Failures to
// reach the Engine carry no EngineError; their texts name the method, the path and the Engine's
// address, never a credential. Every name, ID and path given to a method is percent-encoded
// where it goes into the request; image references are checked against the reference grammar
// (reference.h) before any request is made.
//
// API versions: requests go to versioned paths ("/v1.41/containers/create"). The version is
// DOCKER_API_VERSION when set, otherwise negotiated by the first request's ping (the lower of
// the Engine's and this client's). Nothing is sent that the version in use does not know: an
// option that needs a later version is either left out where the Engine's default does the
// same, or refused with an error before sending.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/engine/engine_records.h"
#include "internal/rt/error.h"
#include "internal/rt/io.h"
#include "internal/rt/scope.h"

namespace brelmoth::engine {

// The newest API version this client speaks, and the oldest it accepts from negotiation.
inline constexpr std::string_view kClientAPIVersion = "1.44";
inline constexpr std::string_view kMinAPIVersion = "1.24";
// The Engine address used when neither DOCKER_HOST nor the section's host is set.
inline constexpr std::string_view kDefaultHost = "unix:///var/run/docker.sock";

// A failure status from the Engine. The rt::Error that carries it reads
// "<Message> (<Status>)"; Message is the Engine's "message" or, without one, the status's
// reason phrase.
struct EngineError {
  int Status = 0;
  std::string Message;
};

// True when `err` carries an EngineError with status 404.
bool IsNotFound(const rt::Error& err);

// Label filters of list operations: each entry "key" or "key=value"; an object is listed only
// when it matches all of them.
struct ListFilter {
  std::vector<std::string> Labels;
};

struct PingResult {
  std::string APIVersion;  // the Engine's newest API version ("Api-Version")
  std::string OSType;      // "linux" or "windows"
};

struct AttachOptions {
  bool Stdin = false;
  bool Stdout = false;
  bool Stderr = false;
  bool Stream = true;  // output from now on
  bool Logs = false;   // output written before the attach, replayed first
};

struct LogsOptions {
  bool Stdout = true;
  bool Stderr = true;
  bool Follow = false;      // keep the stream open for new output until the container stops
  bool Timestamps = false;  // each line begins with an RFC 3339 time and a blank
  std::string Since;        // Unix time in seconds (may have a fraction); empty for all
  std::string Tail;         // the last lines to give, as a decimal number; empty for all
};

struct StopOptions {
  // The signal the Engine sends first ("SIGTERM"); empty for the container's own stop signal.
  // API versions before 1.42 cannot take one: the Engine then sends the container's own stop
  // signal (ContainerConfig.StopSignal, else the image's STOPSIGNAL, else SIGTERM). SIGTERM is
  // accepted there on the caller's word that the container was created with that stop signal;
  // any other is refused before sending.
  std::string Signal;
  // Seconds the Engine waits after the signal before it kills; absent for its default (10 s).
  std::optional<int> Timeout;
};

struct RemoveOptions {
  bool Force = false;          // kill a running container first
  bool RemoveVolumes = false;  // remove its anonymous volumes too
};

struct ListContainersOptions {
  bool All = false;  // stopped containers too
  ListFilter Filter;
};

struct CopyToOptions {
  bool NoOverwriteDirNonDir = false;  // refuse to replace a directory by a non-directory or back
  bool CopyUIDGID = false;            // give the unpacked files to the container's user
};

// Writes a whole tar archive into the writer it is given and returns its own failure. The
// writer's Write fails once the Engine stopped taking the stream (it answered, failed, or the
// scope ended); the producer should then return.
using TarProducer = std::function<rt::Error(rt::Writer& out)>;

// A container's standard streams after an attach (or an exec start): a raw, bidirectional byte
// stream. Read gives what the container writes, in the Engine's multiplexed format when the
// container has no terminal (mux.h splits it); Write feeds its standard input.
//
// One thread may Read while another Writes or calls CloseWrite; Close may be called from any
// thread and wakes both. Destroying the stream closes it.
class AttachedStream : public rt::Reader {
 public:
  // Writes all of `bytes` to the container's standard input.
  virtual rt::Error Write(std::string_view bytes) = 0;
  // Ends the sending side only, so that the container reads end of input while its output
  // still arrives. Fails with ErrCloseWriteUnsupported where the connection cannot half-close.
  virtual rt::Error CloseWrite() = 0;
  // Ends both sides; later reads and writes fail.
  virtual void Close() = 0;
};

extern const rt::Error ErrCloseWriteUnsupported;  // "the connection cannot close its sending side"

class Engine {
 public:
  virtual ~Engine() = default;

  // The API version in use ("1.41"); before negotiation, the configured or client version.
  virtual std::string APIVersion() const = 0;

  // Asks the Engine whether it answers, and negotiates the API version (unless fixed by
  // DOCKER_API_VERSION) on the first success.
  virtual rt::Result<PingResult> Ping(const rt::Scope& scope) = 0;

  // --- images ---
  // The local image `ref` (a reference, an ID or a digest). With a platform, an image for
  // another platform counts as not found (IsNotFound).
  virtual rt::Result<ImageInspect> InspectImage(const rt::Scope& scope, std::string_view ref,
                                                const std::optional<Platform>& platform) = 0;
  // Pulls the one tag or digest `ref` names (a reference without either pulls "latest"), for
  // `platform` only when given, authenticating with `registry_auth` (the X-Registry-Auth value:
  // URL-safe Base64 of a JSON credentials record; empty pulls anonymously). Reads the Engine's
  // progress stream to its end; an error message inside the stream is the pull's failure.
  virtual rt::Error PullImage(const rt::Scope& scope, std::string_view ref,
                              const std::optional<Platform>& platform,
                              std::string_view registry_auth) = 0;

  // --- networks ---
  // Creates a network; returns its ID.
  virtual rt::Result<std::string> CreateNetwork(const rt::Scope& scope,
                                                const NetworkCreate& network) = 0;
  virtual rt::Result<std::vector<NetworkSummary>> ListNetworks(const rt::Scope& scope,
                                                               const ListFilter& filter) = 0;
  // Removes a network by ID or name.
  virtual rt::Error RemoveNetwork(const rt::Scope& scope, std::string_view id) = 0;

  // --- volumes ---
  virtual rt::Result<Volume> CreateVolume(const rt::Scope& scope, const VolumeCreate& volume) = 0;
  virtual rt::Result<std::vector<Volume>> ListVolumes(const rt::Scope& scope,
                                                      const ListFilter& filter) = 0;
  // Removes a volume by name with the Engine's force option when `force` is set (a volume a
  // container still uses is refused either way).
  virtual rt::Error RemoveVolume(const rt::Scope& scope, std::string_view name, bool force) = 0;

  // --- containers ---
  // Creates a container named `name` (empty: the Engine picks one) for `platform` when given.
  virtual rt::Result<ContainerCreateResponse> CreateContainer(
      const rt::Scope& scope, const ContainerConfig& config, const HostConfig& host,
      const NetworkingConfig& networking, const std::optional<Platform>& platform,
      std::string_view name) = 0;
  virtual rt::Error StartContainer(const rt::Scope& scope, std::string_view id) = 0;
  // Attaches to the container's streams; the connection is taken over after the Engine's
  // upgrade reply. Attach before StartContainer to miss no output.
  virtual rt::Result<std::unique_ptr<AttachedStream>> AttachContainer(
      const rt::Scope& scope, std::string_view id, const AttachOptions& options) = 0;
  // Blocks until the container is not running (at once when it is not) and returns its exit
  // code. An error message in the Engine's reply is a failure.
  virtual rt::Result<int64_t> WaitContainer(const rt::Scope& scope, std::string_view id) = 0;
  virtual rt::Result<ContainerInspect> InspectContainer(const rt::Scope& scope,
                                                        std::string_view id) = 0;
  // The container's output as a stream, in the multiplexed format (mux.h) for a container
  // without a terminal. With Follow it ends when the container stops (or the scope ends).
  virtual rt::Result<std::unique_ptr<rt::Reader>> ContainerLogs(const rt::Scope& scope,
                                                                std::string_view id,
                                                                const LogsOptions& options) = 0;
  // Stops a running container: the signal, then after the timeout a kill. Stopping a stopped
  // container succeeds.
  virtual rt::Error StopContainer(const rt::Scope& scope, std::string_view id,
                                  const StopOptions& options) = 0;
  // Sends `signal` ("SIGKILL"; empty for SIGKILL) to a running container.
  virtual rt::Error KillContainer(const rt::Scope& scope, std::string_view id,
                                  std::string_view signal) = 0;
  // Removes a container. When another removal of it is under way, waits (up to a minute, within
  // the scope) until the container is gone, which counts as success; the Engine's "already in
  // progress" answer is returned only when it is still there then.
  virtual rt::Error RemoveContainer(const rt::Scope& scope, std::string_view id,
                                    const RemoveOptions& options) = 0;
  virtual rt::Result<std::vector<ContainerSummary>> ListContainers(
      const rt::Scope& scope, const ListContainersOptions& options) = 0;

  // --- archives (also on created, never started containers) ---
  // Unpacks the tar archive that `produce` writes into the directory `path` of the container,
  // streaming: `produce` runs on a task of this call, which joins it before returning. The
  // Engine's failure wins over the producer's; either is returned.
  virtual rt::Error CopyToContainer(const rt::Scope& scope, std::string_view id,
                                    std::string_view path, const CopyToOptions& options,
                                    const TarProducer& produce) = 0;
  // The file or directory `path` of the container as a tar stream whose names begin with the
  // path's base name. A missing path is not found (IsNotFound).
  virtual rt::Result<std::unique_ptr<rt::Reader>> CopyFromContainer(const rt::Scope& scope,
                                                                    std::string_view id,
                                                                    std::string_view path) = 0;

  // --- commands in running containers (used by the test support's fake cluster) ---
  // Creates a command to run in the container; returns its ID.
  virtual rt::Result<std::string> CreateExec(const rt::Scope& scope, std::string_view container,
                                             const ExecConfig& config) = 0;
  // Starts it attached; the stream is as for AttachContainer.
  virtual rt::Result<std::unique_ptr<AttachedStream>> StartExec(const rt::Scope& scope,
                                                                std::string_view exec_id) = 0;
  virtual rt::Result<ExecInspect> InspectExec(const rt::Scope& scope, std::string_view exec_id) = 0;

  // Closes pooled connections that no request uses now.
  virtual void CloseIdleConnections() = 0;
};

// The X-Registry-Auth value of PullImage: URL-safe Base64 (padded) of the record's JSON.
std::string EncodeAuthConfig(const AuthConfig& auth);

// The two keys of a [runners.docker] section that decide the connection.
struct ClientSettings {
  std::string Host;         // an Engine address in place of the environment's; empty for none
  std::string TLSCertPath;  // folder of ca.pem, cert.pem and key.pem; empty for none
};

// Looks up a variable of the process environment; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
std::optional<std::string> ProcessEnv(std::string_view name);

// Makes the real client. Settings apply in this order, a later one replacing an earlier one:
// DOCKER_HOST (default kDefaultHost), DOCKER_API_VERSION (fixes the version, no negotiation),
// DOCKER_CERT_PATH and DOCKER_TLS_VERIFY (TLS with that folder's ca.pem, cert.pem and key.pem;
// DOCKER_TLS_VERIFY alone uses ~/.docker); then the section's Host; then its TLSCertPath (TLS
// with ca.pem as the only trusted root, TLS 1.2 or later, cert.pem and key.pem as the client
// identity). Addresses: "unix:///path", "tcp://host:port" (https with TLS, else http),
// "http://" and "https://". TLS always verifies the Engine's certificate against ca.pem.
// Contacts nothing; fails on an address, version or certificate file it cannot use.
rt::Result<std::unique_ptr<Engine>> NewClient(const ClientSettings& section,
                                              const EnvLookup& env = ProcessEnv);

}  // namespace brelmoth::engine
