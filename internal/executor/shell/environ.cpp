/*
 * Puts together a step's environment by filtering the process entries and appending the job's and
 * then the step's variables, without merging names across the sources.
 */
#include "internal/executor/shell/environ.h"

#include <unistd.h>

#include <cctype>
#include <string_view>

namespace brelmoth::executor::shell {
namespace {

constexpr std::string_view kRunnerPrefix = "VORLANK_RUNNER_";

bool isRunnerSetting(std::string_view entry) {
  // An entry without "=" counts as a name in full.
  std::string_view name = entry.substr(0, entry.find('='));
  if (name.size() < kRunnerPrefix.size()) return false;
  for (size_t i = 0; i < kRunnerPrefix.size(); ++i) {
    // The cast matters because toupper is undefined for negative char values.
    if (std::toupper(static_cast<unsigned char>(name[i])) != kRunnerPrefix[i]) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> environ(std::span<const std::string> process, const vars::List& job,
                                 const vars::List& step) {
  std::vector<std::string> env;
  for (const std::string& entry : process) {
    if (!isRunnerSetting(entry)) env.push_back(entry);
  }
  for (const vars::List* list : {&job, &step}) {
    for (std::string& entry : list->Environ()) env.push_back(std::move(entry));
  }
  return env;
}

std::vector<std::string> processEnvironment() {
  std::vector<std::string> env;
  // The "::" picks the C library's variable; plain environ is the function above.
  for (char** entry = ::environ; entry != nullptr && *entry != nullptr; ++entry) {
    env.emplace_back(*entry);
  }
  return env;
}

}  // namespace brelmoth::executor::shell
