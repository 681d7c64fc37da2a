/*
 * Turns a job payload and the runner's settings into the record an executor works from, without
 * touching the disk. BuildJob first fixes the project and temporary directories, then layers
 * predefined, runner and payload variables into one list and resolves it. File variables become
 * files under the temporary directory, and the values to mask are gathered from the resolved list.
 * Paths go through JoinPath and CleanPath, with the separator chosen by whether the executor runs
 * containers.
 */
#include "internal/job/build.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "internal/api/identifiers.h"
#include "internal/rt/platform.h"

namespace brelmoth::job {
namespace {

// The cast is needed because the preferred separator is a wide character on Windows.
constexpr char kHostSep = static_cast<char>(std::filesystem::path::preferred_separator);

vars::Variable predefined(std::string key, std::string value) {
  return vars::Variable{
      .Key = std::move(key), .Value = std::move(value), .Public = true, .Raw = true};
}

vars::List predefinedVariables(const BuildInput& in, std::string_view project_dir,
                               std::string_view short_token) {
  return vars::List{
      predefined("CI_BUILDS_DIR", in.Runner->BuildsDir),
      predefined("CI_PROJECT_DIR", std::string(project_dir)),
      predefined("CI_CONCURRENT_ID", std::to_string(in.ConcurrentID)),
      predefined("CI_CONCURRENT_PROJECT_ID", std::to_string(in.ConcurrentProjectID)),
      predefined("CI_RUNNER_EXECUTABLE_ARCH", fmt::format("{}/{}", rt::kOS, rt::kArch)),
      predefined("CI_RUNNER_VERSION", in.Version),
      predefined("CI_RUNNER_REVISION", in.Revision),
      predefined("CI_RUNNER_SHORT_TOKEN", std::string(short_token)),
      predefined("CI_SERVER", "yes"),
  };
}

// Both id labels are decimal text, so job 42 gives the value "42".
std::map<std::string, std::string> labels(const BuildInput& in, const std::string& short_token) {
  auto key = [](std::string_view suffix) {
    return fmt::format("{}{}", executor::kLabelPrefix, suffix);
  };
  return {
      {key(".runner.managed"), "true"},
      {key(".runner.system-id"), in.SystemID},
      {key(".runner.short-token"), short_token},
      {key(".runner.job-id"), std::to_string(in.Payload->ID)},
      {key(".runner.concurrent-id"), std::to_string(in.ConcurrentID)},
  };
}

// Whether the last definition of `key` in `list` is a masked variable.
bool lastIsMasked(const vars::List& list, std::string_view key) {
  // Searched from the back because a key may be defined several times and the last definition
  // counts.
  const auto& items = list.Items();
  auto it = std::find_if(items.rbegin(), items.rend(),
                         [&](const vars::Variable& v) { return v.Key == key; });
  return it != items.rend() && it->Masked;
}

}  // namespace

bool IsContainerExecutor(std::string_view executor) {
  return executor == "docker" || executor == "kubernetes";
}

// The kept segments are views into `path`, so nothing is copied until the result is assembled. For
// "a//b/./c/.." the list grows to a, b, c, then ".." removes c, giving "a/b".
std::string CleanPath(std::string_view path, char sep) {
  const bool rooted = !path.empty() && path.front() == sep;
  std::vector<std::string_view> segs;
  size_t pos = 0;
  // The bound includes the end position: after the last segment `pos` becomes size + 1, which ends
  // the loop.
  while (pos <= path.size()) {
    size_t next = path.find(sep, pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view seg = path.substr(pos, next - pos);
    pos = next + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." removes a real segment only. With none left, a relative path keeps it, so "../../a"
      // survives whole, while a rooted path drops it, so "/../a" becomes "/a".
      if (!segs.empty() && segs.back() != "..") {
        segs.pop_back();
      } else if (!rooted) {
        segs.push_back(seg);
      }
      continue;
    }
    segs.push_back(seg);
  }
  std::string out = rooted ? std::string(1, sep) : std::string();
  for (size_t i = 0; i < segs.size(); ++i) {
    if (i > 0) out.push_back(sep);
    out.append(segs[i]);
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(char sep, std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    // A separator is added even after a part that already ends in one; CleanPath collapses the
    // pair.
    if (!joined.empty()) joined.push_back(sep);
    joined.append(part);
  }
  // With no non-empty part the result is an empty string, not the "." that CleanPath would return.
  return joined.empty() ? std::string() : CleanPath(joined, sep);
}

// Payload and Runner must both be set, as they are dereferenced at once.
rt::Result<BuiltJob> BuildJob(const BuildInput& in) {
  const api::JobPayload& p = *in.Payload;
  const config::Runner& runner = *in.Runner;

  const std::string short_token = api::ShortToken(runner.ResolvedToken);
  const bool container = IsContainerExecutor(runner.Executor);
  const char sep = container ? '/' : kHostSep;
  std::string host_project_path = p.JobInfo.ProjectPath;
  // The payload's path uses "/". The host form is also needed for container jobs, whose sources
  // directory lies on the host.
  std::replace(host_project_path.begin(), host_project_path.end(), '/', kHostSep);
  const std::string& project_path = container ? p.JobInfo.ProjectPath : host_project_path;
  const std::string concurrent_id = std::to_string(in.ConcurrentID);

  const std::string project_dir =
      JoinPath(sep, {runner.BuildsDir, short_token, concurrent_id, project_path});
  const std::string tmp_dir =
      JoinPath(sep, {runner.BuildsDir, short_token, concurrent_id + ".tmp", project_path});

  const vars::List predefined_vars = predefinedVariables(in, project_dir, short_token);
  auto environment = vars::ParseEnvironment(runner.Environment);
  if (!environment) return rt::Fail(environment.error());

  vars::List list = predefined_vars;
  list.Append(*environment);
  for (const api::Variable& v : p.Variables) {
    list.Add(vars::Variable{.Key = v.Key,
                            .Value = v.Value,
                            .Public = v.Public,
                            .Masked = v.Masked,
                            .File = v.File,
                            .Raw = v.Raw});
  }
  // The predefined values are added again at the end, so a payload variable such as CI_PROJECT_DIR
  // cannot override them.
  list.Append(predefined_vars);

  auto resolving = list.Resolve([&](std::string_view key) {
    return JoinPath(sep, {tmp_dir, key});
  });
  if (!resolving) return rt::Fail(resolving.error());
  vars::Resolved& resolved = *resolving;

  BuiltJob built;
  // For a file variable the resolved value is its path, so the loop below has to add the content
  // separately.
  built.Secrets = resolved.Variables.MaskedValues();
  std::string docker_auth(resolved.Variables.Get("DOCKER_AUTH_CONFIG").value_or(""));
  for (vars::FileVariable& file : resolved.Files) {
    // A masked file variable's content is masked as written, which after expansion may differ
    // from the raw value masked from the start.
    if (lastIsMasked(resolved.Variables, file.Key) && !file.Content.empty()) {
      built.Secrets.push_back(file.Content);
    }
    if (file.Key == "DOCKER_AUTH_CONFIG") docker_auth = file.Content;
    built.Files.push_back(executor::File{.Path = file.Path, .Content = file.Content, .Mode = 0600});
  }
  // Masked even if the variable itself was not marked as masked.
  if (!docker_auth.empty()) built.Secrets.push_back(docker_auth);
  built.Resolved = resolved.Variables;

  executor::Job& job = built.Job;
  job.ID = p.ID;
  job.ProjectPath = p.JobInfo.ProjectPath;
  job.ProjectID = p.JobInfo.ProjectID;
  job.Shell = runner.Shell;
  job.LoginShell = runner.LoginShell;
  job.Timeout = in.Timeout;
  job.BuildsDir = runner.BuildsDir;
  job.ProjectDir = project_dir;
  job.TmpDir = tmp_dir;
  job.CacheDir = runner.CacheDir;
  job.HostWorkDir = in.HostWorkDir;
  job.HostSourcesDir = JoinPath(
      kHostSep, {runner.WorkDir, "sources", short_token, concurrent_id, host_project_path});
  job.GitBinary = runner.GitBinary;
  job.Image = p.Image;
  job.Services = p.Services;
  job.Variables = built.Resolved;
  job.DockerAuthConfig = docker_auth;
  job.Log = in.Log;
  job.Logger = in.Logger;
  job.Labels = labels(in, short_token);
  return built;
}

}  // namespace brelmoth::job
