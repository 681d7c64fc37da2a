// Private to the module: the environment of a step.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "internal/vars/vars.h"

namespace brelmoth::executor::shell {

// The entries a step receives, in this order: `process` (the runner's own environment) without
// every entry whose name, in upper case, begins with "VORLANK_RUNNER_" (the runner's settings
// and token); then the job's variables; then the step's. Where a name occurs more than once the
// child sees the last value (jobobject::ChildEnviron).
std::vector<std::string> environ(std::span<const std::string> process, const vars::List& job,
                                 const vars::List& step);

// The runner process's environment, in its order.
std::vector<std::string> processEnvironment();

}  // namespace brelmoth::executor::shell
