// How job variables reach the pod. Only values others may read go into the pod spec;
// secret values reach the build container through a file written by command execution.
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/vars/vars.h"

namespace brelmoth::executor::kubernetes {

// A container environment variable.
struct EnvVar {
  std::string Name;
  std::string Value;
  bool operator==(const EnvVar&) const = default;
};

struct SplitVariables {
  std::vector<EnvVar> Env;  // for the pod spec
  std::string SecretFile;   // "KEY='value'\n" lines; empty when nothing is secret
};

// One entry per key (first appearance order, last value wins). A key is secret when its variable
// is masked, its key is DOCKER_AUTH_CONFIG, or its value holds one of `secrets` (values the job
// log masks though the variable carrying them is not flagged masked, such as the job token in
// a repository URL). Secret keys go to the secret file, the others to the environment.
SplitVariables splitVariables(const vars::List& variables, std::span<const std::string> secrets);

// One entry per key in first appearance order, with the last value of each key.
std::vector<EnvVar> envVarsOf(const vars::List& variables);

// A step's environment file: one "KEY='value'\n" line per variable, in order, keys not merged.
std::string envFile(const vars::List& variables);

}  // namespace brelmoth::executor::kubernetes
