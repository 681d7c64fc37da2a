// Test doubles for the uploader: a clock that hands out ticks on demand, a scripted coordinator
// client and a log capture.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/errors.h"
#include "internal/api/messages.h"
#include "internal/rt/io.h"
#include "internal/rt/scope.h"
#include "internal/testing/fake_coordinator.h"
#include "internal/trace/client.h"

namespace brelmoth::trace::testing {

// The uploader's wait: records every duration asked for and returns when a tick was handed
// out (or at once in instant mode), or with the scope's error when the scope ends first.
class ManualClock {
 public:
  rt::Error Wait(const rt::Scope& scope, rt::Duration d) {
    // Registered before the lock is taken and dropped after it is released: the callback takes
    // the lock, and dropping a callback waits for it when it runs on another thread.
    rt::Scope::Callback on_done = scope.OnDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    waits_.push_back(d);
    cv_.notify_all();
    cv_.wait(lock, [&] { return instant_ || tickets_ > 0 || scope.Done(); });
    if (scope.Done()) return scope.Err();
    if (!instant_) --tickets_;
    return {};
  }

  // Lets one wait pass.
  void Tick() {
    std::lock_guard lock(mu_);
    ++tickets_;
    cv_.notify_all();
  }
  // From now on every wait passes at once.
  void SetInstant() {
    std::lock_guard lock(mu_);
    instant_ = true;
    cv_.notify_all();
  }
  // Blocks until at least n waits were asked for; false after a generous timeout.
  bool WaitForWaits(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return waits_.size() >= n; });
  }
  std::vector<rt::Duration> Waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<rt::Duration> waits_;
  int tickets_ = 0;
  bool instant_ = false;
};

// A coordinator reply to a log request.
struct TraceReply {
  api::TraceResult result;
  rt::Error err;
};
struct UpdateReply {
  api::UpdateResult result;
  rt::Error err;
};

// An error reply as the coordinator client makes it.
inline rt::Error ApiError(int status, std::string code = "", std::string job_status = "",
                          rt::Duration retry_after = {}, bool update = false) {
  return api::MakeError(
      api::Error{.Method = update ? "PUT" : "PATCH",
                 .Endpoint = update ? "/v1/code/runner/jobs/1" : "/v1/code/runner/jobs/1/trace",
                 .StatusCode = status,
                 .Code = std::move(code),
                 .RetryAfter = retry_after,
                 .JobStatus = std::move(job_status)});
}

inline TraceReply Accepted(std::optional<int64_t> range, std::string job_status = "",
                           rt::Duration interval = {}) {
  return {.result = {.StatusCode = 202,
                     .Range = range.value_or(0),
                     .HasRange = range.has_value(),
                     .JobStatus = std::move(job_status),
                     .UpdateInterval = interval}};
}

inline TraceReply Refused(int status, std::optional<int64_t> range = std::nullopt,
                          std::string code = "", std::string job_status = "") {
  return {.result = {.StatusCode = status,
                     .Range = range.value_or(0),
                     .HasRange = range.has_value(),
                     .JobStatus = job_status},
          .err = ApiError(status, std::move(code), job_status)};
}

inline UpdateReply Updated(int status, std::string body_status = "") {
  return {.result = {.StatusCode = status, .Status = std::move(body_status)}};
}

inline UpdateReply UpdateFailed(int status, std::string code = "", std::string job_status = "",
                                rt::Duration retry_after = {}) {
  return {.result = {.StatusCode = status, .JobStatus = job_status},
          .err = ApiError(status, std::move(code), job_status, retry_after, /*update=*/true)};
}

// Answers from queues of scripted replies; when a queue is empty, like a coordinator that
// takes every chunk that starts where its log ends (202 with the new Range) and records
// every update (200 "success"). Records every call. Thread-safe.
class ScriptedClient : public Client {
 public:
  struct Patch {
    int64_t offset = 0;
    std::optional<std::string> chunk;
  };

