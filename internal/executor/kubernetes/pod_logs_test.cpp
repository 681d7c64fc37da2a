// The log followers against container logs held in memory. How the build log's streamer
// replays and resumes is tested in log_stream_test.cpp; real pods in testbed_test.cpp.
#include "internal/executor/kubernetes/pod_logs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "internal/executor/kubernetes/memory_executor_for_test.h"

namespace brelmoth::executor::kubernetes {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

constexpr std::string_view kNonce = "0123456789abcdef";

class PodLogsTest : public testing::MemoryPodTest {
 protected:
  PodLogs::Context context() {
    return PodLogs::Context{.pod = PodRef{client_, ns_, pod_name_},
                            .log = &log_,
                            .section = section_,
                            .nonce = nonce_,
                            .failure = watch_->failure(),
                            .on_sentinel = [this](int64_t step, int64_t code) {
                              std::lock_guard lock(mu_);
                              sentinels_.emplace_back(step, code);
                            }};
  }

  std::vector<std::pair<int64_t, int64_t>> sentinels() {
    std::lock_guard lock(mu_);
    return sentinels_;
  }

  const std::string nonce_{kNonce};
  std::mutex mu_;
  std::vector<std::pair<int64_t, int64_t>> sentinels_;  // guarded by mu_
};

// The follower passes the log on and hands the sentinel over; the final read after it adds
// the last line, which has no line feed, and repeats nothing.
TEST_F(PodLogsTest, TheBuildLogIsFollowedThenReadOnceMore) {
  client_.logs["build"] = "2026-12-17T12:00:00Z hello\n2026-12-17T12:00:01Z __VORLANK_STEP__" +
                          nonce_ + " 1 0\n2026-12-17T12:00:02Z last";
  PodLogs logs(context());
  logs.FollowBuild();
  logs.FollowBuild();  // once only
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (sentinels().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  logs.StopBuild(rt::Scope());
  EXPECT_EQ(log_.data(), "hello\nlast");
  EXPECT_THAT(sentinels(), ElementsAre(std::pair<int64_t, int64_t>{1, 0}));
}

// Each service's log goes to the job log behind its label; Stop also ends a follower whose
// container says nothing.
TEST_F(PodLogsTest, ServicesAreFollowedBehindTheirLabelUntilStop) {
  client_.logs["svc-0-db"] = "one\ntwo";
  {
    PodLogs logs(context());
    logs.FollowService("svc-0-db", "db");
    logs.FollowService("svc-1-quiet", "quiet");  // no log yet: its stream stays silent
    logs.Stop();
  }
  EXPECT_EQ(log_.data(), "[service:db] one\n[service:db] two\n");
  EXPECT_THAT(client_.Calls(), Contains("logs svc-1-quiet tail=-1 follow"));
}

TEST_F(PodLogsTest, ServiceLogTails) {
  client_.logs["svc-0-db"] = "bye\n";
  client_.logs["svc-1-mute"] = "";
  const PodRef pod{client_, ns_, pod_name_};
  EXPECT_EQ(ServiceLogTail(rt::Scope(), pod, "svc-0-db"), "bye\n");
  EXPECT_EQ(ServiceLogTail(rt::Scope(), pod, "svc-1-mute"), "(no output)");
  EXPECT_EQ(ServiceLogTail(rt::Scope(), pod, "svc-2-gone"), "(logs unavailable)");
  EXPECT_THAT(client_.Calls(), Contains("logs svc-0-db tail=20"));
}

}  // namespace
}  // namespace brelmoth::executor::kubernetes
