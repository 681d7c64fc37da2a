/*
 * Loads the runner configuration from a file, fills in defaults and checks the result. Load finds
 * the absolute path, reads the file within a size limit and hands the text to Parse, which decodes
 * it and runs normalize over the top level and each runner. The checks change the Config in place:
 * empty fields get defaults and relative host paths are resolved against the configuration's
 * folder, so later checks see the final values. Problems are collected as strings and returned
 * together in one error, while warnings are kept in the Config and do not stop loading.
 */
#include "internal/config/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <set>

#include "internal/api/identifiers.h"
#include "internal/api/server_url.h"
#include "internal/config/decode.h"
#include "internal/config/sections.h"
#include "internal/rt/duration.h"
#include "internal/rt/fd.h"
#include "internal/rt/quote.h"
#include "internal/util/strings.h"

namespace brelmoth::config {
namespace {

// The zeroed buffer is one byte longer than the size passed on, so a truncated name is still
// terminated. Failure gives an empty string, which the name check in validateRunner then reports.
std::string hostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) return "";
  return name;
}

rt::Result<std::string> absolutePath(std::string_view path) {
  if (path.starts_with('/')) return cleanPath(path);
  std::string cwd(PATH_MAX, '\0');
  if (getcwd(cwd.data(), cwd.size()) == nullptr) return rt::Fail(rt::OsError(errno));
  // Cuts the buffer down to the path, ending at the terminator getcwd wrote.
  cwd.resize(cwd.find('\0'));
  return resolvePath(cwd, path.empty() ? "." : path);
}

