/*
 * Moves the log from the buffer to the coordinator and reports the job's state, retrying with
 * back-off delays. The background loop, Flush and Finish meet in sync, which sends chunks from
 * sent_ onward; handleTrace turns each reply into a new sent_, an abort or an error. An abort
 * found there is not returned as an error, so callers test Aborted() after an upload. Finish must
 * stop the loop first, then alternates between flushing and sending the final update, since a
 * reply may move sent_ back.
 */
#include "internal/trace/uploader.h"

#include <algorithm>
#include <utility>

#include "internal/api/errors.h"
#include "internal/backoff/backoff.h"
#include "internal/rt/rfc3339.h"

namespace brelmoth::trace {

const rt::Error ErrLeaseLost("job lease lost: the job token was refused");

namespace {

using std::chrono::milliseconds;

constexpr rt::Duration kAckInitialDelay = milliseconds(500);
constexpr rt::Duration kAckMaxDelay = std::chrono::seconds(5);
constexpr std::string_view kServerFinished = "server reported the job finished";

bool finishedStatus(std::string_view status) {
  return status == "failed" || status == "success" || status == "canceled";
}

// A 409 the coordinator asks to repeat (CONCURRENT_UPDATE) is not a conflict of outcomes.
bool isConflict(const rt::Error& err) {
  return api::StatusOf(err) == 409 && !api::Retryable(err).first;
}

Config withDefaults(Config cfg) {
  if (cfg.MaxChunkBytes <= 0) cfg.MaxChunkBytes = Uploader::kDefaultMaxChunkBytes;
  if (cfg.UpdateInterval <= rt::Duration::zero()) cfg.UpdateInterval = Uploader::kDefaultInterval;
  if (cfg.HeartbeatInterval <= rt::Duration::zero()) {
    cfg.HeartbeatInterval = Uploader::kDefaultInterval;
  }
  if (cfg.MinRetryDelay <= rt::Duration::zero()) cfg.MinRetryDelay = std::chrono::seconds(1);
  if (!cfg.Wait) cfg.Wait = backoff::Sleep;
  return cfg;
}

backoff::Backoff retryBackoff(rt::Duration initial, rt::Duration max) {
  backoff::Backoff b;
  b.Initial = initial;
  b.Max = max;
  return b;
}

}  // namespace

// interval_ reads cfg_, not the moved-from parameter; this works because cfg_ is declared first
// and so is initialized first.
Uploader::Uploader(Config cfg)
    : cfg_(withDefaults(std::move(cfg))), interval_(cfg_.UpdateInterval) {}

Uploader::~Uploader() {
  Stop();
  // Stop waits for done_, which the loop sets as its last step; the thread may still be returning
  // from that, so it is joined before the members go away.
  loop_task_.Wait();
}

rt::Error Uploader::wait(const rt::Scope& scope, rt::Duration d) const {
  return cfg_.Wait(scope, d);
}

rt::Duration Uploader::tickInterval() const {
  std::lock_guard lock(mu_);
  // A heartbeat of 30 s and a requested interval of 5 s give 5 s; a requested 0.2 s is raised to 1
  // s.
  return std::max(std::min(cfg_.HeartbeatInterval, interval_), kMinTick);
}

bool Uploader::Aborted() const {
  std::lock_guard lock(mu_);
  return aborted_;
}

bool Uploader::CancelRequested() const {
  std::lock_guard lock(mu_);
  return canceled_;
}

int64_t Uploader::Sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

void Uploader::takeInterval(rt::Duration update_interval) {
  if (update_interval <= rt::Duration::zero()) return;
  std::lock_guard lock(mu_);
  interval_ = update_interval;
}

void Uploader::observe(std::string_view job_status, rt::Duration update_interval) {
  bool cancel = false;
  bool abort = false;
  {
    std::lock_guard lock(mu_);
    if (update_interval > rt::Duration::zero()) interval_ = update_interval;
    if (finishedStatus(job_status)) {
      // Only the caller that flips the flag makes the callback, so two threads learning the same
      // news call it once between them.
      abort = !aborted_;
      aborted_ = true;
    } else if (job_status == "canceling") {
      cancel = !canceled_;
      canceled_ = true;
    }
  }
  if (cancel && cfg_.OnCancel) cfg_.OnCancel();
  if (abort && cfg_.OnAbort) {
    cfg_.OnAbort(AbortReason{std::string(job_status), std::string(kServerFinished)});
  }
}

void Uploader::markAborted(std::string_view job_status, std::string_view cause) {
  {
    std::lock_guard lock(mu_);
    // Callers run observe on the reply first, so a finished status in it has already aborted the
    // job and that cause is the one reported.
    if (aborted_) return;
    aborted_ = true;
  }
  if (cfg_.OnAbort) cfg_.OnAbort(AbortReason{std::string(job_status), std::string(cause)});
}

void Uploader::setSent(int64_t offset) {
  int64_t growth = 0;
  {
    std::lock_guard lock(mu_);
    growth = offset - sent_;
    sent_ = offset;
  }
  // A step back is not reported: going from 100 to 60 and back to 100 calls OnSent once, with 40.
  if (growth > 0 && cfg_.OnSent) cfg_.OnSent(growth);
}

rt::Error Uploader::Acknowledge(const rt::Scope& scope,
                                std::chrono::system_clock::time_point deadline) {
  const auto left = deadline - std::chrono::system_clock::now();
  // The deadline is wall-clock time while scopes run on rt::Clock, so the time left is carried
  // over; a past deadline gives a scope deadline that is past as well.
  const rt::Scope ack =
      scope.WithDeadline(rt::Clock::now() + std::chrono::duration_cast<rt::Duration>(left));
  backoff::Backoff delays = retryBackoff(kAckInitialDelay, kAckMaxDelay);
  for (;;) {
    auto [result, err] = cfg_.Client->UpdateJob(ack, api::JobUpdateRequest{.State = "running"});
    observe(result.JobStatus, result.UpdateInterval);
    if (!err) return {};
    if (api::StatusOf(err) == 403) {
      markAborted(result.JobStatus, "job token refused at acknowledgement");
      return ErrLeaseLost;
    }
    auto [retry, least] = api::Retryable(err);
    if (!retry) return rt::Wrap(err, "acknowledge lease");
    // A failed wait means the scope ended; the last failed update says more than that, so it is
    // the error returned.
    if (wait(ack, delays.NextAfter(least))) {
      return rt::Wrapf(err, "acknowledge lease before {}",
                       rt::FormatRFC3339(deadline, rt::Fraction::kNone));
    }
  }
}

void Uploader::Start(const rt::Scope& scope) {
  std::lock_guard lock(mu_);
  if (started_) return;
  started_ = true;
  // Spawned under mu_, so Stop cannot see started_ set without a loop to wait for, and the loop
  // blocks on mu_ until this returns.
  loop_task_.Spawn("trace-upload", [this, scope] { loop(scope); });
}

void Uploader::Stop() {
  stop_.Set();
  std::thread::id loop_id;
  {
    std::lock_guard lock(mu_);
    // Without a loop nobody sets done_, and waiting for it would hang.
    if (!started_) return;
    loop_id = loop_id_;
  }
  // A callback run by the loop may call Stop; waiting there would deadlock. An id not yet recorded
  // equals no running thread, so other callers wait as usual.
  if (std::this_thread::get_id() != loop_id) (void)done_.Wait(rt::Scope::Background());
}

void Uploader::loop(rt::Scope scope) {
  {
    std::lock_guard lock(mu_);
    loop_id_ = std::this_thread::get_id();
  }
  // Ticks wait in a scope that the stop signal ends too; uploads run in the caller's scope
  // alone, so a stop lets a chunk in flight finish.
  const rt::Scope ticks = scope.Child();
  rt::Scope::Callback on_stop = stop_.AsScope().OnDone([ticks] { ticks.Cancel(); });
  for (;;) {
    if (wait(ticks, tickInterval()) || ticks.Done() || Aborted()) break;
    rt::Error err = sync(scope, /*heartbeat=*/true);
    if (err && !rt::Is(err, rt::ErrCanceled)) {
      cfg_.Logger.Debug("trace update failed", {{"error", err}});
    }
  }
  on_stop.Reset();
  done_.Set();
}

rt::Error Uploader::sync(const rt::Scope& scope, bool heartbeat) {
  std::lock_guard send_lock(send_mu_);
  Buffer& buffer = *cfg_.Buffer;
  if (Sent() < buffer.Size()) {
    for (int pass = 0; pass < kMaxPasses; ++pass) {
      const int64_t offset = Sent();
      const int64_t stored = buffer.Size();
      if (Aborted() || offset >= stored) return {};
      // With 2500000 bytes stored and 1048576 per chunk, three requests carry 1048576, 1048576 and
      // 402848 bytes if each is confirmed in full.
      auto chunk = buffer.ReadRange(offset, offset + std::min(stored - offset, cfg_.MaxChunkBytes));
      if (!chunk) return chunk.error();
      auto [result, err] = cfg_.Client->PatchTrace(scope, offset, std::move(*chunk));
      if (rt::Error handled = handleTrace(result, err, stored)) return handled;
      // A 202 must move the coordinator's count forward. So must a 416 that points nowhere
      // new: resending the same chunk at once would only repeat the refusal.
      const int64_t now_sent = Sent();
      // A 416 that moves sent_ from 100 to 40 passes, and the next chunk starts at 40.
      if ((result.StatusCode == 202 && now_sent <= offset) ||
          (result.StatusCode == 416 && now_sent == offset)) {
        return rt::Error("trace upload made no progress");
      }
    }
    return rt::Error("trace upload did not converge");
  }
  if (!heartbeat) return {};
  const int64_t stored = buffer.Size();
  auto [result, err] = cfg_.Client->PatchTrace(scope, 0, std::nullopt);
  return handleTrace(result, err, stored);
}

rt::Error Uploader::handleTrace(const api::TraceResult& result, const rt::Error& err,
                                int64_t stored) {
  observe(result.JobStatus, result.UpdateInterval);
  if (result.HasRange && (result.StatusCode == 202 || result.StatusCode == 416)) {
    int64_t held = result.Range;
    // Clamped so that the next offset stays inside the buffer; ReadRange would refuse one past its
    // end.
    if (held > stored) {
      cfg_.Logger.Warn("server reports more trace bytes than the runner sent",
                       {{"server_bytes", held}, {"runner_bytes", stored}});
      held = stored;
    }
    setSent(held);
  }
  if (!err) return {};
  switch (api::StatusOf(err)) {
    case 403:
      markAborted(result.JobStatus, "job token refused");
      return {};
    case 413:
      if (api::CodeOf(err) != "TRACE_SIZE_EXCEEDED") return err;
      markAborted(result.JobStatus.empty() ? "failed" : result.JobStatus,
                  "job log size limit exceeded on the server");
      return {};
    case 416:
      return {};
    default:
      return err;
  }
}

rt::Error Uploader::Flush(const rt::Scope& scope) {
  backoff::Backoff delays = retryBackoff(cfg_.MinRetryDelay, kMaxRetryDelay);
  if (Aborted()) return {};
  for (;;) {
    rt::Error err = sync(scope, /*heartbeat=*/false);
    // An abort learned by this upload ends it now rather than after a pointless wait.
    if (Aborted() || (!err && Sent() >= cfg_.Buffer->Size())) return {};
    rt::Duration least{};
    if (err) {
      auto [retry, retry_after] = api::Retryable(err);
      // An error with no HTTP status, such as the no-progress error from sync, is retried even
      // when Retryable says no.
      if (!retry && api::StatusOf(err) != 0) return rt::Wrap(err, "upload job log");
      least = retry_after;
    }
    if (rt::Error ended = wait(scope, delays.NextAfter(least))) {
      return rt::Wrap(err ? err : ended, "upload job log");
    }
  }
}

FinishResult Uploader::Finish(const rt::Scope& scope, std::string_view state,
                              std::string_view failure_reason, std::optional<int> exit_code) {
  Stop();
  const FinishResult aborted{.Aborted = true};
  if (Aborted()) return aborted;

  // Taken once, after the loop stopped: the log must be complete by now, since bytes written later
  // would be sent by Flush but missing from this checksum.
  const LogChecksum sum = cfg_.Buffer->Checksum();
  const api::JobUpdateRequest update{
      .State = std::string(state),
      .FailureReason = std::string(failure_reason),
      .ExitCode = exit_code,
      .Output = api::OutputChecksum{.Checksum = sum.checksum, .Bytesize = sum.size},
  };
  backoff::Backoff delays = retryBackoff(cfg_.MinRetryDelay, kMaxRetryDelay);
  for (;;) {
    rt::Error flushed = Flush(scope);
    // A failed flush alone does not hold back the final update; an ended scope does. The outcome
    // can thus still be reported when the log cannot be sent.
    if (flushed && scope.Done()) return FinishResult{.Err = flushed};
    if (Aborted()) return aborted;

    auto [result, err] = cfg_.Client->UpdateJob(scope, update);
    // observe is avoided here: it would take a finished status in this reply, which may be the
    // outcome just reported, for an abort by the coordinator.
    takeInterval(result.UpdateInterval);
    rt::Duration least{};
    rt::Error kept;
    if (!err && result.StatusCode == 200) {
      return FinishResult{.Recorded = true, .JobStatus = result.Status};
    } else if (!err) {
      // 202: accepted but not recorded, typically because the coordinator misses log bytes.
      // Learn its count, then send the log again from there before the next attempt.
      std::lock_guard send_lock(send_mu_);
      auto [trace, trace_err] = cfg_.Client->PatchTrace(scope, 0, std::nullopt);
      // A lower count is taken whatever the reply's status, while handleTrace takes one only from
      // 202 or 416. With 1000 sent and 700 held, the next Flush resends from 700.
      if (trace.HasRange && trace.Range < Sent()) setSent(trace.Range);
      (void)handleTrace(trace, trace_err, sum.size);
      least = tickInterval();
      kept = rt::Error("final update accepted but not recorded yet (202)");
    } else if (api::StatusOf(err) == 403) {
      return FinishResult{.JobStatus = result.JobStatus, .Aborted = true};
    } else if (isConflict(err)) {
      return FinishResult{.JobStatus = result.JobStatus,
                          .Err = rt::Wrap(err, "final update conflict")};
    } else {
      auto [retry, retry_after] = api::Retryable(err);
      if (!retry) return FinishResult{.Err = rt::Wrap(err, "final update")};
      least = retry_after;
      kept = err;
    }
    if (wait(scope, delays.NextAfter(least))) {
      return FinishResult{.Err = rt::Wrap(kept, "final update not recorded")};
    }
  }
}

}  // namespace brelmoth::trace
