#include "internal/gitsrc/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "internal/rt/event.h"

namespace brelmoth::gitsrc {
namespace {

using namespace std::chrono_literals;

// A Job whose process never ends, not even when killed: a git stuck in the kernel. Its waits
// end only with their scope, or when the test lets go.
class StuckJob : public jobobject::Job {
 public:
  explicit StuckJob(rt::Event& release) : release_(release) {}
  rt::Error Start(const jobobject::Command&) override { return {}; }
  rt::Result<jobobject::ExitStatus> Wait(const rt::Scope& scope) override {
    if (rt::WaitAny({scope, release_.AsScope()}) == 0) return rt::Fail(scope.Err());
    return jobobject::ExitStatus{.Code = -1, .Signal = 9};
  }
  rt::Error Interrupt() override { return {}; }
  rt::Error Terminate() override { return {}; }
  rt::Error Close() override { return {}; }
  int Pid() const override { return 4242; }
  jobobject::Containment Kind() const override { return jobobject::Containment::kSubreaper; }

 private:
  rt::Event& release_;
};

TEST(RunProcessTest, AKilledCommandThatDoesNotEndIsGivenUpOnAfterTheGrace) {
  rt::Event release;
  const rt::Scope scope = rt::Scope().Child();
  scope.Cancel();
  auto newJob = [&release]() -> rt::Result<std::unique_ptr<jobobject::Job>> {
    return std::make_unique<StuckJob>(release);
  };
  // A scope that has ended starts nothing.
  ProcessExit exit = runProcess(scope, ProcessSpec{.program = "git"}, 50ms, newJob);
  EXPECT_EQ(exit.exit_code, -1);
  EXPECT_TRUE(rt::Is(exit.err, rt::ErrCanceled)) << exit.err.Message();

  const rt::Scope live = rt::Scope().Child();
  auto done = std::async(std::launch::async, [&] {
    return runProcess(live, ProcessSpec{.program = "git"}, 50ms, newJob);
  });
  live.Cancel();
  const bool ended = done.wait_for(20s) == std::future_status::ready;
  release.Set();  // without the bound, lets the test end and fail rather than hang
  EXPECT_TRUE(ended) << "runProcess waited for a killed command without a limit";
  exit = done.get();
  EXPECT_EQ(exit.exit_code, -1);
  EXPECT_TRUE(exit.err) << "a command that never ended has no result of its own";
}

}  // namespace
}  // namespace brelmoth::gitsrc