  std::pair<api::TraceResult, rt::Error> PatchTrace(const rt::Scope&, int64_t offset,
                                                    std::optional<std::string> chunk) override {
    std::function<void()> during;
    std::optional<TraceReply> reply;
    {
      std::lock_guard lock(mu_);
      const Patch& patch = patches_.emplace_back(Patch{offset, std::move(chunk)});
      during = during_call_;
      if (!trace_replies_.empty()) {
        reply = std::move(trace_replies_.front());
        trace_replies_.pop_front();
      } else {
        if (patch.chunk && offset == held_) held_ += static_cast<int64_t>(patch.chunk->size());
        reply = Accepted(held_);
      }
    }
    if (during) during();
    return {reply->result, reply->err};
  }

  std::pair<api::UpdateResult, rt::Error> UpdateJob(const rt::Scope&,
                                                    const api::JobUpdateRequest& update) override {
    std::function<void()> during;
    UpdateReply reply = Updated(200, "success");
    {
      std::lock_guard lock(mu_);
      updates_.push_back(update);
      during = during_call_;
      if (!update_replies_.empty()) {
        reply = std::move(update_replies_.front());
        update_replies_.pop_front();
      }
    }
    if (during) during();
    return {reply.result, reply.err};
  }

  void PushTrace(TraceReply reply) {
    std::lock_guard lock(mu_);
    trace_replies_.push_back(std::move(reply));
  }
  void PushUpdate(UpdateReply reply) {
    std::lock_guard lock(mu_);
    update_replies_.push_back(std::move(reply));
  }
  // Sets how many log bytes the default replies say the coordinator holds.
  void SetHeld(int64_t held) {
    std::lock_guard lock(mu_);
    held_ = held;
  }
  // Runs inside every call, after it was recorded.
  void SetDuringCall(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    during_call_ = std::move(fn);
  }
  std::vector<Patch> Patches() const {
    std::lock_guard lock(mu_);
    return patches_;
  }
  std::vector<api::JobUpdateRequest> Updates() const {
    std::lock_guard lock(mu_);
    return updates_;
  }

 private:
  mutable std::mutex mu_;
  std::deque<TraceReply> trace_replies_;
  std::deque<UpdateReply> update_replies_;
  int64_t held_ = 0;
  std::function<void()> during_call_;
  std::vector<Patch> patches_;
  std::vector<api::JobUpdateRequest> updates_;
};

// Collects log records; readable while the uploader writes.
class LogCapture : public rt::Writer {
 public:
  rt::Error Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    data_.append(bytes);
    return {};
  }
  std::string Data() const {
    std::lock_guard lock(mu_);
    return data_;
  }

 private:
  mutable std::mutex mu_;
  std::string data_;
};

// The coordinator's side of a job log, as a handler of the fake coordinator's PATCH route:
// takes a chunk whose Content-Range starts where its log ends (202 with the new Range),
// refuses any other with 416 and its Range, and answers an empty request with its Range.
// Thread-safe.
class LogServer {
 public:
  explicit LogServer(bool keep_bytes = true) : keep_bytes_(keep_bytes) {}

  brelmoth::testing::Reply Handle(const brelmoth::testing::RecordedRequest& req) {
    std::lock_guard lock(mu_);
    const std::string range = req.Header("Content-Range");
    if (!range.empty()) {
      const int64_t first = std::stoll(range.substr(0, range.find('-')));
      const int64_t last = std::stoll(range.substr(range.find('-') + 1));
      if (first != held_ || last - first + 1 != static_cast<int64_t>(req.body.size())) {
        return reply(416);
      }
      held_ += static_cast<int64_t>(req.body.size());
      if (keep_bytes_) log_.append(req.body);
    }
    return reply(202);
  }
  // Makes the coordinator forget every byte after `held`.
  void Truncate(int64_t held) {
    std::lock_guard lock(mu_);
    held_ = held;
    if (keep_bytes_) log_.resize(static_cast<size_t>(held));
  }
  std::string Log() const {
    std::lock_guard lock(mu_);
    return log_;
  }
  int64_t Held() const {
    std::lock_guard lock(mu_);
    return held_;
  }

 private:
  brelmoth::testing::Reply reply(int status) const {
    return brelmoth::testing::Reply::Status(status).WithHeader("Range",
                                                               "0-" + std::to_string(held_));
  }

  const bool keep_bytes_;
  mutable std::mutex mu_;
  int64_t held_ = 0;
  std::string log_;
};

}  // namespace brelmoth::trace::testing
