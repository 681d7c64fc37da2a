// The records of the coordinator's runner API calls.
//
// Plain values; absent optional values are std::nullopt. Each record names its JSON keys once,
// in wire order, in Fields() (internal/jsonrec): the codec reads and writes by that table alone.
// Reading treats null as a missing key; writing sends every key, an unset optional as null,
// except where a row says Empty::kOmit (the key is then left out while the member holds
// nothing). Times are sent and read as RFC 3339 texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/jsonrec/record.h"
#include "internal/rt/duration.h"
#include "internal/rt/rfc3339.h"

namespace brelmoth::api {

using jsonrec::Empty;
using jsonrec::Member;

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

  static constexpr auto Fields() {
    return std::tuple{Member{"variables", &Features::Variables},
                      Member{"image", &Features::Image},
                      Member{"services", &Features::Services},
                      Member{"artifacts", &Features::Artifacts},
                      Member{"artifacts_exclude", &Features::ArtifactsExclude},
                      Member{"cache", &Features::Cache},
                      Member{"fallback_cache_keys", &Features::FallbackCacheKeys},
                      Member{"multi_build_steps", &Features::MultiBuildSteps},
                      Member{"return_exit_code", &Features::ReturnExitCode},
                      Member{"trace_checksum", &Features::TraceChecksum},
                      Member{"trace_size", &Features::TraceSize},
                      Member{"cancelable", &Features::Cancelable},
                      Member{"cancel_gracefully", &Features::CancelGracefully},
                      Member{"service_variables", &Features::ServiceVariables},
                      Member{"image_pull_policy", &Features::ImagePullPolicy},
                      Member{"docker_platform", &Features::DockerPlatform},
                      Member{"release_step", &Features::ReleaseStep},
                      Member{"masking", &Features::Masking}};
  }

  bool operator==(const Features&) const = default;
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

  static constexpr auto Fields() {
    return std::tuple{Member{"name", &Info::Name},
                      Member{"version", &Info::Version},
                      Member{"revision", &Info::Revision},
                      Member{"platform", &Info::Platform},
                      Member{"architecture", &Info::Architecture},
                      Member{"executor", &Info::Executor},
                      Member{"shell", &Info::Shell},
                      Member{"features", &Info::Features}};
  }

  bool operator==(const Info&) const = default;
};

struct VerifyRequest {
  std::string SystemID;
  api::Info Info;

  static constexpr auto Fields() {
    return std::tuple{Member{"system_id", &VerifyRequest::SystemID},
                      Member{"info", &VerifyRequest::Info}};
  }
};

struct VerifyResponse {
  int64_t ID = 0;
  std::string RunnerType;
  std::optional<ZonedTime> TokenExpiresAt;
  bool Paused = false;

  static constexpr auto Fields() {
    return std::tuple{Member{"id", &VerifyResponse::ID},
                      Member{"runner_type", &VerifyResponse::RunnerType},
                      Member{"token_expires_at", &VerifyResponse::TokenExpiresAt},
                      Member{"paused", &VerifyResponse::Paused}};
  }
};

// Holds a new runner token: its log form (FormatForLog) shows only the two times.
struct ResetTokenResponse {
  std::string Token;
  std::optional<ZonedTime> TokenExpiresAt;
  ZonedTime PreviousTokenExpiresAt{};

  static constexpr auto Fields() {
    return std::tuple{
        Member{"token", &ResetTokenResponse::Token},
        Member{"token_expires_at", &ResetTokenResponse::TokenExpiresAt},
        Member{"previous_token_expires_at", &ResetTokenResponse::PreviousTokenExpiresAt}};
  }
};

struct UnregisterManagerRequest {
  std::string SystemID;

  static constexpr auto Fields() {
    return std::tuple{Member{"system_id", &UnregisterManagerRequest::SystemID}};
  }
};

struct JobRequest {
  std::string SystemID;
  api::Info Info;
  std::string LastUpdate;
  std::string RequestKey;

  static constexpr auto Fields() {
    return std::tuple{Member{"system_id", &JobRequest::SystemID}, Member{"info", &JobRequest::Info},
                      Member{"last_update", &JobRequest::LastUpdate, Empty::kOmit},
                      Member{"request_key", &JobRequest::RequestKey, Empty::kOmit}};
  }
};

