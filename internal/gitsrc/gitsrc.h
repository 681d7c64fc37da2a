// Git sources: the git program run on the runner host.
//
// Prepare brings a job's sources into a directory by the job's git strategy; ListTracked lists
// what git tracks in a project directory; CheckVersion makes sure the git program is recent
// enough. Every git command runs with a controlled environment: the runner's own settings,
// inherited git variables and the system-wide git configuration stay out, prompts and credential
// helpers are off, local-path and ext:: transports are refused, and the job's credential travels
// as an HTTP header for the repository's URL only. Each git command runs as a job of its own
// (jobobject): it and everything it starts are killed when the scope ends, and whatever it leaves
// running is killed once it has exited. Prepare's commands run one after another on the calling
// thread, their output going to Options::Log.
//
// Nothing is kept between calls; calls for different directories may run concurrently.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/archive/entry.h"
#include "internal/rt/error.h"
#include "internal/rt/io.h"
#include "internal/rt/scope.h"

namespace brelmoth::gitsrc {

// What one source fetch needs; filled by the job runner from the payload and runner settings.
struct Options {
  std::string GitBinary;  // the git program; "git" (searched on PATH) when empty
  std::string Dir;        // the directory to fill (host path)
  std::string RepoURL;
  std::string Sha;      // the commit to check out; 64 characters selects SHA-256 objects
  std::string Ref;      // shown in the log
  std::string RefType;  // "tag" fetches tags too
  std::vector<std::string> Refspecs;
  int64_t Depth = 0;              // 0 or less: full history
  std::string Strategy;           // "none", "empty", "clone" or "fetch"
  std::string SubmoduleStrategy;  // "none" or empty, "normal" or "recursive"
  std::string CleanFlags;         // git clean arguments split at white space; "none": no clean
  bool LFS = false;               // the repository uses LFS
  bool LFSSkipSmudge = false;     // leave LFS files as pointers
  // The job's git credential: sent, as a header, only when URL and password are both set.
  std::string CredentialURL;
  std::string CredentialUsername;
  std::string CredentialPassword;  // a secret: it reaches git only through git's environment
  std::string HooksDir;            // empty directory used as the hooks path; empty for none
  rt::Writer* Log = nullptr;       // the job log, not owned; nullptr silences everything
};

// Detail of a git command that failed; find it with rt::As<CommandError>.
struct CommandError {
  // "git <first argument>", plus " <second argument>" when there is one that does not begin
  // with "-" and the first is not "-C" (git fetch, git config remote.origin.url).
  std::string Command;
  // The command's exit code; -1 when it ended without one (killed, or it never started).
  int ExitCode = -1;
  rt::Error Err;  // the cause; also the next link of the error's chain
};

// Makes the error: "<Command> failed with exit code <n>", or "<Command> failed: <Err>" when
// ExitCode is below 0.
rt::Error NewCommandError(CommandError detail);

// Fills opts.Dir by opts.Strategy. The first failing step ends it: a git command's failure is a
// CommandError (or the scope's error when the scope ended), directory errors come as they are.
rt::Error Prepare(const rt::Scope& scope, const Options& opts);

// The paths git tracks in `dir` (its index), run with `git_binary` ("git" when empty). Never
// fails: a directory without ".git", or any failure of git, gives the empty set.
archive::TrackedSet ListTracked(const rt::Scope& scope, std::string_view git_binary,
                                std::string_view dir);

struct VersionCheck {
  std::string Version;  // "git --version" output, trimmed; empty when git did not answer
  rt::Error Err;        // set when git is missing, unparsable or older than 2.24
};
// Runs "<git_binary> --version" and requires git 2.24 or later.
VersionCheck CheckVersion(const rt::Scope& scope, std::string_view git_binary);

// "Basic " and the standard Base64 of "<username>:<password>": the header value sent to the
// repository, and a value the job log must mask.
std::string AuthHeader(std::string_view username, std::string_view password);

// The empty hooks directory inside a runner work directory, joined by the host's path rules.
std::string HooksDirIn(std::string_view work_dir);

}  // namespace brelmoth::gitsrc
