/*
 * Checks the Docker settings record in place and gathers its problems as texts, so one run reports
 * them together instead of stopping at the first. validateDocker fills defaults, then passes the
 * record and one shared problem list through the check steps; the size and CPU steps also write
 * their parsed numbers back into the record. Volume texts go through ParseVolume, which the check
 * uses for its error message and dockerWarnings uses to find host paths that reach the Docker
 * engine. Warnings are separate from problems and leave the record unchanged.
 */
#include "internal/config/docker.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "internal/config/sections.h"
#include "internal/config/units.h"
#include "internal/rt/quote.h"
#include "internal/util/url.h"

namespace brelmoth::config {
namespace {

// The upper bound of 1024 CPUs in billionths, 1024000000000. This does not fit in 32 bits, so the
// product is computed in int64_t from the start.
constexpr int64_t kMaxNanoCPUs = int64_t{1024} * 1000000000;

bool isPullPolicy(std::string_view p) {
  return std::find(kPullPolicies.begin(), kPullPolicies.end(), p) != kPullPolicies.end();
}

// An empty text counts as blank too, since the search then also finds nothing.
bool isBlank(std::string_view s) { return s.find_first_not_of(" \t\n\v\f\r") == s.npos; }

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The length of a Windows host path at the start of a volume text ("C:\x" up to the
// next ":", "\\server\share" up to the first ":"), or 0 when there is none.
size_t windowsHostPathLen(std::string_view spec) {
  // The size test comes first because spec[2] is read. A slash must follow the drive colon, so
  // "C:" or "a:b" is not taken for a drive path.
  if (spec.size() > 2 && isAsciiLetter(spec[0]) && spec[1] == ':' &&
      (spec[2] == '\\' || spec[2] == '/')) {
    // The search starts at index 2 to pass over the drive colon at index 1: "C:\data:/data" gives
    // 7, the length of "C:\data".
    size_t colon = spec.find(':', 2);
    return colon == spec.npos ? spec.size() : colon;
  }
  if (spec.starts_with("\\\\")) {
    size_t colon = spec.find(':');
    return colon == spec.npos ? spec.size() : colon;
  }
  return 0;
}

// Empty pieces are kept, so the result has at least one element: "" gives one empty part and
// ":/data" gives "" and "/data". The parts are views into s and must not outlive its text.
std::vector<std::string_view> splitColons(std::string_view s) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t colon = s.find(':', start);
    parts.push_back(s.substr(start, colon == s.npos ? s.npos : colon - start));
    if (colon == s.npos) return parts;
    start = colon + 1;
  }
}

// Only the scheme decides, compared by exact text; an address that does not parse gets the same
// error as one with another scheme.
rt::Error validateDockerHost(std::string_view address) {
  static constexpr std::array<std::string_view, 5> kSchemes = {"unix", "npipe", "tcp", "http",
                                                               "https"};
  auto url = util::ParseUrl(address);
  if (url && std::find(kSchemes.begin(), kSchemes.end(), url->scheme) != kSchemes.end()) {
    return {};
  }
  return rt::Error("must be unix:///path, npipe:////./pipe/name (Windows) or tcp://host:port");
}

}  // namespace

int64_t Docker::ServicesLimitValue() const { return ServicesLimit.value_or(-1); }

// The default applies before the clamp: absent gives 30, -5 gives 0, and an explicit 0 stays 0.
int64_t Docker::WaitForServicesSeconds() const {
  return std::max<int64_t>(WaitForServicesTimeout.value_or(30), 0);
}

