// The job as the coordinator hands it out, and its validation.
//
// Plain records: a missing or null JSON key leaves a field empty, zero or absent (std::nullopt).
// Each names its keys in Fields(), as in messages.h.
// The job runner holds the payload for the job's life and only reads it. Only the job ID,
// project path and pipeline ID may reach a log or a message (FormatForLog); the job token,
// variables and credentials never do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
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

  static constexpr auto Fields() {
    return std::tuple{Member{"name", &JobInfo::Name},
                      Member{"stage", &JobInfo::Stage},
                      Member{"project_id", &JobInfo::ProjectID},
                      Member{"project_path", &JobInfo::ProjectPath},
                      Member{"pipeline_id", &JobInfo::PipelineID},
                      Member{"pipeline_iid", &JobInfo::PipelineIID},
                      Member{"protected", &JobInfo::Protected}};
  }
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

  static constexpr auto Fields() {
    return std::tuple{Member{"repo_url", &GitInfo::RepoURL},
                      Member{"ref", &GitInfo::Ref},
                      Member{"ref_type", &GitInfo::RefType},
                      Member{"sha", &GitInfo::Sha},
                      Member{"before_sha", &GitInfo::BeforeSha},
                      Member{"refspecs", &GitInfo::Refspecs},
                      Member{"depth", &GitInfo::Depth},
                      Member{"strategy", &GitInfo::Strategy},
                      Member{"submodule_strategy", &GitInfo::SubmoduleStrategy},
                      Member{"clean_flags", &GitInfo::CleanFlags},
                      Member{"lfs", &GitInfo::LFS}};
  }
};

struct RunnerInfo {
  int64_t TimeoutSeconds = 0;
  int64_t RunnerID = 0;

  // The job timeout (saturating, so a huge count cannot overflow).
  rt::Duration Timeout() const { return rt::SecondsToDuration(TimeoutSeconds); }

  static constexpr auto Fields() {
    return std::tuple{Member{"timeout_seconds", &RunnerInfo::TimeoutSeconds},
                      Member{"runner_id", &RunnerInfo::RunnerID}};
  }
};

// A payload variable (the job-variable record is built from it elsewhere).
struct Variable {
  std::string Key;
  std::string Value;
  bool Public = false;
  bool Masked = false;
  bool File = false;
  bool Raw = false;

  static constexpr auto Fields() {
    return std::tuple{Member{"key", &Variable::Key},       Member{"value", &Variable::Value},
                      Member{"public", &Variable::Public}, Member{"masked", &Variable::Masked},
                      Member{"file", &Variable::File},     Member{"raw", &Variable::Raw}};
  }
};

struct Step {
  std::string Name;  // "script", "after_script" or "release"
  std::vector<std::string> Script;
  int64_t TimeoutSeconds = 0;
  std::string When;  // "always", "on_success" or "on_failure"
  bool AllowFailure = false;

  rt::Duration Timeout() const { return rt::SecondsToDuration(TimeoutSeconds); }

  static constexpr auto Fields() {
    return std::tuple{Member{"name", &Step::Name}, Member{"script", &Step::Script},
                      Member{"timeout_seconds", &Step::TimeoutSeconds}, Member{"when", &Step::When},
                      Member{"allow_failure", &Step::AllowFailure}};
  }
};

struct KeyValue {
  std::string Key;
  std::string Value;

  static constexpr auto Fields() {
    return std::tuple{Member{"key", &KeyValue::Key}, Member{"value", &KeyValue::Value}};
  }
};

struct DockerOptions {
  std::optional<std::string> Platform;
  std::optional<std::string> User;

  static constexpr auto Fields() {
    return std::tuple{Member{"platform", &DockerOptions::Platform},
                      Member{"user", &DockerOptions::User}};
  }
};

struct Image {
  std::string Name;
  std::optional<std::string> Alias;
  std::vector<std::string> Entrypoint;
  std::vector<std::string> Command;
  std::vector<KeyValue> Variables;
  std::vector<std::string> PullPolicy;
  std::optional<DockerOptions> Docker;

  static constexpr auto Fields() {
    return std::tuple{Member{"name", &Image::Name},
                      Member{"alias", &Image::Alias},
                      Member{"entrypoint", &Image::Entrypoint},
                      Member{"command", &Image::Command},
                      Member{"variables", &Image::Variables},
                      Member{"pull_policy", &Image::PullPolicy},
                      Member{"docker", &Image::Docker}};
  }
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

  static constexpr auto Fields() {
    return std::tuple{Member{"name", &Artifact::Name},
                      Member{"untracked", &Artifact::Untracked},
                      Member{"paths", &Artifact::Paths},
                      Member{"exclude", &Artifact::Exclude},
                      Member{"when", &Artifact::When},
                      Member{"artifact_type", &Artifact::ArtifactType},
                      Member{"artifact_format", &Artifact::ArtifactFormat},
                      Member{"expire_in", &Artifact::ExpireIn},
                      Member{"access", &Artifact::Access}};
  }
};

