// The coordinator's side of one running job, served by a FakeCoordinator: the job log as the
// runner sent it and every job update, with the job status the coordinator reports.
//
// Log requests (PATCH .../jobs/<id>/trace) append a chunk whose Content-Range starts where the
// stored log ends and answer 202 with "Range: 0-<stored bytes>"; a chunk that starts elsewhere
// gets 416 with the same Range; a request without a chunk is a heartbeat (202). Job updates
// (PUT .../jobs/<id>) are recorded and answered 200 with {"id":<id>,"status":<state>}. Every
// reply carries "Job-Status" (SetJobStatus; "running" at first). Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/testing/fake_coordinator.h"

namespace brelmoth::testing {

// One recorded job update.
struct JobUpdate {
  std::string state;
  std::string failure_reason;    // empty when not sent
  std::optional<int> exit_code;  // absent when not sent
  std::string checksum;          // output.checksum, empty when not sent
  int64_t bytesize = -1;         // output.bytesize, -1 when not sent
};

class FakeJob {
 public:
  // Installs the job's routes on `fake` (which must outlive this object's use).
  FakeJob(FakeCoordinator& fake, int64_t id);
  ~FakeJob();
  FakeJob(const FakeJob&) = delete;
  FakeJob& operator=(const FakeJob&) = delete;

  // The job status reported with every later reply ("running", "canceling", "canceled", ...).
  void SetJobStatus(std::string status);

  std::string Log() const;
  std::vector<JobUpdate> Updates() const;
  // Waits until the stored log contains `text`; false on timeout.
  bool WaitForLog(std::string_view text, std::chrono::milliseconds timeout) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace brelmoth::testing
