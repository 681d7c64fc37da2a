/*
 * Runs Execute on a second thread, feeds control requests into one queue and compares the reports
 * popped from the other in order, so a missing or extra report upsets the comparisons after it.
 * The serve functions are lambdas, two of which wait on an event so that the test decides when the
 * runner ends. Each test calls Start once and then Join, after which the result and the recorded
 * names can be read.
 */
#include "internal/service/service_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/rt/event.h"

namespace brelmoth::service {
namespace {

using namespace std::chrono_literals;

const ServiceStatus kStartPending{.state = ServiceState::kStartPending};
const ServiceStatus kRunning{.state = ServiceState::kRunning,
                             .accepts = kAcceptStop | kAcceptShutdown | kAcceptPreShutdown};

ServiceStatus stopPending(uint32_t check_point) {
  return {.state = ServiceState::kStopPending, .checkPoint = check_point, .waitHintMs = 30000};
}

// Drives a handler on a thread of its own through its two queues.
class ServiceHostTest : public ::testing::Test {
 protected:
  void Start(ServiceHandler& handler) {
    // The thread holds the handler by reference and writes result_, so the handler must live until
    // Join and result_ may be read only after it.
    thread_ = std::thread([&] { result_ = handler.Execute(requests_, status_); });
  }
  ServiceStatus Next() {
    // The time limit turns a report that does not come into a failure instead of a hang.
    auto s = status_.Pop(rt::Scope::Background().WithTimeout(30s));
    EXPECT_TRUE(s.has_value());
    return s ? *s : ServiceStatus{};
  }
  void Send(ServiceControl control, ServiceStatus current = {}) {
    ASSERT_FALSE(requests_.Push(rt::Scope(), {.control = control, .current = current}));
  }
  std::pair<bool, uint32_t> Join() {
    thread_.join();
    return result_;
  }

  rt::Queue<ControlRequest> requests_{8};
  rt::Queue<ServiceStatus> status_{64};
  std::thread thread_;
  std::pair<bool, uint32_t> result_;
};

TEST_F(ServiceHostTest, OnlyTheFirstStopRequestReachesTheRunner) {
  std::vector<std::string> names;
  rt::Event may_end;
  ServiceHandler handler(
      [&](rt::Queue<std::string>& stop) {
        // Takes the first name, then holds the runner open; the drain after the event would pick
        // up a name pushed by a later request.
        names.push_back(*stop.Pop(rt::Scope()));
        (void)may_end.Wait(rt::Scope());
        while (auto more = stop.TryPop()) names.push_back(*more);
        return 0;
      },
      1h);
  Start(handler);
  EXPECT_EQ(Next(), kStartPending);
  EXPECT_EQ(Next(), kRunning);
  Send(ServiceControl::kOther);  // ignored
  // 5 differs from the 0x105 of the RUNNING report, so a match proves that the answer is the
  // request's own status.
  ServiceStatus current{.state = ServiceState::kRunning, .accepts = 5};
  Send(ServiceControl::kInterrogate, current);
  EXPECT_EQ(Next(), current);
  Send(ServiceControl::kStop);
  // Ticks are an hour apart here, so check points 1 to 3 come from the three requests alone.
  EXPECT_EQ(Next(), stopPending(1));
  Send(ServiceControl::kShutdown);
  EXPECT_EQ(Next(), stopPending(2));
  Send(ServiceControl::kPreShutdown);
  EXPECT_EQ(Next(), stopPending(3));
  may_end.Set();
  EXPECT_EQ(Join(), std::make_pair(false, 0u));
  EXPECT_EQ(names, std::vector<std::string>{"service stop"});
  EXPECT_EQ(handler.Code(), 0);
}

TEST_F(ServiceHostTest, ReportsProgressUntilTheRunnerEndsWithItsCode) {
  rt::Event may_end;
  ServiceHandler handler(
      [&](rt::Queue<std::string>& stop) {
        EXPECT_EQ(*stop.Pop(rt::Scope()), "service pre-shutdown");
        (void)may_end.Wait(rt::Scope());
        return 1;
      },
      10ms);
  Start(handler);
  EXPECT_EQ(Next(), kStartPending);
  EXPECT_EQ(Next(), kRunning);
  Send(ServiceControl::kPreShutdown);
  for (uint32_t cp = 1; cp <= 4; ++cp) EXPECT_EQ(Next(), stopPending(cp));  // 3 by ticks
  // Further ticks may report until the serve function returns; they stay unread in status_, which
  // has room for 64.
  may_end.Set();
  EXPECT_EQ(Join(), std::make_pair(true, 1u));
  EXPECT_EQ(handler.Code(), 1);
}

TEST_F(ServiceHostTest, ARunnerThatEndsByItselfEndsTheService) {
  ServiceHandler handler([](rt::Queue<std::string>&) { return 3; });
  Start(handler);
  EXPECT_EQ(Next(), kStartPending);
  // The RUNNING report is pushed here too and stays unread.
  EXPECT_EQ(Join(), std::make_pair(true, 3u));
}

TEST(StopName, NamesTheStopControls) {
  EXPECT_EQ(StopName(ServiceControl::kStop), "service stop");
  EXPECT_EQ(StopName(ServiceControl::kShutdown), "service shutdown");
  EXPECT_EQ(StopName(ServiceControl::kPreShutdown), "service pre-shutdown");
  EXPECT_EQ(StopName(ServiceControl::kInterrogate), "");
}

}  // namespace
}  // namespace brelmoth::service
