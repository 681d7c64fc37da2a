// Host facts and path rules: the default configuration path, the default shell, path resolution.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/config/sections.h"
#include "internal/glob/glob.h"

namespace brelmoth::config {
namespace {

std::string homeFolder() {
  // An unset HOME and an empty one count the same: both go on to the password database.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry and then leaves `found` null, so both are
  // checked. The texts of `entry` lie in `buffer`; the returned std::string copies the folder
  // before the buffer goes.
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return found->pw_dir;
  }
  return "";
}

}  // namespace

std::string defaultPathFor(std::string_view env_config, bool elevated, std::string_view home) {
  // The order decides: the environment wins even for root, and `home` counts only for other users.
  // With home "/home/u" the result is "/home/u/.brelmoth-runner/config.toml".
  if (!env_config.empty()) return std::string(env_config);
  if (elevated) return "/etc/brelmoth-runner/config.toml";
  if (home.empty()) return "config.toml";
  return resolvePath(home, ".brelmoth-runner/config.toml");
}

std::string DefaultPath() {
  const char* env = std::getenv("VORLANK_RUNNER_CONFIG");
  const bool elevated = geteuid() == 0;
  const bool use_env = env != nullptr && *env != '\0';
  // The home folder only when it decides: its lookup may consult the password database.
  return defaultPathFor(use_env ? env : "", elevated,
                        use_env || elevated ? std::string() : homeFolder());
}

std::string DefaultShell(std::string_view /*executor*/) { return "bash"; }

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  // `<=` lets a path that ends in a slash take one more turn with an empty part, which is dropped:
  // "a/" gives "a".
  for (size_t start = 0; start <= path.size();) {
    size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == path.npos ? path.npos : slash - start);
    if (part == "..") {
      // A ".." takes back the part before it. With nothing to take back it is kept in a relative
      // path and dropped at the root: "a/../../b" gives "../b", "/../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == path.npos) break;
    start = slash + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string resolvePath(std::string_view dir, std::string_view path) {
  // An empty path stays empty instead of turning into `dir`, and an absolute one is returned as
  // written, not cleaned.
  if (path.empty() || path.front() == '/') return std::string(path);
  return cleanPath(std::string(dir) + "/" + std::string(path));
}

bool validPattern(std::string_view text) { return glob::Compile(text).has_value(); }

}  // namespace brelmoth::config
