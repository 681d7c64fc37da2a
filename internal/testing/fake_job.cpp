/*
 * Serves one job's endpoints from a State block that the two route handlers fill and the test
 * reads. The handlers hold that block weakly, so a request that arrives after the FakeJob is gone
 * gets a bare 404. Log, updates and job status are touched only under the block's mutex, and a
 * stored chunk or update signals the condition variable that WaitForLog sleeps on.
 */
#include "internal/testing/fake_job.h"

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

namespace brelmoth::testing {

struct FakeJob::State {
  int64_t id = 0;
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::string log;                     // guarded by mu
  std::vector<JobUpdate> updates;      // guarded by mu
  std::string job_status = "running";  // guarded by mu
};

namespace {

Reply withStatus(Reply reply, const std::string& status) {
  return std::move(reply.WithHeader("Job-Status", status));
}

}  // namespace

FakeJob::FakeJob(FakeCoordinator& fake, int64_t id) : state_(std::make_shared<State>()) {
  state_->id = id;
  const std::string base = "/v1/code/runner/jobs/" + std::to_string(id);
  // A strong pointer in the handlers would keep the state alive for as long as the coordinator
  // holds them.
  std::weak_ptr<State> weak = state_;

  fake.SetHandler("PATCH", base + "/trace", [weak](const RecordedRequest& req) {
    auto st = weak.lock();
    if (!st) return Reply::Status(404);
    std::lock_guard lock(st->mu);
    const std::string range = req.Header("Content-Range");
    int status = 202;
    if (!range.empty()) {
      const int64_t first = std::stoll(range.substr(0, range.find('-')));
      // Only the number before the dash counts. With 5 bytes stored, "5-9" is appended, while
      // "0-4" (a resend) or "7-9" (a gap) stores nothing and gets 416 with Range "0-5".
      if (first == static_cast<int64_t>(st->log.size())) {
        st->log += req.body;
        st->changed.notify_all();
      } else {
        status = 416;
      }
    }
    return withStatus(
        Reply::Status(status).WithHeader("Range", "0-" + std::to_string(st->log.size())),
        st->job_status);
  });

  fake.SetHandler("PUT", base, [weak](const RecordedRequest& req) {
    auto st = weak.lock();
    if (!st) return Reply::Status(404);
    // The false argument turns parse exceptions off: a body that is not JSON yields a value that
    // is no object, so the update is still recorded, with its default fields.
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    JobUpdate update;
    if (body.is_object()) {
      update.state = body.value("state", "");
      update.failure_reason = body.value("failure_reason", "");
      if (body.contains("exit_code")) update.exit_code = body["exit_code"].get<int>();
      if (body.contains("output")) {
        update.checksum = body["output"].value("checksum", "");
        update.bytesize = body["output"].value("bytesize", int64_t{-1});
      }
    }
    std::lock_guard lock(st->mu);
    st->updates.push_back(update);
    st->changed.notify_all();
    nlohmann::json reply = {{"id", st->id}, {"status", update.state}};
    return withStatus(Reply::Json(200, reply.dump()), st->job_status);
  });
}

FakeJob::~FakeJob() = default;

void FakeJob::SetJobStatus(std::string status) {
  std::lock_guard lock(state_->mu);
  state_->job_status = std::move(status);
}

std::string FakeJob::Log() const {
  std::lock_guard lock(state_->mu);
  return state_->log;
}

std::vector<JobUpdate> FakeJob::Updates() const {
  std::lock_guard lock(state_->mu);
  return state_->updates;
}

bool FakeJob::WaitForLog(std::string_view text, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  // The predicate is tested before the first sleep and again at each wake, so text already stored
  // returns at once and a wake caused by a job update goes back to waiting.
  return state_->changed.wait_for(lock, timeout,
                                  [&] { return state_->log.find(text) != std::string::npos; });
}

}  // namespace brelmoth::testing
