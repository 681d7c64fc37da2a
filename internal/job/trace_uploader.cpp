// The production uploader: the job-log uploader of the trace module, talking to the coordinator
// through the runner's shared client with the job's ID and token.
#include <memory>

#include "internal/job/uploader.h"
#include "internal/trace/client.h"
#include "internal/trace/uploader.h"

namespace brelmoth::job {
namespace {

// Adapts trace::Uploader to the job runner's Uploader interface, so that the runner needs neither
// the configuration nor the result type of the trace client. NewTraceUploader translates the
// runner's configuration into a trace::Config, and the adapter built from it forwards its calls to
// the one trace::Uploader it owns. Finish copies the trace result field by field into the runner's
// own FinishResult.
class TraceUploader final : public Uploader {
 public:
  explicit TraceUploader(trace::Config cfg) : up_(std::move(cfg)) {}

  rt::Error Acknowledge(const rt::Scope& scope, api::Time deadline) override {
    return up_.Acknowledge(scope, deadline);
  }
  void Start(const rt::Scope& scope) override { up_.Start(scope); }
  void Stop() override { up_.Stop(); }
  bool Aborted() const override { return up_.Aborted(); }
  bool CancelRequested() const override { return up_.CancelRequested(); }
  FinishResult Finish(const rt::Scope& scope, std::string_view state, std::string_view reason,
                      std::optional<int> exit_code) override {
    trace::FinishResult r = up_.Finish(scope, state, reason, exit_code);
    return FinishResult{
        .Recorded = r.Recorded, .JobStatus = r.JobStatus, .Aborted = r.Aborted, .Err = r.Err};
  }

 private:
  trace::Uploader up_;
};

}  // namespace

std::unique_ptr<Uploader> NewTraceUploader(UploaderConfig config) {
  // Without an API or a Buffer the result is null, so callers must test it before use; the test
  // also guards the dereference of config.API below.
  if (config.API == nullptr || config.Buffer == nullptr) return nullptr;
  trace::Config cfg;
  cfg.Client = std::make_shared<trace::JobClient>(*config.API, config.JobID, config.Token);
  cfg.Buffer = config.Buffer;
  cfg.Logger = config.Logger;
  cfg.MaxChunkBytes = config.MaxChunkBytes;
  cfg.UpdateInterval = config.UpdateInterval;
  cfg.HeartbeatInterval = config.HeartbeatInterval;
  cfg.OnCancel = std::move(config.OnCancel);
  // Wrapped only when set: a lambda around an empty function would make cfg.OnAbort look set and
  // throw when called.
  if (config.OnAbort) {
    cfg.OnAbort = [on_abort = std::move(config.OnAbort)](const trace::AbortReason& reason) {
      on_abort(reason.JobStatus, reason.Cause);
    };
  }
  cfg.OnSent = std::move(config.OnSent);
  cfg.MinRetryDelay = config.MinRetryDelay;
  return std::make_unique<TraceUploader>(std::move(cfg));
}

}  // namespace brelmoth::job
