// The coordinator-backed uploader of the job log: acknowledges the lease, sends the log in
// chunks from a loop of its own (or an empty request that keeps the lease), follows the job
// status the coordinator reports and sends the final update until it is recorded.
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/api/errors.h"
#include "internal/job/uploader.h"
#include "internal/rt/event.h"
#include "internal/rt/rfc3339.h"

namespace brelmoth::job {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kDefaultChunk = 1 << 20;
constexpr rt::Duration kDefaultInterval = 30s;
constexpr int kMaxPasses = 10000;

// Doubling delays between `first` and `most`.
class Delays {
 public:
  Delays(rt::Duration first, rt::Duration most) : next_(first), most_(most) {}
  rt::Duration Next(rt::Duration least) {
    rt::Duration d = std::max(next_, least);
    next_ = std::min(next_ * 2, most_);
    return std::min(d, std::max(most_, least));
  }

 private:
  rt::Duration next_;
  rt::Duration most_;
};

class TraceUploader : public Uploader {
 public:
  explicit TraceUploader(UploaderConfig cfg) : cfg_(std::move(cfg)) {
    if (cfg_.MaxChunkBytes <= 0) cfg_.MaxChunkBytes = kDefaultChunk;
    if (cfg_.UpdateInterval <= rt::Duration::zero()) cfg_.UpdateInterval = kDefaultInterval;
    if (cfg_.HeartbeatInterval <= rt::Duration::zero()) cfg_.HeartbeatInterval = kDefaultInterval;
    if (cfg_.MinRetryDelay <= rt::Duration::zero()) cfg_.MinRetryDelay = 1s;
    interval_ = cfg_.UpdateInterval;
  }
  ~TraceUploader() override { Stop(); }

  rt::Error Acknowledge(const rt::Scope& scope, api::Time deadline) override {
    const auto left = deadline - std::chrono::system_clock::now();
    const rt::Scope ack = scope.WithTimeout(std::chrono::duration_cast<rt::Duration>(left));
    Delays delays(500ms, 5s);
    for (;;) {
      auto [res, err] = update(ack, api::JobUpdateRequest{.State = "running"});
      observe(res.JobStatus, res.UpdateInterval);
      if (!err) return {};
      if (api::StatusOf(err) == 403) {
        markAborted(res.JobStatus, "job token refused at acknowledgement");
        return rt::Error::WithCause("job lease lost: the job token was refused", err);
      }
      auto [retry, least] = api::Retryable(err);
      if (!retry) return rt::Wrap(err, "acknowledge lease");
      if (rt::Sleep(ack, delays.Next(least))) {
        return rt::Wrapf(err, "acknowledge lease before {}", rt::FormatRFC3339(deadline, rt::Fraction::kNone));
      }
    }
  }

  void Start(const rt::Scope& scope) override {
    std::lock_guard lock(mu_);
    if (loop_.joinable()) return;
    loop_ = std::thread([this, scope] { loop(scope); });
  }

  void Stop() override {
    stop_.Set();
    std::lock_guard lock(mu_);
    if (loop_.joinable()) loop_.join();
  }

  bool Aborted() const override {
    std::lock_guard lock(state_mu_);
    return aborted_;
  }
  bool CancelRequested() const override {
    std::lock_guard lock(state_mu_);
    return canceled_;
  }

  FinishResult Finish(const rt::Scope& scope, std::string_view state, std::string_view reason,
                      std::optional<int> exit_code) override {
    Stop();
    if (Aborted()) return FinishResult{.Aborted = true};
    const trace::LogChecksum sum = cfg_.Buffer->Checksum();
    const api::JobUpdateRequest request{
        .State = std::string(state),
        .FailureReason = std::string(reason),
        .ExitCode = exit_code,
        .Output = api::OutputChecksum{.Checksum = sum.checksum, .Bytesize = sum.size}};
    Delays delays(cfg_.MinRetryDelay, 30s);
    rt::Error kept;
    for (;;) {
      if (rt::Error err = flush(scope); err && scope.Done()) return FinishResult{.Err = err};
      if (Aborted()) return FinishResult{.Aborted = true};
      auto [res, err] = update(scope, request);
      if (res.UpdateInterval > rt::Duration::zero()) setInterval(res.UpdateInterval);
      rt::Duration least{};
      const int status = res.StatusCode;
      if (!err && status == 200) return FinishResult{.Recorded = true, .JobStatus = res.Status};
      if (!err && status == 202) {
        least = tickInterval();
        kept = rt::Error("final update accepted but not recorded yet (202)");
      } else if (api::StatusOf(err) == 403) {
        return FinishResult{.JobStatus = res.JobStatus, .Aborted = true};
      } else if (api::StatusOf(err) == 409) {
        return FinishResult{.JobStatus = res.JobStatus,
                            .Err = rt::Wrap(err, "final update conflict")};
      } else {
        auto [retry, retry_after] = api::Retryable(err);
        if (!retry) return FinishResult{.Err = rt::Wrap(err, "final update")};
        least = retry_after;
        kept = err;
      }
      if (rt::Sleep(scope, delays.Next(least))) {
        return FinishResult{.Err = rt::Wrap(kept, "final update not recorded")};
      }
    }
  }

 private:
  std::pair<api::UpdateResult, rt::Error> update(const rt::Scope& scope,
                                                 const api::JobUpdateRequest& request) {
    return cfg_.API->UpdateJob(scope, cfg_.JobID, cfg_.Token, request);
  }

