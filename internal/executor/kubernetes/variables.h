// How job variables reach the pod. Only values others may read go into the pod spec; secret
// values reach the build container through a file written by command execution, and a service
// container through the job's environment secret.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/vars/vars.h"

namespace brelmoth::executor::kubernetes {

// A container environment variable.
struct EnvVar {
  std::string Name;
  std::string Value;
  // Set for a secret value: the container takes it from the job's environment secret under this
  // key, and Value, which holds it for that secret, never enters the pod spec.
  std::string SecretKey;
  bool operator==(const EnvVar&) const = default;
};

// Whether a variable's value must stay out of the pod spec: it is masked, it is the registry
// credentials (DOCKER_AUTH_CONFIG), or it holds one of `secrets` (values the job log masks
// though the variable carrying them is not flagged masked, such as the job token in a
// repository URL).
bool isSecret(const vars::Variable& v, std::span<const std::string> secrets);

struct SplitVariables {
  std::vector<EnvVar> Env;  // for the pod spec
  std::string SecretFile;   // "KEY='value'\n" lines; empty when nothing is secret
  // Secret keys that no shell can export (shellscript::ExportableName), in neither Env nor
  // SecretFile: a shell sourcing such a line runs it as a command, and its error, which shows
  // the value, lands in the container's log.
  std::vector<std::string> Unexportable;
};

// One entry per key (first appearance order, last value wins). The last variable of a key
// decides by isSecret whether the key goes to the secret file or to the environment.
SplitVariables splitVariables(const vars::List& variables, std::span<const std::string> secrets);

// A service container's environment: one entry per key (first appearance order, last value
// wins). A secret key (isSecret, as for the build container) keeps its value for the job's
// environment secret and gets the SecretKey "<container>.<key>" (or "<container>.<index>" when
// that would be too long for a secret's key).
std::vector<EnvVar> serviceEnvVars(const vars::List& variables,
                                   std::span<const std::string> secrets,
                                   std::string_view container);

// One entry per key in first appearance order, with the last value of each key.
std::vector<EnvVar> envVarsOf(const vars::List& variables);

// Whether every API server takes `name` as a container's environment variable name: letters,
// digits, "_", "-" and ".", not beginning with a digit, neither "." nor beginning with "..".
// (Servers from 1.32 on take more; the older ones refuse the whole pod.)
bool validEnvName(std::string_view name);

// A step's environment file, which the step's shell sources.
struct EnvFile {
  std::string Bytes;  // one "KEY='value'\n" line per variable, in order, keys not merged
  std::vector<std::string> Unexportable;  // keys left out, as for SplitVariables
};
EnvFile envFile(const vars::List& variables);

}  // namespace brelmoth::executor::kubernetes
