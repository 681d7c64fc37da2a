// The watcher of a running pod against a pod held in memory. Its start and the failures it
// classifies are tested through the executor's Prepare (kubernetes_test.cpp) and on real pods
// (testbed_test.cpp).
#include "internal/executor/kubernetes/pod_watch.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "internal/executor/errors.h"
#include "internal/executor/kubernetes/memory_executor_for_test.h"

namespace brelmoth::executor::kubernetes {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

class PodWatchTest : public testing::MemoryPodTest {
 protected:
  PodWatchTest() { section_.PollInterval.Value = 10ms; }  // the watcher still polls each second

  // Changes the stored pod's status to `json`.
  void setStatus(std::string_view json) {
    kube::Pod parsed;
    ASSERT_FALSE(kube::FromJSON(fmt::format(R"({{"status":{}}})", json), parsed, "pod"));
    setPodStatus([&](kube::PodStatus& status) { status = parsed.Status.value; });
  }

  int64_t podReads() {
    return std::ranges::count_if(client_.Calls(),
                                 [](const std::string& c) { return c.starts_with("get Pod"); });
  }

  // Polls `ok` until it holds; false after 30 s.
  static bool eventually(const std::function<bool()>& ok) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!ok()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
};

TEST_F(PodWatchTest, WarnsOnceAboutAnExitedServiceAndRecordsTheFirstFailure) {
  EXPECT_EQ(watch_->failure().Error().Message(), "the job pod ended");
  EXPECT_EQ(ReasonOf(watch_->failure().Error()), "runner_system_failure");
  setStatus(R"({"phase":"Running","containerStatuses":[
      {"name":"build","state":{"running":{}}},{"name":"helper","state":{"running":{}}},
      {"name":"svc-0-db","state":{"terminated":{"exitCode":3}}}]})");
  client_.logs["svc-0-db"] = "bye\n";
  watch_->Start();
  const auto before = podReads();
  ASSERT_TRUE(eventually([&] { return podReads() >= before + 3; }));
  const std::string warning =
      "The service container svc-0-db exited with code 3.\n\nLast output:\nbye\n\n";
  EXPECT_THAT(log_.data(), HasSubstr(warning));
  EXPECT_EQ(log_.data().find(warning), log_.data().rfind(warning));
  EXPECT_FALSE(watch_->failure().Gone().IsSet());

  setStatus(R"({"phase":"Failed","reason":"Evicted","message":"low on memory"})");
  ASSERT_FALSE(watch_->failure().Gone().Wait(rt::Scope().WithTimeout(30s)));
  watch_->failure().Record("job_execution_timeout", "later");
  rt::Error err = watch_->failure().Error();
  EXPECT_EQ(ReasonOf(err), "runner_system_failure");
  EXPECT_EQ(err.Message(), "the job pod was evicted from its node: low on memory");
  // The watcher ends with the failure it recorded.
  const auto reads = podReads();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(podReads(), reads);
  watch_->Stop();
}

TEST_F(PodWatchTest, SeesThePodGone) {
  watch_->Start();
  ASSERT_FALSE(client_.Delete<kube::Pod>(rt::Scope(), ns_, pod_name_));
  ASSERT_FALSE(watch_->failure().Gone().Wait(rt::Scope().WithTimeout(30s)));
  EXPECT_EQ(watch_->failure().Error().Message(), "the job pod was deleted");
}

// A failed command asks about the pod itself: the watcher may not have looked yet.
TEST_F(PodWatchTest, AFailedCommandLooksAtThePod) {
  const rt::Error ran("command execution failed");
  EXPECT_FALSE(watch_->FailureAfter(rt::Scope(), rt::Error()));
  EXPECT_FALSE(watch_->FailureAfter(rt::Scope(), ran));  // the pod still runs
  EXPECT_FALSE(watch_->failure().Gone().IsSet());
  setStatus(R"({"phase":"Failed","reason":"DeadlineExceeded","message":"too long"})");
  rt::Scope ended = rt::Scope::Background().Child();
  ended.Cancel();
  EXPECT_FALSE(watch_->FailureAfter(ended, ran));  // nothing is asked once the job has ended
  rt::Error err = watch_->FailureAfter(rt::Scope(), ran);
  EXPECT_EQ(ReasonOf(err), "job_execution_timeout");
  EXPECT_TRUE(watch_->failure().Gone().IsSet());
}

}  // namespace
}  // namespace brelmoth::executor::kubernetes
