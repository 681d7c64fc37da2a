// The records of the coordinator's runner API calls (sent as JSON, keys in field order).
//
// Plain values; absent optional values are std::nullopt. Times are sent and read as RFC 3339
// texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/rt/duration.h"
#include "internal/rt/rfc3339.h"

namespace brelmoth::api {

using Time = std::chrono::system_clock::time_point;
// A time the coordinator sent, with the zone offset it was written in, for showing it as sent.
using ZonedTime = rt::ZonedTime;

// Capability flags of the runner description, in the order they are sent.
struct Features {
  bool Variables = false;
  bool Image = false;
  bool Services = false;
  bool Artifacts = false;
  bool ArtifactsExclude = false;
  bool Cache = false;
  bool FallbackCacheKeys = false;
  bool MultiBuildSteps = false;
  bool ReturnExitCode = false;
  bool TraceChecksum = false;
  bool TraceSize = false;
  bool Cancelable = false;
  bool CancelGracefully = false;
  bool ServiceVariables = false;
  bool ImagePullPolicy = false;
  bool DockerPlatform = false;
  bool ReleaseStep = false;
  bool Masking = false;
};

// The runner description sent with every verify and job request.
struct Info {
  std::string Name;
  std::string Version;
  std::string Revision;
  std::string Platform;
  std::string Architecture;
  std::string Executor;
  std::string Shell;
  api::Features Features;
};

struct VerifyRequest {
  std::string SystemID;
  api::Info Info;
};

struct VerifyResponse {
  int64_t ID = 0;
  std::string RunnerType;
  std::optional<ZonedTime> TokenExpiresAt;
  bool Paused = false;
};

// Holds a new runner token: its log form (FormatForLog) shows only the two times.
struct ResetTokenResponse {
  std::string Token;
  std::optional<ZonedTime> TokenExpiresAt;
  ZonedTime PreviousTokenExpiresAt{};
};

struct UnregisterManagerRequest {
  std::string SystemID;
};

struct JobRequest {
  std::string SystemID;
  api::Info Info;
  std::string LastUpdate;  // omitted when empty
  std::string RequestKey;  // omitted when empty
};

struct OutputChecksum {
  std::string Checksum;  // "crc32:" and 8 lower-case hexadecimal digits
  int64_t Bytesize = 0;
};

struct JobUpdateRequest {
  std::string State;                     // "running", "success", "failed" or "canceled"
  std::string FailureReason;             // omitted when empty
  std::optional<int> ExitCode;           // omitted when absent
  std::optional<OutputChecksum> Output;  // omitted when absent
};

struct JobUpdateResponse {
  int64_t ID = 0;
  std::string Status;
};

struct ArtifactsAuthorizeRequest {
  std::string ArtifactType;
  std::string ArtifactFormat;
  int64_t Filesize = 0;
};

struct ArtifactsAuthorizeResponse {
  int64_t MaxSizeBytes = 0;
};

struct ArtifactUploadResponse {
  std::string ID;
  std::string FileType;
  int64_t Size = 0;
  std::string Sha256;
  std::optional<std::string> ExpireAt;
};

struct CacheUploadResponse {
  std::string Key;
  int64_t Size = 0;
  std::string Sha256;
};

struct ReleaseLink {
  std::string Name;
  std::string URL;
  std::optional<std::string> Filepath;
  std::string LinkType;
};

struct ReleaseAssets {
  std::vector<ReleaseLink> Links;
};

// The release call's body; the job payload carries the same record.
struct Release {
  std::string TagName;
  std::optional<std::string> Name;
  std::optional<std::string> Description;
  std::optional<std::string> Ref;
  std::optional<std::string> ReleasedAt;
  std::optional<std::string> TagMessage;
  std::vector<std::string> Milestones;
  ReleaseAssets Assets;
};

struct ReleaseResponse {
  std::string TagName;
  std::optional<std::string> Name;
  std::string ReleasedAt;
  bool Created = false;
};

// What a job update learned from the reply, also from an error reply.
struct UpdateResult {
  int StatusCode = 0;             // 0 when no reply came
  std::string Status;             // the body's "status" of an accepted reply
  std::string JobStatus;          // the Job-Status header
  rt::Duration UpdateInterval{};  // X-Vorlank-Trace-Update-Interval, 0 when absent or invalid
};

// What a log request learned from the reply, also from an error reply.
struct TraceResult {
  int StatusCode = 0;
  int64_t Range = 0;  // the log bytes the coordinator holds (from "Range: 0-N")
  bool HasRange = false;
  std::string JobStatus;
  rt::Duration UpdateInterval{};
};

// A download's outcome: bytes written, their SHA-256 and the digest the server announced.
struct DownloadResult {
  int64_t Bytes = 0;
  std::string Sha256;        // 64 lower-case hexadecimal digits
  std::string ServerSha256;  // X-Vorlank-Object-SHA256 in lower case; empty when absent
};

// The log form of a ResetTokenResponse: "token_expires_at=<time or null>
// previous_token_expires_at=<time>" with RFC 3339 times; the token never appears.
std::string FormatForLog(const ResetTokenResponse& response);

}  // namespace brelmoth::api
