/*
 * Checks which failure a reader gets: the default before a record, the first of two records, and
 * the recorded one when a wait on another task ends.
 */
#include "internal/executor/kubernetes/pod_failure.h"

#include <gtest/gtest.h>

#include <chrono>

#include "internal/executor/errors.h"
#include "internal/rt/task_group.h"

namespace brelmoth::executor::kubernetes {
namespace {

TEST(PodFailureTest, NoneRecordedReadsAsTheEndedPod) {
  PodFailure f;
  EXPECT_FALSE(f.Gone().IsSet());
  EXPECT_EQ(f.Error().Message(), "the job pod ended");
  EXPECT_EQ(ReasonOf(f.Error()), "runner_system_failure");
}

TEST(PodFailureTest, TheFirstRecordWins) {
  PodFailure f;
  f.Record("job_execution_timeout", "the job pod ran past its deadline");
  f.Record("runner_system_failure", "the job pod was deleted");
  EXPECT_TRUE(f.Gone().IsSet());
  EXPECT_EQ(f.Error().Message(), "the job pod ran past its deadline");
  EXPECT_EQ(ReasonOf(f.Error()), "job_execution_timeout");
}

// A reader woken by Gone sees the failure that set it, never the default.
TEST(PodFailureTest, AWaiterWokenByGoneSeesTheFailure) {
  PodFailure f;
  rt::TaskGroup watcher;
  watcher.Spawn([&] { f.Record("runner_system_failure", "the job pod was deleted"); });
  // Wait gives no error once Gone is set, so the assertion holds only when that came before the 30
  // s limit. The group is declared after f, so its task is joined before f goes.
  ASSERT_FALSE(f.Gone().Wait(rt::Scope().WithTimeout(std::chrono::seconds(30))));
  EXPECT_EQ(f.Error().Message(), "the job pod was deleted");
}

}  // namespace
}  // namespace brelmoth::executor::kubernetes