// Takes the host path off first, so that both branches leave the container path and an optional
// mode in parts. "/srv/data:/data:ro" becomes host "/srv/data" with parts "/data" and "ro". The
// Windows form is tried first because its drive colon would otherwise be taken for a separator.
rt::Result<Volume> ParseVolume(std::string_view spec) {
  static const rt::Error kUseUnix("use /host/path:/container/path[:ro]");
  Volume volume;
  std::vector<std::string_view> parts;
  bool has_host = false;
  if (size_t n = windowsHostPathLen(spec); n > 0) {
    // A host path that runs to the end of the text leaves no container path, as in "C:\data".
    if (n == spec.size() || spec[n] != ':') {
      return rt::Fail(rt::Error("use C:\\host\\path:/container/path[:ro]"));
    }
    volume.HostPath = spec.substr(0, n);
    has_host = true;
    parts = splitColons(spec.substr(n + 1));
  } else {
    parts = splitColons(spec);
    // A single part is a container path without a host; from two parts on, the first is the host
    // path and must be absolute, which refuses "data:/data" and ":/data".
    if (parts.size() >= 2) {
      if (parts[0].empty() || parts[0][0] != '/') return rt::Fail(kUseUnix);
      volume.HostPath = parts[0];
      has_host = true;
      parts.erase(parts.begin());
    }
  }
  // Judged after the host path is gone, so "/a:/b:ro:x" still has three parts here and fails.
  if (parts.empty() || parts.size() > 2) return rt::Fail(rt::Error("invalid"));
  if (parts.size() == 2) {
    std::string_view mode = parts[1];
    if (mode != "ro" && mode != "rw" && mode != "z" && mode != "Z") {
      return rt::Fail(rt::Error("mode must be ro or rw"));
    }
    volume.Mode = mode;
  }
  if (parts[0].empty() || parts[0][0] != '/') {
    // The message depends on whether a host path was given: "/a:b" is shown the full form, while a
    // lone "b" is told about container paths.
    return rt::Fail(has_host ? kUseUnix : rt::Error("container paths must be absolute"));
  }
  volume.ContainerPath = parts[0];
  return volume;
}

// Works on a copy brought to one spelling: forward slashes, no slash at the end, lower case. So
// "/run/" matches "/run" and "\\.\pipe\other" matches "//./pipe/". The two run folders are
// compared whole, so "/var/run/other" does not match.
bool exposesDockerEngine(const Volume& volume) {
  if (volume.HostPath.empty()) return false;
  std::string host = volume.HostPath;
  std::replace(host.begin(), host.end(), '\\', '/');
  while (host.ends_with('/')) host.pop_back();
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return host.find("docker.sock") != host.npos || host.find("docker_engine") != host.npos ||
         host == "/var/run" || host == "/run" || host.starts_with("//./pipe/");
}

