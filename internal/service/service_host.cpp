/*
 * Runs the serve function and a reader of control requests as two tasks that feed one event queue,
 * while Execute's own thread takes events from it and pushes the status reports. A stop request
 * does not end the loop: it hands a name to the serve function and starts the progress ticks, and
 * the loop ends when that function's exit code arrives.
 */
#include "internal/service/service_host.h"

#include <optional>
#include <variant>

#include "internal/rt/scope.h"
#include "internal/rt/task_group.h"

namespace brelmoth::service {
namespace {

constexpr uint32_t kStopWaitHintMs = 30000;

struct ServeExited {
  int code;
};
using Event = std::variant<ControlRequest, ServeExited>;

}  // namespace

ServiceStatus StoppedStatus(std::pair<bool, uint32_t> result) {
  const auto [service_specific, code] = result;
  if (!service_specific) return {.state = ServiceState::kStopped};
  return {.state = ServiceState::kStopped,
          .win32ExitCode = kErrorServiceSpecific,
          .serviceSpecificExitCode = code};
}

std::string StopName(ServiceControl control) {
  switch (control) {
    case ServiceControl::kStop:
      return "service stop";
    case ServiceControl::kShutdown:
      return "service shutdown";
    case ServiceControl::kPreShutdown:
      return "service pre-shutdown";
    default:
      return "";
  }
}

std::pair<bool, uint32_t> ServiceHandler::Execute(rt::Queue<ControlRequest>& requests,
                                                  rt::Queue<ServiceStatus>& status) {
  const rt::Scope forever;
  (void)status.Push(forever, {.state = ServiceState::kStartPending});

  // Control requests and the serve function's end arrive on one queue, so that one wait sees
  // whichever comes first.
  rt::Queue<Event> events(4);
  rt::Queue<std::string> stop_names(2);
  rt::Scope done = rt::Scope::Background().Child();
  rt::TaskGroup tasks;
  tasks.Spawn("service-control", [&] {
    while (true) {
      auto request = requests.Pop(done);
      if (!request || events.Push(done, Event(*request))) return;
    }
  });
  tasks.Spawn("service-serve", [&] {
    // The push waits without a deadline, so the exit code gets through even when requests fill the
    // queue's 4 places; the loop below reads on until it sees it.
    const int code = serve_(stop_names);
    (void)events.Push(forever, Event(ServeExited{code}));
  });

  (void)status.Push(forever, {.state = ServiceState::kRunning,
                              .accepts = kAcceptStop | kAcceptShutdown | kAcceptPreShutdown});
  uint32_t check_point = 0;
  std::optional<rt::TimePoint> next_tick;  // set once stopping
  auto report_stop_pending = [&] {
    (void)status.Push(forever, {.state = ServiceState::kStopPending,
                                .checkPoint = ++check_point,
                                .waitHintMs = kStopWaitHintMs});
  };
  while (true) {
    // Before a stop the wait has no deadline, so an empty result below means that the tick came
    // due.
    rt::Scope wait = next_tick ? rt::Scope::Background().WithDeadline(*next_tick) : forever;
    auto event = events.Pop(wait);
    if (!event) {  // a progress tick
      report_stop_pending();
      next_tick = rt::Clock::now() + progress_;
      continue;
    }
    if (auto* exited = std::get_if<ServeExited>(&*event)) {
      code_ = exited->code;
      break;
    }
    const ControlRequest& request = std::get<ControlRequest>(*event);
    if (request.control == ServiceControl::kInterrogate) {
      (void)status.Push(forever, request.current);
      continue;
    }
    const std::string name = StopName(request.control);
    if (name.empty()) continue;
    // next_tick also marks that stopping has begun. With a 5 s interval, a stop at 0 s reports
    // check point 1, a shutdown at 2 s reports 2 without moving the tick, and the tick at 5 s
    // reports 3.
    if (!next_tick) {
      std::string first = name;
      (void)stop_names.TryPush(first);
      next_tick = rt::Clock::now() + progress_;
    }
    report_stop_pending();
  }
  // The control task may still be waiting for a request; without this cancel, Wait would not
  // return.
  done.Cancel();
  tasks.Wait();
  // A negative code wraps in the cast: -1 is returned as 4294967295.
  if (code_ != 0) return {true, static_cast<uint32_t>(code_)};
  return {false, 0};
}

}  // namespace brelmoth::service
