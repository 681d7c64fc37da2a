// The job-log uploader: carries one job's log and lease between the runner and the coordinator.
//
// Acknowledge reports the state "running" before any stage runs. Start runs a background loop
// that, every tick, sends the log bytes the coordinator does not hold yet in chunks of at most
// MaxChunkBytes, or an empty log request that keeps the lease when nothing is new. Every reply
// is watched for the job status and the update interval: "canceling" calls OnCancel once; a
// finished status ("failed", "success", "canceled"), a refused job token (403) or a log the
// coordinator will not take (413 TRACE_SIZE_EXCEEDED) abort the job and call OnAbort once, and
// nothing more is sent. Finish stops the loop, sends the rest of the log and the final update
// until the coordinator records it.
//
// The coordinator's Range ("0-N": it holds N bytes) is the only thing that moves the upload
// forward; it may also move it back, and the next chunk then starts there.
//
// Ownership: the Uploader shares the Client and borrows the Buffer, which must outlive it.
//
// Threads and locks: Acknowledge, Start, Finish and the queries are called by the job runner;
// the loop runs on a thread of its own, which Stop (and the destructor) wait for. The state
// lock `mu_` is never held across a network call, a buffer read or a callback; callbacks run
// after it is released, on the thread that learned the news. The send lock `send_mu_` is held
// for a whole upload, so chunks go out one at a time, in offset order.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/api/messages.h"
#include "internal/log/log.h"
#include "internal/rt/duration.h"
#include "internal/rt/error.h"
#include "internal/rt/event.h"
#include "internal/rt/scope.h"
#include "internal/rt/task_group.h"
#include "internal/trace/buffer.h"
#include "internal/trace/client.h"

namespace brelmoth::trace {

// "job lease lost: the job token was refused": the coordinator refused the job token when the
// lease was acknowledged.
extern const rt::Error ErrLeaseLost;

// Why the job was aborted.
struct AbortReason {
  std::string JobStatus;  // the job status the coordinator reported, possibly empty
  std::string Cause;      // the runner's words for what happened
};

// Waits `d` or until the scope ends: "no error" after the full wait, else the scope's error.
using WaitFunc = std::function<rt::Error(const rt::Scope& scope, rt::Duration d)>;

struct Config {
  std::shared_ptr<trace::Client> Client;            // required
  trace::Buffer* Buffer = nullptr;                  // required; borrowed
  log::Logger Logger;                               // the job's logger (the default one discards)
  int64_t MaxChunkBytes = 0;                        // largest chunk; 1 MiB when not positive
  rt::Duration UpdateInterval{};                    // 30 s when not positive
  rt::Duration HeartbeatInterval{};                 // 30 s when not positive
  std::function<void()> OnCancel;                   // the coordinator asked to cancel the job
  std::function<void(const AbortReason&)> OnAbort;  // it ended the job or refused its token
  std::function<void(int64_t)> OnSent;              // bytes the coordinator newly confirmed
  rt::Duration MinRetryDelay{};  // first delay of the flush and final-update back-offs; 1 s
  // How every wait (ticks and back-offs) is made; backoff::Sleep when empty. Tests substitute a
  // clock of their own here.
  WaitFunc Wait;
};

struct FinishResult {
  bool Recorded = false;  // the coordinator recorded the final update
  std::string JobStatus;  // the job status it reported
  bool Aborted = false;   // the job was aborted: no final update was sent
  rt::Error Err;
};

class Uploader {
 public:
  static constexpr int64_t kDefaultMaxChunkBytes = 1048576;
  static constexpr rt::Duration kDefaultInterval = std::chrono::seconds(30);
  static constexpr rt::Duration kMinTick = std::chrono::seconds(1);
  // The most chunk requests one upload makes before it gives up until the next tick.
  static constexpr int kMaxPasses = 10000;
  // The longest delay of the flush and final-update back-offs.
  static constexpr rt::Duration kMaxRetryDelay = std::chrono::seconds(30);

  // Fills the defaults of `cfg`.
  explicit Uploader(Config cfg);
  // Stops the loop and waits for it.
  ~Uploader();
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  // Reports "running" until the coordinator accepts it, retrying what Retryable allows with a
  // back-off from 0.5 s to 5 s, within `scope` and until `deadline`. Errors: ErrLeaseLost (the
  // job is then aborted), "acknowledge lease: %w" for a failure not worth retrying, and
  // "acknowledge lease before <RFC 3339 deadline>: %w" with the last failure when the deadline
  // passed or the scope ended.
  rt::Error Acknowledge(const rt::Scope& scope, std::chrono::system_clock::time_point deadline);

  // Starts the background loop on its own thread; it uploads under `scope` and ends when the
  // scope ends, Stop is called or the job is aborted. A second call does nothing.
  void Start(const rt::Scope& scope);

  // Raises the stop signal and, when the loop was started, waits until it has ended (except
  // on the loop's own thread). Idempotent; safe from any thread, also before Start.
  void Stop();

  bool Aborted() const;
  bool CancelRequested() const;
  // The offset up to which the coordinator holds the log.
  int64_t Sent() const;

  // Sends every stored byte the coordinator does not hold yet, retrying with a back-off from
  // MinRetryDelay to 30 s. Nothing when the job is aborted. Errors: "upload job log: %w" with
  // a failure that carries an HTTP status not worth retrying, or with the last failure when
  // the scope ends.
  rt::Error Flush(const rt::Scope& scope);

  // Stops the loop, sends the rest of the log and the final update (state, failure reason,
  // exit code, checksum and size of the log), repeating it until the coordinator records it
  // (200), refuses it, or the scope ends. Nothing is sent when the job was aborted.
  FinishResult Finish(const rt::Scope& scope, std::string_view state,
                      std::string_view failure_reason, std::optional<int> exit_code);

 private:
  // The wait between two ticks of the loop: the smaller of the heartbeat and the current
  // update interval, but at least 1 s.
  rt::Duration tickInterval() const;
  void loop(rt::Scope scope);
  rt::Error sync(const rt::Scope& scope, bool heartbeat);
  rt::Error handleTrace(const api::TraceResult& result, const rt::Error& err, int64_t stored);
  void observe(std::string_view job_status, rt::Duration update_interval);
  void markAborted(std::string_view job_status, std::string_view cause);
  void setSent(int64_t offset);
  void takeInterval(rt::Duration update_interval);
  rt::Error wait(const rt::Scope& scope, rt::Duration d) const;

  const Config cfg_;

  mutable std::mutex mu_;
  bool started_ = false;     // guarded by mu_
  int64_t sent_ = 0;         // guarded by mu_
  rt::Duration interval_;    // guarded by mu_
  bool canceled_ = false;    // guarded by mu_
  bool aborted_ = false;     // guarded by mu_
  std::thread::id loop_id_;  // guarded by mu_; the loop's thread, once it runs

  std::mutex send_mu_;  // held for a whole sync
  rt::Event stop_;
  rt::Event done_;  // set when the loop has ended

  rt::TaskGroup loop_task_;  // started by Start, joined by the destructor; last, so that
                             // everything the loop uses is there
};

}  // namespace brelmoth::trace