  rt::Duration tickInterval() const {
    std::lock_guard lock(state_mu_);
    return std::max<rt::Duration>(std::min(cfg_.HeartbeatInterval, interval_), 1s);
  }

  void setInterval(rt::Duration d) {
    std::lock_guard lock(state_mu_);
    interval_ = d;
  }

  void observe(const std::string& status, rt::Duration interval) {
    bool cancel = false, abort = false;
    {
      std::lock_guard lock(state_mu_);
      if (interval > rt::Duration::zero()) interval_ = interval;
      if ((status == "failed" || status == "success" || status == "canceled") && !aborted_) {
        aborted_ = abort = true;
      } else if (status == "canceling" && !canceled_) {
        canceled_ = cancel = true;
      }
    }
    if (cancel && cfg_.OnCancel) cfg_.OnCancel();
    if (abort && cfg_.OnAbort) cfg_.OnAbort(status, "server reported the job finished");
  }

  void markAborted(const std::string& status, std::string_view cause) {
    {
      std::lock_guard lock(state_mu_);
      if (aborted_) return;
      aborted_ = true;
    }
    if (cfg_.OnAbort) cfg_.OnAbort(status, cause);
  }

  void setSent(int64_t offset) {
    int64_t grown = 0;
    {
      std::lock_guard lock(state_mu_);
      grown = offset - sent_;
      sent_ = offset;
    }
    if (grown > 0 && cfg_.OnSent) cfg_.OnSent(grown);
  }

  int64_t sent() const {
    std::lock_guard lock(state_mu_);
    return sent_;
  }

  // Reads one log reply; an error only for failures that are not the coordinator's verdict.
  rt::Error handleTrace(const api::TraceResult& res, const rt::Error& err, int64_t stored) {
    observe(res.JobStatus, res.UpdateInterval);
    if (res.HasRange && (res.StatusCode == 202 || res.StatusCode == 416)) {
      setSent(std::min(res.Range, stored));
    }
    if (!err) return {};
    const int status = api::StatusOf(err);
    if (status == 403) {
      markAborted(res.JobStatus, "job token refused");
      return {};
    }
    if (status == 413 && api::CodeOf(err) == "TRACE_SIZE_EXCEEDED") {
      markAborted(res.JobStatus.empty() ? "failed" : res.JobStatus,
                  "job log size limit exceeded on the server");
      return {};
    }
    if (status == 416) return {};
    return err;
  }

  // One upload: the stored bytes the coordinator does not hold, or a heartbeat.
  rt::Error sync(const rt::Scope& scope, bool heartbeat) {
    std::lock_guard send(send_mu_);
    if (sent() < cfg_.Buffer->Size()) {
      for (int pass = 0; pass < kMaxPasses; ++pass) {
        const int64_t from = sent(), size = cfg_.Buffer->Size();
        if (Aborted() || from >= size) return {};
        auto chunk = cfg_.Buffer->ReadRange(from, std::min(size, from + cfg_.MaxChunkBytes));
        if (!chunk) return chunk.error();
        auto [res, err] = cfg_.API->PatchTrace(scope, cfg_.JobID, cfg_.Token, from, *chunk);
        if (rt::Error handled = handleTrace(res, err, size)) return handled;
        if (res.StatusCode == 202 && sent() <= from) {
          return rt::Error("trace upload made no progress");
        }
      }
      return rt::Error("trace upload did not converge");
    }
    if (!heartbeat) return {};
    auto [res, err] =
        cfg_.API->PatchTrace(scope, cfg_.JobID, cfg_.Token, 0, std::optional<std::string_view>());
    return handleTrace(res, err, cfg_.Buffer->Size());
  }

  rt::Error flush(const rt::Scope& scope) {
    Delays delays(cfg_.MinRetryDelay, 30s);
    for (;;) {
      if (Aborted()) return {};
      rt::Error err = sync(scope, false);
      if (!err && sent() >= cfg_.Buffer->Size()) return {};
      rt::Duration least{};
      if (err && api::StatusOf(err) != 0) {
        auto [retry, retry_after] = api::Retryable(err);
        if (!retry) return rt::Wrap(err, "upload job log");
        least = retry_after;
      }
      if (rt::Error slept = rt::Sleep(scope, delays.Next(least))) {
        return rt::Wrap(err ? err : slept, "upload job log");
      }
    }
  }

  void loop(const rt::Scope& scope) {
    for (;;) {
      const rt::Scope tick = scope.WithTimeout(tickInterval());
      const size_t which = rt::WaitAny({stop_.AsScope(), scope, tick});
      tick.Cancel();
      if (which != 2 || Aborted()) return;
      rt::Error err = sync(scope, true);
      if (err && !rt::Is(err, rt::ErrCanceled) && !rt::Is(err, rt::ErrDeadlineExceeded)) {
        cfg_.Logger.Debug("trace update failed", {{"error", err}});
      }
    }
  }

  UploaderConfig cfg_;
  mutable std::mutex state_mu_;  // guards interval_, sent_, canceled_, aborted_; leaf lock
  rt::Duration interval_{};
  int64_t sent_ = 0;
  bool canceled_ = false;
  bool aborted_ = false;
  std::mutex send_mu_;  // one upload at a time, so chunks go out in offset order
  std::mutex mu_;       // guards loop_
  std::thread loop_;
  rt::Event stop_;
};

}  // namespace

std::unique_ptr<Uploader> NewTraceUploader(UploaderConfig config) {
  return std::make_unique<TraceUploader>(std::move(config));
}

}  // namespace brelmoth::job
