// An in-memory service control manager for tests: it keeps services by name, records every
// call, counts the handles that are open and fails an operation on request.
//
// Not thread-safe. The fake must outlive every connection and handle it gives out.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/service/scm.h"

namespace brelmoth::service {

struct FakeService {
  ServiceDefinition Definition;
  ServiceState State = ServiceState::kStopped;
  std::optional<RecoveryActions> Recovery;
  std::optional<uint32_t> PreShutdownMilliseconds;
  // What Start does: the state it moves to.
  ServiceState StateAfterStart = ServiceState::kRunning;
  // What STOP does: the state it moves to and, while that is STOP_PENDING, which query reads
  // STOPPED (the first is 1; 0 or less: none).
  ServiceState StateAfterStop = ServiceState::kStopped;
  int QueriesUntilStopped = -1;
  // How many queries after STOP fail.
  int FailingQueriesAfterStop = 0;
};

class FakeServiceControlManager : public ServiceControlManager {
 public:
  rt::Result<std::unique_ptr<ScmConnection>> Connect() override;

  // Services by name. A service marked for deletion is removed at once.
  std::map<std::string, FakeService> Services;
  // Every call in order: "connect", "open <name>", "create <name>", "query <name>",
  // "start <name>", "stop <name>", "recovery <name>", "preshutdown <name> <ms>",
  // "delete <name>".
  std::vector<std::string> Calls;
  // The error an operation returns instead of acting, by the first word of its call.
  std::map<std::string, rt::Error> Failures;

  // Connections and service handles not yet closed.
  int OpenHandles() const { return open_handles_; }

 private:
  friend class FakeConnection;
  friend class FakeHandle;
  rt::Error call(const std::string& operation, const std::string& subject);
  int open_handles_ = 0;
};

}  // namespace brelmoth::service
