/*
 * Compares names and labels with literal strings, label prefix included, so a change of format
 * fails here even if the functions still agree with each other.
 */
#include "internal/executor/docker/names.h"

#include <gtest/gtest.h>

namespace brelmoth::executor::docker {
namespace {

TEST(NamesTest, StepContainerNames) {
  const std::string prefix = NamePrefix(42, "0a1b2c3d");
  EXPECT_EQ(prefix, "brelmoth-job-42-0a1b2c3d");
  struct Case {
    std::string stage;
    int step;
    std::string want;
  };
  // The last stage ends in one UTF-8 character of two bytes: the lead byte gives a "-", the
  // continuation byte nothing, and the separator before the step adds the second "-" of "9--3".
  for (const Case& c : std::vector<Case>{
           {"after_script", 5, "brelmoth-job-42-0a1b2c3d-after-script-5"},
           {"step_script", 1, "brelmoth-job-42-0a1b2c3d-step-script-1"},
           {"Pre Get_Sources", 2, "brelmoth-job-42-0a1b2c3d-pre-get-sources-2"},
           {"a.b:c-9\xc3\xa9", 3, "brelmoth-job-42-0a1b2c3d-a-b-c-9--3"},
       }) {
    EXPECT_EQ(StepContainerName(prefix, c.stage, c.step), c.want) << c.stage;
  }
}

TEST(NamesTest, RoleLabelsAddToACopyOfTheJobLabels) {
  const std::map<std::string, std::string> job = {{"com.brelmoth.runner.managed", "true"},
                                                  {"com.brelmoth.runner.job-id", "7"}};
  // Not const, because operator[] below needs a mutable map. The size is checked first, since
  // looking up a missing key would insert it.
  auto labels = RoleLabels(job, kRoleFiles);
  EXPECT_EQ(labels.size(), 3u);
  EXPECT_EQ(labels["com.brelmoth.runner.role"], "files");
  EXPECT_EQ(labels["com.brelmoth.runner.job-id"], "7");
  EXPECT_EQ(job.size(), 2u);

  EXPECT_EQ(
      SweepLabels("s_0123456789ab", "abcd1234"),
      (std::map<std::string, std::string>{{"com.brelmoth.runner.managed", "true"},
                                          {"com.brelmoth.runner.short-token", "abcd1234"},
                                          {"com.brelmoth.runner.system-id", "s_0123456789ab"}}));
}

}  // namespace
}  // namespace brelmoth::executor::docker