struct OutputChecksum {
  std::string Checksum;  // "crc32:" and 8 lower-case hexadecimal digits
  int64_t Bytesize = 0;

  static constexpr auto Fields() {
    return std::tuple{Member{"checksum", &OutputChecksum::Checksum},
                      Member{"bytesize", &OutputChecksum::Bytesize}};
  }
};

struct JobUpdateRequest {
  std::string State;  // "running", "success", "failed" or "canceled"
  std::string FailureReason;
  std::optional<int> ExitCode;
  std::optional<OutputChecksum> Output;

  static constexpr auto Fields() {
    return std::tuple{Member{"state", &JobUpdateRequest::State},
                      Member{"failure_reason", &JobUpdateRequest::FailureReason, Empty::kOmit},
                      Member{"exit_code", &JobUpdateRequest::ExitCode, Empty::kOmit},
                      Member{"output", &JobUpdateRequest::Output, Empty::kOmit}};
  }
};

struct JobUpdateResponse {
  int64_t ID = 0;
  std::string Status;

  static constexpr auto Fields() {
    return std::tuple{Member{"id", &JobUpdateResponse::ID},
                      Member{"status", &JobUpdateResponse::Status}};
  }
};

struct ArtifactsAuthorizeRequest {
  std::string ArtifactType;
  std::string ArtifactFormat;
  int64_t Filesize = 0;

  static constexpr auto Fields() {
    return std::tuple{Member{"artifact_type", &ArtifactsAuthorizeRequest::ArtifactType},
                      Member{"artifact_format", &ArtifactsAuthorizeRequest::ArtifactFormat},
                      Member{"filesize", &ArtifactsAuthorizeRequest::Filesize}};
  }
};

struct ArtifactsAuthorizeResponse {
  int64_t MaxSizeBytes = 0;

  static constexpr auto Fields() {
    return std::tuple{Member{"max_size_bytes", &ArtifactsAuthorizeResponse::MaxSizeBytes}};
  }
};

struct ArtifactUploadResponse {
  std::string ID;
  std::string FileType;
  int64_t Size = 0;
  std::string Sha256;
  std::optional<std::string> ExpireAt;

  static constexpr auto Fields() {
    return std::tuple{Member{"id", &ArtifactUploadResponse::ID},
                      Member{"file_type", &ArtifactUploadResponse::FileType},
                      Member{"size", &ArtifactUploadResponse::Size},
                      Member{"sha256", &ArtifactUploadResponse::Sha256},
                      Member{"expire_at", &ArtifactUploadResponse::ExpireAt}};
  }
};

struct CacheUploadResponse {
  std::string Key;
  int64_t Size = 0;
  std::string Sha256;

  static constexpr auto Fields() {
    return std::tuple{Member{"key", &CacheUploadResponse::Key},
                      Member{"size", &CacheUploadResponse::Size},
                      Member{"sha256", &CacheUploadResponse::Sha256}};
  }
};

struct ReleaseLink {
  std::string Name;
  std::string URL;
  std::optional<std::string> Filepath;
  std::string LinkType;

  static constexpr auto Fields() {
    return std::tuple{Member{"name", &ReleaseLink::Name}, Member{"url", &ReleaseLink::URL},
                      Member{"filepath", &ReleaseLink::Filepath},
                      Member{"link_type", &ReleaseLink::LinkType}};
  }
};

struct ReleaseAssets {
  std::vector<ReleaseLink> Links;

  static constexpr auto Fields() { return std::tuple{Member{"links", &ReleaseAssets::Links}}; }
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

  static constexpr auto Fields() {
    return std::tuple{
        Member{"tag_name", &Release::TagName},        Member{"name", &Release::Name},
        Member{"description", &Release::Description}, Member{"ref", &Release::Ref},
        Member{"released_at", &Release::ReleasedAt},  Member{"tag_message", &Release::TagMessage},
        Member{"milestones", &Release::Milestones},   Member{"assets", &Release::Assets}};
  }
};

struct ReleaseResponse {
  std::string TagName;
  std::optional<std::string> Name;
  std::string ReleasedAt;
  bool Created = false;

  static constexpr auto Fields() {
    return std::tuple{Member{"tag_name", &ReleaseResponse::TagName},
                      Member{"name", &ReleaseResponse::Name},
                      Member{"released_at", &ReleaseResponse::ReleasedAt},
                      Member{"created", &ReleaseResponse::Created}};
  }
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