// Needs a path that contains a slash, as the absolute one from Load does: "/etc/x/config.toml"
// gives "/etc/x", and "/config.toml" gives "/", not an empty string.
std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Reads at most `limit` + 1 bytes: the file may have grown since it was measured, or be a
// pipe, so its size alone never bounds the read.
rt::Result<std::string> readBounded(const std::string& path, size_t limit) {
  rt::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return rt::Fail(rt::PathError("open", path, errno));
  std::string content;
  char buffer[65536];
  while (content.size() <= limit) {
    // The one byte beyond the limit lets the caller tell a full file from one that is too large:
    // with a limit of 10, an eleventh byte is read if there is one, and nothing after it.
    size_t want = std::min(sizeof(buffer), limit + 1 - content.size());
    ssize_t n = ::read(fd.Get(), buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return rt::Fail(rt::PathError("read", path, errno));
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  return content;
}

// A token and its line feed take some 50 bytes; this leaves room for comments and blanks.
constexpr size_t kMaxTokenFileSize = 4096;

// Compiled once, on first use. The first character must be a letter or digit, and up to 254 more
// make the 255 of the message in validateRunner.
const RE2& runnerNamePattern() {
  static const RE2 re("[A-Za-z0-9][A-Za-z0-9 ._@:+-]{0,254}");
  return re;
}

// A key may start with a digit, so "1A=x" is accepted.
const RE2& environmentKeyPattern() {
  static const RE2 re("[A-Za-z0-9_]{1,255}");
  return re;
}

// Settles the token that the rest of the program uses, from the inline value or the file, into
// ResolvedToken. With both set neither is chosen.
void resolveToken(Runner& r, std::string_view dir, std::vector<std::string>& problems) {
  if (!r.Token.empty() && !r.TokenFile.empty()) {
    problems.push_back("set token or token_file, not both");
    return;
  }
  if (!r.TokenFile.empty()) {
    r.TokenFile = resolvePath(dir, r.TokenFile);
    if (auto content = rt::ReadRegularFile(r.TokenFile, kMaxTokenFileSize)) {
      // Trimmed because a token file usually ends in a line feed, which is not part of the token.
      r.ResolvedToken = util::TrimSpace(*content);
    } else {
      problems.push_back(fmt::format("token_file: {}", content.error().Message()));
    }
  } else {
    r.ResolvedToken = r.Token;
  }
  if (r.ResolvedToken.empty()) {
    problems.push_back("token or token_file is required");
  } else if (!api::ValidRunnerToken(r.ResolvedToken)) {
    // The message shows only the expected prefix, so a mistyped secret does not reach logs or
    // terminals.
    problems.push_back(fmt::format("the token is not a runner authentication token ({}...)",
                                   api::kRunnerTokenPrefix));
  }
}

// Fills the default shell for the executor, then checks the pair. pwsh is refused only with
// kubernetes, powershell with anything but the shell executor. A missing or unknown executor is
// left for checkExecutor to report.
void checkShell(Runner& r, std::vector<std::string>& problems) {
  if (r.Shell.empty()) r.Shell = DefaultShell(r.Executor);
  if (r.Shell == "sh" || r.Shell == "bash") return;
  if (r.Shell == "pwsh") {
    if (r.Executor == "kubernetes") {
      problems.push_back("shell pwsh is not supported by the kubernetes executor (bash or sh)");
    }
    return;
  }
  if (r.Shell == "powershell") {
    if (r.Executor != "shell") {
      problems.push_back(
          "shell powershell (Windows PowerShell) needs the shell executor on Windows; use pwsh "
          "elsewhere");
    }
    return;
  }
  problems.push_back("shell must be bash, sh, pwsh or powershell");
}

void checkExecutor(Runner& r, std::string_view dir, std::vector<std::string>& problems) {
  if (r.Executor.empty()) {
    problems.push_back("executor is required (shell, docker or kubernetes)");
    return;
  }
  if (r.Executor == "shell") {
    // These are host directories: with the configuration in /etc/x, the default becomes
    // /etc/x/builds.
    if (r.BuildsDir.empty()) r.BuildsDir = "builds";
    if (r.CacheDir.empty()) r.CacheDir = "cache";
    r.BuildsDir = resolvePath(dir, r.BuildsDir);
    r.CacheDir = resolvePath(dir, r.CacheDir);
    return;
  }
  if (r.Executor != "docker" && r.Executor != "kubernetes") {
    problems.push_back("executor must be shell, docker or kubernetes");
    return;
  }
  // Paths inside the container or pod: never resolved on the host.
  if (r.BuildsDir.empty()) r.BuildsDir = "/builds";
  if (r.CacheDir.empty()) r.CacheDir = "/cache";
  if (!r.BuildsDir.starts_with('/') || !r.CacheDir.starts_with('/')) {
    problems.push_back(
        fmt::format("builds_dir and cache_dir must be absolute container paths for the {} executor",
                    r.Executor));
  }
  // Compared cleaned, so "/builds/" and "/builds" are one directory and "//" is the root.
  std::string builds = cleanPath(r.BuildsDir), cache = cleanPath(r.CacheDir);
  if (builds == "/" || cache == "/" || builds == cache) {
    problems.push_back("builds_dir and cache_dir must be distinct directories below /");
  }
  if (r.Executor == "docker") {
    // The section must be known to exist before it is dereferenced below.
    if (r.Docker == nullptr) {
      problems.push_back("the docker executor needs a [runners.docker] section");
      return;
    }
    for (auto& p : validateDocker(*r.Docker, dir)) problems.push_back(std::move(p));
  } else {
    if (r.Kubernetes == nullptr) {
      problems.push_back("the kubernetes executor needs a [runners.kubernetes] section");
      return;
    }
    for (auto& p : validateKubernetes(*r.Kubernetes, dir)) problems.push_back(std::move(p));
  }
}

// Splits at the first "=", so "A=b=c" has the key A and "A=" is valid with an empty value, while
// "=x" fails on its empty key.
bool badEnvironmentEntry(std::string_view entry) {
  size_t eq = entry.find('=');
  return eq == entry.npos || !RE2::FullMatch(entry.substr(0, eq), environmentKeyPattern());
}

// The per-runner checks; fills the runner's defaults as it goes.
std::vector<std::string> validateRunner(Runner& r, std::string_view dir) {
  std::vector<std::string> problems;
  // The host name goes through the same pattern as a configured name, so an unsuitable one is
  // reported too.
  if (r.Name.empty()) r.Name = hostName();
  if (!RE2::FullMatch(r.Name, runnerNamePattern())) {
    problems.push_back("name must be 1-255 characters of letters, digits, space and ._@:+-");
  }
  // Only the verdict is used; URL stays as written.
  if (auto url = api::ValidateServerURL(r.URL); !url) {
    problems.push_back(fmt::format("url: {}", url.error().Message()));
  }
  resolveToken(r, dir, problems);
  r.TLSCAFile = resolvePath(dir, r.TLSCAFile);
  if (!r.TLSCAFile.empty()) {
    struct stat st;
    // Checks that the path can be found, not what the file holds.
    if (::stat(r.TLSCAFile.c_str(), &st) != 0) {
      problems.push_back(
          fmt::format("tls_ca_file: {}", rt::PathError("stat", r.TLSCAFile, errno).Message()));
    }
  }
  checkShell(r, problems);
  if (r.WorkDir.empty()) r.WorkDir = "work";
  r.WorkDir = resolvePath(dir, r.WorkDir);
  checkExecutor(r, dir, problems);
  if (r.Limit < 0) problems.push_back("limit must not be negative");
  // Zero counts as unset and becomes 1, so the range check below refuses only negative values and
  // those above the maximum.
  if (r.RequestConcurrency == 0) r.RequestConcurrency = 1;
  if (r.RequestConcurrency < 1 || r.RequestConcurrency > kMaxRequestConcurrency) {
    problems.push_back(
        fmt::format("request_concurrency must be between 1 and {}", kMaxRequestConcurrency));
  }
  for (const auto& entry : r.Environment) {
    if (badEnvironmentEntry(entry)) {
      // The entry itself is left out, since its value may be a secret. One report per runner is
      // enough, hence the break.
      problems.push_back("environment entries must be KEY=VALUE");
      break;
    }
  }
  if (r.GitBinary.empty()) r.GitBinary = "git";
  return problems;
}

// Also runs for runners that failed their checks, so the section pointers are tested again here: a
// docker runner without its section gets a problem from checkExecutor and no warnings.
std::vector<std::string> runnerWarnings(const Runner& r) {
  std::vector<std::string> warnings;
  if (r.Executor == "shell") {
    warnings.push_back(
        "the shell executor runs jobs directly on this host without isolation: use it only for "
        "trusted projects");
    if (r.Docker != nullptr)
      warnings.push_back("[runners.docker] is ignored by the shell executor");
  } else if (r.Executor == "kubernetes" && r.Kubernetes != nullptr) {
    warnings = kubernetesWarnings(*r.Kubernetes);
  } else if (r.Executor == "docker" && r.Docker != nullptr) {
    warnings = dockerWarnings(*r.Docker);
  }
  return warnings;
}

// The top-level checks and the loop over the runners.
rt::Error normalize(Config& c) {
  std::vector<std::string> problems;
  // Here and below, zero or an empty string means "not set". An explicit shutdown_timeout of 0
  // therefore also becomes 3600 seconds.
  if (c.Concurrent == 0) c.Concurrent = 1;
  if (c.Concurrent < 1) problems.push_back("concurrent must be at least 1");
  if (c.CheckInterval == 0) c.CheckInterval = 3;
  if (c.CheckInterval < 1) problems.push_back("check_interval must be at least 1 second");
  if (c.LogLevel.empty()) c.LogLevel = "info";
  if (c.LogLevel != "debug" && c.LogLevel != "info" && c.LogLevel != "warn" &&
      c.LogLevel != "error") {
    problems.push_back("log_level must be debug, info, warn or error");
  }
  if (c.LogFormat.empty()) c.LogFormat = "json";
  if (c.LogFormat != "json" && c.LogFormat != "text") {
    problems.push_back("log_format must be json or text");
  }
  if (c.ShutdownTimeout == 0) c.ShutdownTimeout = 3600;
  if (c.ShutdownTimeout < 0) problems.push_back("shutdown_timeout must not be negative");
  if (c.ShutdownMode.empty()) c.ShutdownMode = "graceful";
  if (c.ShutdownMode != "graceful" && c.ShutdownMode != "interrupt") {
    problems.push_back("shutdown_mode must be graceful or interrupt");
  }
  // An empty system_id is accepted and left empty.
  if (!c.SystemID.empty() && !api::ValidSystemID(c.SystemID)) {
    problems.push_back("system_id must match [A-Za-z0-9_.-]{1,64}");
  }

  std::set<std::string> names, tokens;
  for (size_t i = 0; i < c.Runners.size(); ++i) {
    Runner& r = c.Runners[i];
    // Taken before validateRunner fills in the host name, so a nameless runner is reported by its
    // position, as in "runners[0]".
    const std::string label = r.Name.empty() ? fmt::format("runners[{}]", i)
                                             : fmt::format("runner {}", rt::Quote(r.Name));
    for (const auto& p : validateRunner(r, c.Dir)) {
      problems.push_back(fmt::format("{}: {}", label, p));
    }
    for (const auto& w : runnerWarnings(r)) c.Warnings.push_back(fmt::format("{}: {}", label, w));
    // Must come after validateRunner: two nameless runners both receive the host name, and the
    // second is reported as a duplicate.
    if (!names.insert(r.Name).second) problems.push_back(label + ": duplicate runner name");
    // Empty tokens are skipped, or two runners lacking one would also be called duplicates. The
    // comparison uses the resolved value, so an inline token and a file holding the same one are
    // caught.
    if (!r.ResolvedToken.empty() && !tokens.insert(r.ResolvedToken).second) {
      problems.push_back(label + ": the same token is configured twice");
    }
  }

  if (problems.empty()) return {};
  std::string text = "invalid configuration:";
  for (const auto& p : problems) text += "\n  - " + p;
  return rt::Error(std::move(text));
}

}  // namespace

std::string Runner::ShortToken() const { return api::ShortToken(ResolvedToken); }

std::chrono::nanoseconds Config::CheckIntervalDuration() const {
  return rt::SecondsToDuration(CheckInterval);
}

std::chrono::nanoseconds Config::ShutdownTimeoutDuration() const {
  return rt::SecondsToDuration(ShutdownTimeout);
}

// Works on text alone but still touches the disk, since the checks read token files and look up CA
// files. Path is left for Load to set.
rt::Result<Config> Parse(std::string_view content, std::string_view folder) {
  auto config = decodeConfig(content);
  if (!config) return config;
  // Has to be set before normalize, which resolves relative paths against it.
  config->Dir = folder;
  if (rt::Error err = normalize(*config)) return rt::Fail(err);
  return config;
}

rt::Result<Config> Load(std::string_view path) {
  auto absolute = absolutePath(path);
  if (!absolute) return rt::Fail(absolute.error());
  struct stat st;
  if (::stat(absolute->c_str(), &st) != 0) {
    return rt::Fail(rt::Wrap(rt::PathError("stat", *absolute, errno), "configuration file"));
  }
  auto tooLarge = [&] {
    return rt::Errorf("configuration file {} is larger than {} bytes", *absolute, kMaxFileSize);
  };
  // Refuses an oversized regular file before reading it.
  if (st.st_size > kMaxFileSize) return rt::Fail(tooLarge());
  auto content = readBounded(*absolute, kMaxFileSize);
  if (!content) return rt::Fail(rt::Wrap(content.error(), "configuration file"));
  // Repeated on the bytes actually read, since a pipe or a file that grew can pass the first
  // check.
  if (static_cast<int64_t>(content->size()) > kMaxFileSize) return rt::Fail(tooLarge());
  // The folder comes from the absolute path, so relative entries follow the configuration file,
  // not the directory the program was started in.
  auto config = Parse(*content, folderOf(*absolute));
  if (!config) return rt::Fail(rt::Wrap(config.error(), *absolute));
  config->Path = *absolute;
  return config;
}

}  // namespace brelmoth::config
