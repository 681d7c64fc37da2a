#include "internal/service/dispatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "internal/service/fake_dispatcher.h"

namespace brelmoth::service {
namespace {

using namespace std::chrono_literals;

TEST(RunAsService, AProcessThatIsNoServiceLeavesTheStopToItsCaller) {
  const std::shared_ptr<ServiceDispatcher> this_systems = NewServiceDispatcher();
  FakeServiceDispatcher not_a_service;
  not_a_service.Service = false;
  for (ServiceDispatcher* dispatcher :
       {this_systems.get(), static_cast<ServiceDispatcher*>(&not_a_service)}) {
    bool served = false;
    EXPECT_EQ(RunAsService(*dispatcher,
                           [&](rt::Queue<std::string>&) {
                             served = true;
                             return 0;
                           }),
              std::nullopt);
    EXPECT_FALSE(served);
  }
  EXPECT_EQ(not_a_service.Name, "");  // never dispatched
}

TEST(RunAsService, ThisSystemsDispatcherCannotRunAService) {
  ServiceHandler handler([](rt::Queue<std::string>&) { return 0; });
  EXPECT_TRUE(rt::Is(NewServiceDispatcher()->Run("brelmoth-code-runner", handler),
                     ErrDispatcherUnavailable));
}

TEST(RunAsService, AFailedDispatcherEndsTheRunWithOne) {
  FakeServiceDispatcher dispatcher;
  dispatcher.Failure = rt::Error("the service process could not connect to the service controller");
  bool served = false;
  EXPECT_EQ(RunAsService(dispatcher,
                         [&](rt::Queue<std::string>&) {
                           served = true;
                           return 0;
                         }),
            1);
  EXPECT_FALSE(served);
  EXPECT_EQ(dispatcher.Name, "brelmoth-code-runner");
}

// A stop request of the service manager reaches the serve function, and its exit code is the
// run's and the STOPPED report's: 0 as success, any other as a service-specific code.
TEST(RunAsService, ServesUntilStoppedAndReportsTheExitCode) {
  for (int code : {0, 1, 7}) {
    SCOPED_TRACE(code);
    FakeServiceDispatcher dispatcher;
    std::optional<int> result;
    std::thread run([&] {
      result = RunAsService(dispatcher, [&](rt::Queue<std::string>& stop) {
        auto name = stop.Pop(rt::Scope());
        EXPECT_EQ(name.value_or(""), "service stop");
        return code;
      });
    });
    auto next = [&] {
      auto s = dispatcher.Status.Pop(rt::Scope::Background().WithTimeout(30s));
      EXPECT_TRUE(s.has_value());
      return s.value_or(ServiceStatus{.state = ServiceState::kPaused});
    };
    EXPECT_EQ(next().state, ServiceState::kStartPending);
    EXPECT_EQ(next().state, ServiceState::kRunning);
    ASSERT_FALSE(dispatcher.Requests.Push(rt::Scope(), {.control = ServiceControl::kStop}));
    ServiceStatus pending = next();
    EXPECT_EQ(pending.state, ServiceState::kStopPending);
    EXPECT_EQ(pending.checkPoint, 1u);
    ServiceStatus stopped = next();
    while (stopped.state == ServiceState::kStopPending) stopped = next();  // a slow machine's ticks
    run.join();
    EXPECT_EQ(result, code);
    EXPECT_EQ(stopped.state, ServiceState::kStopped);
    EXPECT_EQ(stopped.win32ExitCode, code == 0 ? 0u : kErrorServiceSpecific);
    EXPECT_EQ(stopped.serviceSpecificExitCode, static_cast<uint32_t>(code));
    EXPECT_EQ(dispatcher.Name, "brelmoth-code-runner");
  }
}

}  // namespace
}  // namespace brelmoth::service
