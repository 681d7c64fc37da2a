// What the job runner needs of the job-log uploader, behind an interface so that tests can drive
// the coordinator's answers (cancel, end, refused token) without a network.
//
// The production implementation (NewTraceUploader) is trace::Uploader over the coordinator
// client.
// Callbacks are called from the uploader's own thread, never under a lock of the job runner.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/api/client.h"
#include "internal/api/messages.h"
#include "internal/log/log.h"
#include "internal/rt/duration.h"
#include "internal/rt/error.h"
#include "internal/rt/scope.h"
#include "internal/trace/buffer.h"

namespace brelmoth::job {

struct UploaderConfig {
  api::Client* API = nullptr;  // not owned; outlives the uploader
  int64_t JobID = 0;
  std::string Token;                // the job token
  trace::Buffer* Buffer = nullptr;  // not owned; outlives the uploader
  log::Logger Logger;
  int64_t MaxChunkBytes = 0;
  rt::Duration UpdateInterval{};
  rt::Duration HeartbeatInterval{};
  std::function<void()> OnCancel;
  std::function<void(std::string_view job_status, std::string_view cause)> OnAbort;
  std::function<void(int64_t bytes)> OnSent;
  rt::Duration MinRetryDelay{};
};

struct FinishResult {
  bool Recorded = false;  // the coordinator recorded the final update
  std::string JobStatus;  // the job status the coordinator reported
  bool Aborted = false;   // no final update was sent: the job turned out ended
  rt::Error Err;
};

class Uploader {
 public:
  virtual ~Uploader() = default;
  // Reports "running" until the coordinator accepts it or `deadline` passes.
  virtual rt::Error Acknowledge(const rt::Scope& scope, api::Time deadline) = 0;
  // Starts the background upload loop, which ends with `scope` or Stop.
  virtual void Start(const rt::Scope& scope) = 0;
  // Ends the loop and waits for it; idempotent.
  virtual void Stop() = 0;
  virtual bool Aborted() const = 0;
  virtual bool CancelRequested() const = 0;
  // Stops the loop, sends the rest of the log and the final update.
  virtual FinishResult Finish(const rt::Scope& scope, std::string_view state,
                              std::string_view reason, std::optional<int> exit_code) = 0;
};

using UploaderFactory = std::function<std::unique_ptr<Uploader>(UploaderConfig config)>;

// The coordinator-backed uploader.
std::unique_ptr<Uploader> NewTraceUploader(UploaderConfig config);

}  // namespace brelmoth::job
