// The coordinator client: one per configured runner, shared by the runner's request workers,
// its token renewal and all its jobs, from any number of threads.
//
// Every call takes the caller's cancellation scope and ends promptly when it ends (the caller's
// cancellation comes back as rt::ErrCanceled, as it is). JSON calls have the request time
// limit (60 s by default), the job request the long-poll limit (120 s), uploads and downloads
// none of their own. A call never retries by itself: callers combine Retryable (errors.h)
// with the back-off. Failure texts name the method and the endpoint label (an API path, or a
// payload URL's path) and never hold a URL's host or query, or a token.
//
// Requests carry X-Vorlank-Runner-Protocol 1, the client's User-Agent, a fresh X-Request-Id
// ("rnr-" and 24 hex digits), Accept application/json and the runner token (Authorization
// Bearer) or a job token (Job-Token). A header value holding CR, LF or NUL is refused before
// anything is sent. Redirects are never followed by the transport; a loopback server is never
// reached through a proxy from the environment.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/api/errors.h"
#include "internal/api/messages.h"
#include "internal/api/payload.h"
#include "internal/rt/duration.h"
#include "internal/rt/error.h"
#include "internal/rt/scope.h"
#include "internal/util/url.h"

namespace brelmoth::api {

struct ClientOptions {
  std::string URL;      // the server URL as configured
  std::string Token;    // the runner authentication token
  std::string CAFile;   // PEM file of extra trusted authorities (added to the system roots)
  std::string Version;  // the runner's version; empty means "dev"
  rt::Duration RequestTimeout{};   // zero or negative: 60 s
  rt::Duration LongPollTimeout{};  // zero or negative: 120 s
};

// Receives a download's bytes in order; an error stops the download.
using WriteFunc = std::function<rt::Error(std::string_view bytes)>;

// The answer to a job request: a job, or none and the marker to send back next time.
struct JobResponse {
  std::optional<JobPayload> Job;
  std::string LastUpdate;  // X-Vorlank-Last-Update of an empty answer
};

// A file to upload: the first `Size` bytes of `Fd` (borrowed; read at offsets from 0, so a
// repeated attempt sends the same bytes), with its SHA-256 in lower-case hex.
struct UploadFile {
  int Fd = -1;
  int64_t Size = 0;
  std::string Sha256;
};

struct ArtifactUpload {
  UploadFile File;
  std::string ArtifactType;
  std::string ArtifactFormat;
  std::string Filename;
  std::string ExpireIn;  // empty: not sent
};

struct ReleaseResult {
  ReleaseResponse Response;
  int StatusCode = 0;  // 0 when no reply came
};

class Client {
 public:
  // Validates the server URL (its error comes back unchanged), reads the CA file ("read CA
  // file: %w"; "CA file %s contains no certificates") and sets up the transport.
  static rt::Result<std::unique_ptr<Client>> New(const ClientOptions& options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The runner token; replaced by the token renewal. Requests already sent keep the old one.
  void SetToken(std::string token);
  std::string Token() const;

  const util::Url& BaseURL() const;
  const std::string& UserAgent() const;

  // The URL a job-payload URL stands for, held to the server's origin: a path beginning with
  // "/" is resolved against the server URL; an absolute URL must have the server's origin and
  // no credentials. Errors: "invalid URL in job payload: %w", "invalid relative URL in job
  // payload", "refusing URL with credentials", "refusing URL with origin %s://%s: not the
  // server origin".
  rt::Result<util::Url> Resolve(std::string_view payload_url) const;

  // POST /verify (200).
  rt::Result<VerifyResponse> Verify(const rt::Scope& scope, const VerifyRequest& request);
  // POST /reset_token (201), no body.
  rt::Result<ResetTokenResponse> ResetToken(const rt::Scope& scope);
  // DELETE /managers (204).
  rt::Error UnregisterManager(const rt::Scope& scope, std::string_view system_id);
  // POST /jobs/request (201 with a job, 204 without), under the long-poll time limit.
  rt::Result<JobResponse> RequestJob(const rt::Scope& scope, const JobRequest& request);
  // PUT /jobs/{id} (200, 202). The result is filled from any reply, an error reply included.
  std::pair<UpdateResult, rt::Error> UpdateJob(const rt::Scope& scope, int64_t job_id,
                                               std::string_view job_token,
                                               const JobUpdateRequest& update);
  // PATCH /jobs/{id}/trace (202). With a chunk: its bytes and "Content-Range: first-last"
  // (offsets in the job log); without one, an empty request that keeps the lease. An empty
  // chunk is refused with "empty trace chunk" and nothing is sent. The chunk is taken by value
  // so that a caller's chunk of up to 16 MiB becomes the request body without a copy.
  std::pair<TraceResult, rt::Error> PatchTrace(const rt::Scope& scope, int64_t job_id,
                                               std::string_view job_token, int64_t offset,
                                               std::optional<std::string> chunk);
  // POST /jobs/{id}/artifacts/authorize (200); returns max_size_bytes.
  rt::Result<int64_t> AuthorizeArtifact(const rt::Scope& scope, int64_t job_id,
                                        std::string_view job_token,
                                        const ArtifactsAuthorizeRequest& request);
  // PUT /jobs/{id}/artifacts?<sorted form query> (200, 201), streamed from the file.
  rt::Result<ArtifactUploadResponse> UploadArtifact(const rt::Scope& scope, int64_t job_id,
                                                    std::string_view job_token,
                                                    const ArtifactUpload& upload);
  // PUT to the payload's upload URL (held to the server's origin; 200, 201).
  rt::Result<CacheUploadResponse> UploadCache(const rt::Scope& scope, std::string_view upload_url,
                                              std::string_view job_token, const UploadFile& file);
  // GET a payload URL (held to the server's origin) into `dest`, with at most `max_bytes`
  // (0 or less: no cap) and at most one redirect, followed without any token. The result
  // counts and digests what was written, also when an error comes with it.
  std::pair<DownloadResult, rt::Error> Download(const rt::Scope& scope, std::string_view url,
                                                std::string_view job_token, const WriteFunc& dest,
                                                int64_t max_bytes);
  // POST /jobs/{id}/release (200, 201).
  std::pair<ReleaseResult, rt::Error> CreateRelease(const rt::Scope& scope, int64_t job_id,
                                                    std::string_view job_token,
                                                    const Release& release);

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brelmoth::api
