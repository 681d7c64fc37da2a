// Stage 3: the sources, fetched with git on the runner host and handed to the executor.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "internal/gitsrc/gitsrc.h"
#include "internal/job/run.h"

namespace brelmoth::job {
namespace {

constexpr rt::Duration kRetryPause = std::chrono::seconds(1);

// Makes `dir` (and its parents) when missing, as git would on its first fetch.
rt::Error ensureDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(dir).parent_path(), ec);
  if (ec) return rt::PathError("mkdir", dir, ec.value());
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return rt::PathError("mkdir", dir, errno);
  return {};
}

}  // namespace

rt::Error getSourcesScriptError(const std::string& name, const ScriptResult& r) {
  if (r.err) return r.err;
  // A step that timed out has no exit code of its own: it fails as a script with -1.
  if (r.timedOut || r.exitCode != 0) return NewScriptError(name, r.timedOut ? -1 : r.exitCode);
  return {};
}

rt::Error JobRun::getSources(const rt::Scope& main) {
  if (debugTrace()) {
    log_->Warn(
        "CI_DEBUG_TRACE is enabled: the job log may show variable values that are not "
        "masked");
  }
  auto hook = [&](const std::string& name, const std::string& line) -> rt::Error {
    if (line.empty()) return {};
    return getSourcesScriptError(name, runScript(main, remaining(), name, {line}, vars::List{}));
  };
  // The script starts in the project directory, which the first job of a project would
  // otherwise only get from git, after the script.
  if (!s_.Runner.PreGetSourcesScript.empty()) {
    if (rt::Error err = ensureDir(exe_->SourcesDir())) return err;
  }
  if (rt::Error err = hook("pre_get_sources_script", s_.Runner.PreGetSourcesScript)) return err;

  const api::GitInfo& git = p_.GitInfo;
  gitsrc::Options opts;
  opts.GitBinary = s_.Runner.GitBinary;
  opts.Dir = exe_->SourcesDir();
  opts.RepoURL = git.RepoURL;
  opts.Sha = git.Sha;
  opts.Ref = git.Ref;
  opts.RefType = git.RefType;
  opts.Refspecs = git.Refspecs;
  opts.Depth = git.Depth;
  opts.Strategy = git.Strategy;
  opts.SubmoduleStrategy = git.SubmoduleStrategy;
  opts.CleanFlags = git.CleanFlags;
  opts.LFS = git.LFS;
  opts.LFSSkipSmudge = resolved_.Bool("GIT_LFS_SKIP_SMUDGE");
  if (const api::Credential* cred = p_.Credential("git")) {
    opts.CredentialURL = cred->URL;
    opts.CredentialUsername = cred->Username;
    opts.CredentialPassword = cred->Password;
  }
  opts.HooksDir = gitsrc::HooksDirIn(s_.Runner.WorkDir);
  opts.Log = mask_.get();

  const int attempts = intVariable("GET_SOURCES_ATTEMPTS");
  rt::Error err;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    if (attempt > 1) {
      log_->Warn(fmt::format("Retrying getting sources (attempt {} of {})", attempt, attempts));
      if (rt::Error slept = rt::Sleep(main, kRetryPause)) return slept;
    }
    err = gitsrc::Prepare(main, opts);
    if (!err || main.Done()) break;
  }
  if (err) return err;
  if (rt::Error imported = exe_->ImportSources(main)) return imported;
  return hook("post_get_sources_script", s_.Runner.PostGetSourcesScript);
}

}  // namespace brelmoth::job
