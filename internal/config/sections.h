// Module-internal: the checks of the executor sections and the helpers the runner check shares
// with them. Each check returns its problem texts (already prefixed "docker." or "kubernetes.")
// in order and completes the record in place.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/docker.h"
#include "internal/config/kubernetes.h"

namespace brelmoth::config {

// The image pull policies both executors accept.
inline constexpr std::array<std::string_view, 3> kPullPolicies = {"always", "if-not-present",
                                                                  "never"};

// `dir` is the configuration folder, against which tls_cert_path resolves.
std::vector<std::string> validateDocker(Docker& docker, std::string_view dir);
// The Docker section's own warnings, in order (privileged, host network, Engine volumes,
// cap_add).
std::vector<std::string> dockerWarnings(const Docker& docker);
bool exposesDockerEngine(const Volume& volume);

std::vector<std::string> validateKubernetes(Kubernetes& kubernetes, std::string_view dir);
std::vector<std::string> kubernetesWarnings(const Kubernetes& kubernetes);

// DefaultPath from the host's facts: the environment's path, else the system path when
// elevated, else the home folder's, else "config.toml".
std::string defaultPathFor(std::string_view env_config, bool elevated, std::string_view home);

// True when `text` compiles as a path pattern.
bool validPattern(std::string_view text);

// An empty or absolute path unchanged; a relative one joined to `dir` and cleaned.
std::string resolvePath(std::string_view dir, std::string_view path);
// The shortest lexically equal form of a slash-separated path ("/a/b/" -> "/a/b").
std::string cleanPath(std::string_view path);

}  // namespace brelmoth::config
