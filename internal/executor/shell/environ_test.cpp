/*
 * Checks in one pass which process entries a step loses and in which order the rest, the job's and
 * the step's variables follow.
 */
#include "internal/executor/shell/environ.h"

#include <gtest/gtest.h>

namespace brelmoth::executor::shell {
namespace {

TEST(StepEnvironment, DropsRunnerSettingsAndAddsVariablesInOrder) {
  std::vector<std::string> process = {
      "PATH=/usr/bin",
      "VORLANK_RUNNER_TOKEN=bcrt_secret",
      "vorlank_runner_token=bcrt_lower",  // the same setting in lower case
      "VORLANK_RUNNER_=bare-prefix",
      "Vorlank_Runner_Url=https://example.invalid",
      "VORLANK_RUNNERS=kept",  // not the prefix
      "HOME=/home/runner",
  };
  vars::List job{
      {.Key = "A", .Value = "1"}, {.Key = "B", .Value = "2"}, {.Key = "A", .Value = "3"}};
  vars::List step{{.Key = "CI_JOB_STATUS", .Value = "running"}, {.Key = "B", .Value = "step"}};

  // The job's repeated A comes out once, in its first place with its last value. B stays twice, as
  // the job and step lists are not merged.
  EXPECT_EQ(environ(process, job, step),
            (std::vector<std::string>{"PATH=/usr/bin", "VORLANK_RUNNERS=kept", "HOME=/home/runner",
                                      "A=3", "B=2", "CI_JOB_STATUS=running", "B=step"}));
}

}  // namespace
}  // namespace brelmoth::executor::shell