namespace {

using Problems = std::vector<std::string>;

// Relative paths resolved and the defaults of the image keys filled.
void fillDockerDefaults(Docker& d, std::string_view dir) {
  // Like every other relative path of the file, not against the working folder of the day.
  d.TLSCertPath = resolvePath(dir, d.TLSCertPath);
  if (d.HelperImage.empty()) d.HelperImage = kDefaultHelperImage;
  if (d.PullPolicy.empty()) d.PullPolicy = {"always"};
}

void checkDockerImages(const Docker& d, Problems& problems) {
  if (isBlank(d.Image)) problems.push_back("docker.image (the default job image) is required");
  const std::pair<std::string_view, const std::vector<std::string>&> policies[] = {
      {"pull_policy", d.PullPolicy}, {"allowed_pull_policies", d.AllowedPullPolicies}};
  for (const auto& [key, list] : policies) {
    for (const auto& p : list) {
      if (!isPullPolicy(p)) {
        problems.push_back(
            fmt::format("docker.{} {} must be always, if-not-present or never", key, rt::Quote(p)));
      }
    }
  }
}

void checkDockerHostAndVolumes(const Docker& d, Problems& problems) {
  if (!d.Host.empty()) {
    if (rt::Error err = validateDockerHost(d.Host)) {
      problems.push_back(fmt::format("docker.host {}: {}", rt::Quote(d.Host), err.Message()));
    }
  }
  for (const auto& v : d.Volumes) {
    if (auto parsed = ParseVolume(v); !parsed) {
      problems.push_back(
          fmt::format("docker.volumes {}: {}", rt::Quote(v), parsed.error().Message()));
    }
  }
}

// The memory texts parsed into their byte counts.
void parseDockerSizes(Docker& d, Problems& problems) {
  // Each row ties a key name to its source text and to the field that takes the result; the
  // references point into d, so the loop below writes straight into the record.
  struct SizeKey {
    std::string_view key;
    const std::string& text;
    int64_t& bytes;
  };
  const SizeKey sizes[] = {{"memory", d.Memory, d.MemoryBytes},
                           {"memory_swap", d.MemorySwap, d.MemorySwapBytes},
                           {"memory_reservation", d.MemoryReservation, d.MemoryReservationBytes},
                           {"service_memory", d.ServiceMemory, d.ServiceMemoryBytes}};
  for (const auto& s : sizes) {
    if (s.text.empty()) continue;
    // Handled before parseSize, which refuses a minus sign; only the exact text "-1" on this one
    // key means unlimited swap.
    if (s.key == "memory_swap" && s.text == "-1") {
      s.bytes = -1;
      continue;
    }
    auto bytes = parseSize(s.text);
    // Zero is refused as well, because a stored 0 means that the key is unset.
    if (!bytes || *bytes < 1) {
      problems.push_back(fmt::format("docker.{} {} is not a size (for example 512m or 2g)", s.key,
                                     rt::Quote(s.text)));
      continue;
    }
    s.bytes = *bytes;
  }
  // Looks at the texts, not the byte counts, so a memory value that failed to parse is reported
  // once and does not also cause this problem.
  if (!d.MemorySwap.empty() && d.Memory.empty()) {
    problems.push_back("docker.memory_swap needs docker.memory");
  }
}

// The CPU counts parsed into billionths of a CPU.
void parseDockerCPUs(Docker& d, Problems& problems) {
  struct CPUKey {
    std::string_view key;
    const std::string& text;
    int64_t& nano;
  };
  const CPUKey cpus[] = {{"cpus", d.CPUs, d.NanoCPUs},
                         {"service_cpus", d.ServiceCPUs, d.ServiceNanoCPUs}};
  // The bound is inclusive: "1024" is accepted and "1024.5" is refused. A refused text leaves its
  // field as it was.
  for (const auto& c : cpus) {
    if (c.text.empty()) continue;
    auto nano = parseNanoCPUs(c.text);
    // A count too small to reach one billionth would silently mean "no limit": refused too.
    if (!nano || *nano <= 0 || *nano > kMaxNanoCPUs) {
      problems.push_back(
          fmt::format("docker.{} {} must be a positive number of CPUs", c.key, rt::Quote(c.text)));
      continue;
    }
    c.nano = *nano;
  }
}

void checkDockerLimits(const Docker& d, Problems& problems) {
  if (d.PidsLimit < 0 || d.ShmSize < 0 || d.NetworkMTU < 0) {
    problems.push_back("docker.pids_limit, shm_size and network_mtu must not be negative");
  }
  // An absent limit passes, and so does -1, the value ServicesLimitValue gives for an absent one.
  if (d.ServicesLimit && *d.ServicesLimit < -1) {
    problems.push_back("docker.services_limit must be -1 (unlimited) or more");
  }
}

// What a job may ask for: users and image patterns.
void checkDockerAllowed(const Docker& d, Problems& problems) {
  for (const auto& u : d.AllowedUsers) {
    // The explicit length of 4 keeps the NUL character in the search set; a plain C string would
    // end before it.
    if (isBlank(u) || u.find_first_of(std::string_view(" \t\n\0", 4)) != u.npos) {
      problems.push_back(fmt::format(
          "docker.allowed_users entry {} must be a user name or numeric ID", rt::Quote(u)));
    }
  }
  for (const auto* list : {&d.AllowedImages, &d.AllowedServices}) {
    for (const auto& pattern : *list) {
      if (!validPattern(pattern)) {
        problems.push_back(fmt::format(
            "docker.allowed_images or allowed_services pattern {} is invalid", rt::Quote(pattern)));
      }
    }
  }
}

}  // namespace

// Defaults go in first, so the image check sees the filled pull policy. The order of the calls is
// the order of the returned problems, which the tests compare exactly. An empty result means that
// no problem was found.
std::vector<std::string> validateDocker(Docker& d, std::string_view dir) {
  Problems problems;
  fillDockerDefaults(d, dir);
  checkDockerImages(d, problems);
  checkDockerHostAndVolumes(d, problems);
  parseDockerSizes(d, problems);
  parseDockerCPUs(d, problems);
  checkDockerLimits(d, problems);
  checkDockerAllowed(d, problems);
  return problems;
}

// Volumes that do not parse are skipped here, since validateDocker already reports them.
std::vector<std::string> dockerWarnings(const Docker& d) {
  std::vector<std::string> warnings;
  if (d.Privileged)
    warnings.push_back("privileged containers are enabled: jobs can take over the host");
  if (d.NetworkMode == "host") warnings.push_back("network_mode host gives jobs the host network");
  for (const auto& v : d.Volumes) {
    auto parsed = ParseVolume(v);
    if (parsed && exposesDockerEngine(*parsed)) {
      warnings.push_back(fmt::format(
          "volume {} exposes the Docker socket: jobs can take over the host", rt::Quote(v)));
    }
  }
  if (!d.CapAdd.empty()) {
    warnings.push_back("cap_add grants extra kernel capabilities to job containers");
  }
  return warnings;
}

}  // namespace brelmoth::config