struct CacheDownload {
  std::string Key;
  std::string URL;

  static constexpr auto Fields() {
    return std::tuple{Member{"key", &CacheDownload::Key}, Member{"url", &CacheDownload::URL}};
  }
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

  static constexpr auto Fields() {
    return std::tuple{Member{"key", &Cache::Key},
                      Member{"downloads", &Cache::Downloads},
                      Member{"upload_url", &Cache::UploadURL},
                      Member{"policy", &Cache::Policy},
                      Member{"paths", &Cache::Paths},
                      Member{"untracked", &Cache::Untracked},
                      Member{"when", &Cache::When},
                      Member{"max_size_bytes", &Cache::MaxSizeBytes}};
  }
};

struct ArtifactsFile {
  std::string Filename;
  int64_t Size = 0;
  std::string Sha256;

  static constexpr auto Fields() {
    return std::tuple{Member{"filename", &ArtifactsFile::Filename},
                      Member{"size", &ArtifactsFile::Size},
                      Member{"sha256", &ArtifactsFile::Sha256}};
  }
};

struct Dependency {
  int64_t ID = 0;
  std::string Name;
  api::ArtifactsFile ArtifactsFile;
  std::string DownloadURL;

  static constexpr auto Fields() {
    return std::tuple{Member{"id", &Dependency::ID}, Member{"name", &Dependency::Name},
                      Member{"artifacts_file", &Dependency::ArtifactsFile},
                      Member{"download_url", &Dependency::DownloadURL}};
  }
};

struct Credential {
  std::string Type;
  std::string URL;
  std::string Username;
  std::string Password;

  static constexpr auto Fields() {
    return std::tuple{Member{"type", &Credential::Type}, Member{"url", &Credential::URL},
                      Member{"username", &Credential::Username},
                      Member{"password", &Credential::Password}};
  }
};

struct Lease {
  Time AcknowledgeBy{};  // the zero time (epoch) when missing
  int64_t HeartbeatIntervalSeconds = 0;
  int64_t LeaseTimeoutSeconds = 0;

  rt::Duration HeartbeatInterval() const { return rt::SecondsToDuration(HeartbeatIntervalSeconds); }
  rt::Duration LeaseTimeout() const { return rt::SecondsToDuration(LeaseTimeoutSeconds); }

  static constexpr auto Fields() {
    return std::tuple{Member{"acknowledge_by", &Lease::AcknowledgeBy},
                      Member{"heartbeat_interval_seconds", &Lease::HeartbeatIntervalSeconds},
                      Member{"lease_timeout_seconds", &Lease::LeaseTimeoutSeconds}};
  }
};

struct TraceSettings {
  int64_t MaxBytes = 0;       // the job log's size limit
  int64_t MaxChunkBytes = 0;  // the largest log chunk
  int64_t UpdateIntervalSeconds = 0;

  rt::Duration UpdateInterval() const { return rt::SecondsToDuration(UpdateIntervalSeconds); }

  static constexpr auto Fields() {
    return std::tuple{Member{"max_bytes", &TraceSettings::MaxBytes},
                      Member{"max_chunk_bytes", &TraceSettings::MaxChunkBytes},
                      Member{"update_interval_seconds", &TraceSettings::UpdateIntervalSeconds}};
  }
};

struct PayloadFeatures {
  std::vector<std::string> FailureReasons;  // the failure reasons the coordinator accepts

  static constexpr auto Fields() {
    return std::tuple{Member{"failure_reasons", &PayloadFeatures::FailureReasons}};
  }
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

  static constexpr auto Fields() {
    return std::tuple{Member{"id", &JobPayload::ID},
                      Member{"token", &JobPayload::Token},
                      Member{"job_info", &JobPayload::JobInfo},
                      Member{"git_info", &JobPayload::GitInfo},
                      Member{"runner_info", &JobPayload::RunnerInfo},
                      Member{"variables", &JobPayload::Variables},
                      Member{"steps", &JobPayload::Steps},
                      Member{"image", &JobPayload::Image},
                      Member{"services", &JobPayload::Services},
                      Member{"artifacts", &JobPayload::Artifacts},
                      Member{"cache", &JobPayload::Cache},
                      Member{"dependencies", &JobPayload::Dependencies},
                      Member{"credentials", &JobPayload::Credentials},
                      Member{"release", &JobPayload::Release},
                      Member{"lease", &JobPayload::Lease},
                      Member{"trace", &JobPayload::Trace},
                      Member{"features", &JobPayload::Features}};
  }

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
