/*
 * Turns job JSON into a JobPayload and checks the result against the rules a job must meet. The
 * two are separate steps: ParseJobPayload reports JSON and type errors only, so a caller must
 * still run Validate before relying on a field's range or form. Validate walks the record once and
 * gathers problems instead of stopping at the first. The lookups and log forms read the same
 * record and change nothing.
 */
#include "internal/api/payload.h"

#include <algorithm>

#include "internal/api/identifiers.h"
#include "internal/api/json_codec.h"
#include "internal/api/server_url.h"
#include "internal/rt/quote.h"
#include "internal/util/strings.h"
#include "internal/util/url.h"

namespace brelmoth::api {
namespace {

// Inclusive bound of 16,777,216 bytes: a chunk limit of exactly that passes Validate, 16,777,217
// does not.
constexpr int64_t kMaxTraceChunkBytes = 16 * 1024 * 1024;

// Compares exactly, case included. An empty value matches none of the lists passed here, so a
// missing JSON key is reported as unsupported.
bool oneOf(std::string_view value, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// Why a repository URL may not be handed to git, or empty. Credentials come only from the
// payload's "git" credential, never from the URL.
std::string validateCloneURL(std::string_view text) {
  auto url = util::ParseUrl(text);
  if (!url) return "not a URL";
  if (url->has_user) return "must not contain credentials";
  std::string scheme = util::ToLower(url->scheme);
  if (scheme == "http") {
    // An http URL without a host, such as "http:/x.git", also ends here, because an empty host
    // does not count as loopback.
    if (!IsLoopbackHost(url->host)) return "plain http is only allowed for loopback hosts";
  } else if (scheme != "https") {
    return "must be https";
  }
  if (url->host.empty()) return "must be absolute";
  return "";
}

}  // namespace

rt::Error JobPayload::Validate() const {
  std::vector<std::string> problems;
  auto add = [&](std::string problem) { problems.push_back(std::move(problem)); };

  if (ID < 1) add("id must be positive");
  if (!ValidJobToken(Token)) add("token is not a job token");
  if (!ValidProjectPath(JobInfo.ProjectPath)) {
    add("job_info.project_path is not a valid project path");
  }
  if (RunnerInfo.TimeoutSeconds < 1) add("runner_info.timeout_seconds must be positive");
  // One bad limit or several at once give the same single message.
  if (Trace.MaxBytes < 1 || Trace.MaxChunkBytes < 1 || Trace.MaxChunkBytes > kMaxTraceChunkBytes ||
      Trace.UpdateIntervalSeconds < 1) {
    add("trace limits are invalid");
  }
  if (Lease.HeartbeatIntervalSeconds < 1) add("lease.heartbeat_interval_seconds must be positive");
  if (Steps.empty()) add("steps must not be empty");
  for (const api::Step& step : Steps) {
    std::string name = rt::Quote(step.Name);
    if (!oneOf(step.Name, {"script", "after_script", "release"})) {
      add(fmt::format("unsupported step {}", name));
    }
    if (step.TimeoutSeconds < 1) add(fmt::format("step {} timeout_seconds must be positive", name));
    if (!oneOf(step.When, {"always", "on_success", "on_failure"})) {
      add(fmt::format("step {} has unsupported when {}", name, rt::Quote(step.When)));
    }
  }
  if (std::any_of(Variables.begin(), Variables.end(),
                  [](const Variable& v) { return !ValidVariableKey(v.Key); })) {
    add("invalid variable key");
  }
  if (!oneOf(GitInfo.Strategy, {"none", "empty", "clone", "fetch"})) {
    add(fmt::format("unsupported git strategy {}", rt::Quote(GitInfo.Strategy)));
  }
  if (!oneOf(GitInfo.SubmoduleStrategy, {"none", "normal", "recursive"})) {
    add(fmt::format("unsupported submodule strategy {}", rt::Quote(GitInfo.SubmoduleStrategy)));
  }
  // The strategies "none" and "empty" skip this whole block, so the URL, SHA, refspecs and depth
  // go unchecked for them.
  if (GitInfo.Strategy == "fetch" || GitInfo.Strategy == "clone") {
    if (std::string reason = validateCloneURL(GitInfo.RepoURL); !reason.empty()) {
      add("git_info.repo_url: " + reason);
    }
    if (!ValidCommitID(GitInfo.Sha)) add("git_info.sha is invalid");
    if (GitInfo.Refspecs.empty()) add("git_info.refspecs must not be empty");
    // Holds for an empty list too, so that case adds only the problem above.
    if (!std::all_of(GitInfo.Refspecs.begin(), GitInfo.Refspecs.end(), ValidRefspec)) {
      add("git_info.refspecs contains an invalid refspec");
    }
    if (GitInfo.Depth < 0) add("git_info.depth must not be negative");
  }
  // The rule runs one way: a release step without release data passes.
  if (Release && Step("release") == nullptr) add("release without a release step");
  for (const Dependency& dep : Dependencies) {
    // A size of 0 is accepted, but an ID of 0, which a missing key leaves, is not.
    if (dep.ID < 1 || !ValidSha256(dep.ArtifactsFile.Sha256) || dep.ArtifactsFile.Size < 0) {
      add(fmt::format("dependency {} is invalid", dep.ID));
    }
  }
  for (const Artifact& artifact : Artifacts) {
    if (!oneOf(artifact.ArtifactFormat, {"raw", "zip", "gzip"})) {
      add(fmt::format("artifact {} has unsupported format {}", rt::Quote(artifact.ArtifactType),
                      rt::Quote(artifact.ArtifactFormat)));
    }
    // Independent of the format check above: an archive in "tar" adds both problems, one in "gzip"
    // only this one.
    if (artifact.ArtifactType == "archive" && artifact.ArtifactFormat != "zip") {
      add("archive artifacts must be zip");
    }
  }
  // The type needs its api:: prefix because plain Cache names the member list inside this struct.
  for (const api::Cache& cache : Cache) {
    if (cache.Downloads.empty() || cache.MaxSizeBytes < 1) {
      add(fmt::format("cache {} is invalid", rt::Quote(cache.Key)));
    }
  }
  if (problems.empty()) return {};
  return rt::Errorf("invalid job payload: {}", fmt::join(problems, "; "));
}

// The pointer leads into Steps, so it is valid only while the payload lives and that vector is not
// changed.
const api::Step* JobPayload::Step(std::string_view name) const {
  auto it =
      std::find_if(Steps.begin(), Steps.end(), [&](const api::Step& s) { return s.Name == name; });
  return it == Steps.end() ? nullptr : &*it;
}

const api::Credential* JobPayload::Credential(std::string_view type) const {
  auto it = std::find_if(Credentials.begin(), Credentials.end(),
                         [&](const api::Credential& c) { return c.Type == type; });
  return it == Credentials.end() ? nullptr : &*it;
}

bool JobPayload::AcceptsFailureReason(std::string_view reason) const {
  const auto& accepted = Features.FailureReasons;
  return accepted.empty() || std::find(accepted.begin(), accepted.end(), reason) != accepted.end();
}

std::string FormatForLog(const JobPayload* payload) {
  if (payload == nullptr) return "<nil>";
  return fmt::format("job {} ({})", payload->ID, payload->JobInfo.ProjectPath);
}

std::vector<log::Attr> LogAttrs(const JobPayload& payload) {
  return {{"job_id", payload.ID},
          {"project_path", payload.JobInfo.ProjectPath},
          {"pipeline_id", payload.JobInfo.PipelineID}};
}

// A decode error discards the partly filled payload and is passed on unchanged.
rt::Result<JobPayload> ParseJobPayload(std::string_view text) {
  JobPayload payload;
  if (rt::Error err = json::Decode(text, payload)) return rt::Fail(err);
  return payload;
}

}  // namespace brelmoth::api
