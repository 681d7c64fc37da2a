// The job as the coordinator hands it out, and its validation.
//
// Plain records: a missing JSON key leaves a field empty, zero or absent (std::nullopt).
// The job runner holds the payload for the job's life and only reads it. Only the job ID,
// project path and pipeline ID may reach a log or a message (FormatForLog); the job token,
// variables and credentials never do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/messages.h"
#include "internal/log/log.h"
#include "internal/rt/duration.h"
#include "internal/rt/error.h"

namespace brelmoth::api {

struct JobInfo {
  std::string Name;
  std::string Stage;
  std::string ProjectID;
  std::string ProjectPath;
  int64_t PipelineID = 0;
  int64_t PipelineIID = 0;
  bool Protected = false;
};

struct GitInfo {
  std::string RepoURL;
  std::string Ref;
  std::string RefType;
  std::string Sha;
  std::string BeforeSha;
  std::vector<std::string> Refspecs;
  int64_t Depth = 0;
  std::string Strategy;           // "none", "empty", "clone" or "fetch"
  std::string SubmoduleStrategy;  // "none", "normal" or "recursive"
  std::string CleanFlags;
  bool LFS = false;
};

struct RunnerInfo {
  int64_t TimeoutSeconds = 0;
  int64_t RunnerID = 0;

  // The job timeout (saturating, so a huge count cannot overflow).
  rt::Duration Timeout() const { return rt::SecondsToDuration(TimeoutSeconds); }
};

// A payload variable (the job-variable record is built from it elsewhere).
struct Variable {
  std::string Key;
  std::string Value;
  bool Public = false;
  bool Masked = false;
  bool File = false;
  bool Raw = false;
};

struct Step {
  std::string Name;  // "script", "after_script" or "release"
  std::vector<std::string> Script;
  int64_t TimeoutSeconds = 0;
  std::string When;  // "always", "on_success" or "on_failure"
  bool AllowFailure = false;

  rt::Duration Timeout() const { return rt::SecondsToDuration(TimeoutSeconds); }
};

struct KeyValue {
  std::string Key;
  std::string Value;
};

struct DockerOptions {
  std::optional<std::string> Platform;
  std::optional<std::string> User;
};

struct Image {
  std::string Name;
  std::optional<std::string> Alias;
  std::vector<std::string> Entrypoint;
  std::vector<std::string> Command;
  std::vector<KeyValue> Variables;
  std::vector<std::string> PullPolicy;
  std::optional<DockerOptions> Docker;
};

struct Artifact {
  std::string Name;
  bool Untracked = false;
  std::vector<std::string> Paths;
  std::vector<std::string> Exclude;
  std::string When;
  std::string ArtifactType;
  std::string ArtifactFormat;  // "raw", "zip" or "gzip"
  std::optional<std::string> ExpireIn;
  std::string Access;
};

struct CacheDownload {
  std::string Key;
  std::string URL;
};

struct Cache {
  std::string Key;
  std::vector<CacheDownload> Downloads;  // tried in order
  std::optional<std::string> UploadURL;
  std::string Policy;
  std::vector<std::string> Paths;
  bool Untracked = false;
  std::string When;
  int64_t MaxSizeBytes = 0;
};

struct ArtifactsFile {
  std::string Filename;
  int64_t Size = 0;
  std::string Sha256;
};

struct Dependency {
  int64_t ID = 0;
  std::string Name;
  api::ArtifactsFile ArtifactsFile;
  std::string DownloadURL;
};

struct Credential {
  std::string Type;
  std::string URL;
  std::string Username;
  std::string Password;
};

struct Lease {
  Time AcknowledgeBy{};  // the zero time (epoch) when missing
  int64_t HeartbeatIntervalSeconds = 0;
  int64_t LeaseTimeoutSeconds = 0;

  rt::Duration HeartbeatInterval() const { return rt::SecondsToDuration(HeartbeatIntervalSeconds); }
  rt::Duration LeaseTimeout() const { return rt::SecondsToDuration(LeaseTimeoutSeconds); }
};

struct TraceSettings {
  int64_t MaxBytes = 0;       // the job log's size limit
  int64_t MaxChunkBytes = 0;  // the largest log chunk
  int64_t UpdateIntervalSeconds = 0;

  rt::Duration UpdateInterval() const { return rt::SecondsToDuration(UpdateIntervalSeconds); }
};

struct PayloadFeatures {
  std::vector<std::string> FailureReasons;  // the failure reasons the coordinator accepts
};

struct JobPayload {
  int64_t ID = 0;
  std::string Token;  // the job token
  api::JobInfo JobInfo;
  api::GitInfo GitInfo;
  api::RunnerInfo RunnerInfo;
  std::vector<Variable> Variables;
  std::vector<api::Step> Steps;
  std::optional<api::Image> Image;
  std::vector<api::Image> Services;
  std::vector<Artifact> Artifacts;
  std::vector<api::Cache> Cache;
  std::vector<Dependency> Dependencies;
  std::vector<api::Credential> Credentials;
  std::optional<api::Release> Release;
  api::Lease Lease;
  TraceSettings Trace;
  PayloadFeatures Features;

  // Nothing when every rule holds, else "invalid job payload: " and every problem found,
  // joined by "; ".
  rt::Error Validate() const;
  // The first step with exactly this name, or nullptr.
  const api::Step* Step(std::string_view name) const;
  // The first credential of exactly this type, or nullptr.
  const api::Credential* Credential(std::string_view type) const;
  // True when the coordinator named no accepted failure reasons or names this one.
  bool AcceptsFailureReason(std::string_view reason) const;
};

// "job %d (%s)" with the job ID and project path; "<nil>" for no payload.
std::string FormatForLog(const JobPayload* payload);
// The structured log form: exactly job_id, project_path and pipeline_id.
std::vector<log::Attr> LogAttrs(const JobPayload& payload);

// Decodes a payload from JSON (unknown keys and null values tolerated). The error is the
// decoder's: "unexpected end of JSON input", a syntax error with its byte offset, or a field
// of the wrong type ("job_info.pipeline_id: expected an integer").
rt::Result<JobPayload> ParseJobPayload(std::string_view json);

}  // namespace brelmoth::api

template <>
struct fmt::formatter<brelmoth::api::JobPayload> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const brelmoth::api::JobPayload& p, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(brelmoth::api::FormatForLog(&p), ctx);
  }
};
