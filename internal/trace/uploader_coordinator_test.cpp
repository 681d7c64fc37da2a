// The uploader against the fake coordinator, through the real coordinator client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "internal/api/client.h"
#include "internal/rt/tempfile.h"
#include "internal/testing/fake_coordinator.h"
#include "internal/trace/uploader.h"
#include "internal/trace/uploader_test_util.h"

namespace brelmoth::trace {
namespace {

using namespace std::chrono_literals;
using brelmoth::testing::FakeCoordinator;
using brelmoth::testing::RecordedRequest;
using brelmoth::testing::Reply;
using ::testing::HasSubstr;

// The two tokens differ in prefix and fill letter, so a Job-Token check cannot pass with the
// runner token by accident.
const std::string kRunnerToken = "bcrt_" + std::string(43, 'R');
const std::string kJobToken = "bcjt_" + std::string(43, 'J');
// Both paths carry job id 42, which must match the id that config() gives to JobClient, or no
// scripted reply or handler would be hit.
constexpr char kJobPath[] = "/v1/code/runner/jobs/42";
constexpr char kTracePath[] = "/v1/code/runner/jobs/42/trace";

class UploaderCoordinatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = rt::MkdirTemp(::testing::TempDir(), "uploader-coordinator-test-*");
    ASSERT_TRUE(dir) << dir.error().Message();
    dir_ = *dir;
    auto buffer = NewBuffer(dir_, 0);
    ASSERT_TRUE(buffer) << buffer.error().Message();
    buffer_ = std::move(*buffer);
    auto api = api::Client::New({.URL = fake_.URL(), .Token = kRunnerToken});
    ASSERT_TRUE(api) << api.error().Message();
    api_ = std::move(*api);
    // This handler is the fallback for trace requests: replies queued with Push for the same path
    // are used first, which lets a test script a refusal and leave the rest to log_.
    fake_.SetHandler("PATCH", kTracePath,
                     [this](const RecordedRequest& req) { return log_.Handle(req); });
  }
  // A test's Uploader is a local of the test body, so it is gone before this runs and no longer
  // points at the buffer.
  void TearDown() override {
    (void)buffer_->Close();
    std::filesystem::remove_all(dir_);
  }

  // The config borrows the fixture's buffer, clock and counters by pointer, so an Uploader built
  // from it must not outlive the test body. The chunk limit of 10 bytes lets short strings split
  // into several requests.
  Config config() {
    Config c;
    c.Client = std::make_shared<JobClient>(*api_, 42, kJobToken);
    c.Buffer = buffer_.get();
    c.MaxChunkBytes = 10;
    c.Wait = [this](const rt::Scope& scope, rt::Duration d) { return clock_.Wait(scope, d); };
    c.OnCancel = [this] { ++cancels_; };
    // Aborts can be raised on the loop's thread or on the caller's, hence the lock here and in
    // aborts().
    c.OnAbort = [this](const AbortReason& reason) {
      std::lock_guard lock(mu_);
      aborts_.push_back(reason);
    };
    return c;
  }
  void write(std::string_view bytes) { ASSERT_FALSE(buffer_->Write(bytes)); }
  // Counts the waits before ticking, so that seeing one more proves the loop has finished its pass
  // and sits in the next wait. Counting after Tick() could already include that wait and then
  // block for one that never comes.
  void tick() {
    const size_t before = clock_.Waits().size();
    clock_.Tick();
    ASSERT_TRUE(clock_.WaitForWaits(before + 1));
  }
  std::vector<AbortReason> aborts() {
    std::lock_guard lock(mu_);
    return aborts_;
  }

  FakeCoordinator fake_;
  testing::LogServer log_;
  std::unique_ptr<api::Client> api_;
  std::string dir_;
  std::unique_ptr<Buffer> buffer_;
  testing::ManualClock clock_;
  rt::Scope scope_ = rt::Scope().Child();
  std::atomic<int> cancels_ = 0;
  std::mutex mu_;
  std::vector<AbortReason> aborts_;
};

// Follows one job through every request: the running update, chunks, a heartbeat, the rest of the
// log, and a final update that is first only accepted (202) and then recorded (200).
TEST_F(UploaderCoordinatorTest, AJobFromAcknowledgementToFinalUpdate) {
  fake_.Push("PUT", kJobPath, Reply::Json(200, R"({"id":42,"status":"running"})"));
  fake_.Push("PUT", kJobPath, Reply::Json(202, R"({"id":42,"status":"running"})"));
  fake_.Push("PUT", kJobPath, Reply::Json(200, R"({"id":42,"status":"failed"})"));
  Uploader up(config());
  ASSERT_FALSE(up.Acknowledge(scope_, std::chrono::system_clock::now() + 1h));

  write("Running with brelmoth\n");  // 22 bytes: chunks of 10, 10 and 2
  up.Start(scope_);
  ASSERT_TRUE(clock_.WaitForWaits(1));
  tick();
  // Replaced only after the first tick, so the first two waits still use the configured interval
  // and just the heartbeat's reply carries the 7 seconds.
  fake_.SetHandler("PATCH", kTracePath, [this](const RecordedRequest& req) {
    return log_.Handle(req).WithHeader("X-Vorlank-Trace-Update-Interval", "7");
  });
  tick();  // nothing new: a heartbeat that learns the interval
  write("$ make\n");
  // Finish runs on the test's own thread and waits after the 202. With nobody left to call Tick(),
  // that wait has to return by itself.
  clock_.SetInstant();
  FinishResult fin = up.Finish(scope_, "failed", "script_failure", 2);
  ASSERT_FALSE(fin.Err) << fin.Err.Message();
  EXPECT_TRUE(fin.Recorded);
  EXPECT_EQ(fin.JobStatus, "failed");
  EXPECT_EQ(log_.Log(), "Running with brelmoth\n$ make\n");

  auto patches = fake_.RequestsTo("PATCH", kTracePath);
  std::vector<std::string> ranges;
  for (const auto& req : patches) {
    EXPECT_EQ(req.Header("Job-Token"), kJobToken);
    // A request without the header adds an empty string, which is how heartbeats show up in the
    // list below.
    ranges.push_back(req.Header("Content-Range"));
    if (req.HasHeader("Content-Range")) {
      EXPECT_EQ(req.Header("Content-Type"), "application/octet-stream");
    } else {
      EXPECT_EQ(req.body, "");
    }
  }
  // Three chunks, a heartbeat, the rest at finish, and the empty request after the 202.
  EXPECT_THAT(ranges, ::testing::ElementsAre("0-9", "10-19", "20-21", "", "22-28", ""));
  // Wait 0 precedes the first tick, wait 1 follows the chunks, and wait 2 is the first one after
  // the heartbeat brought the new interval.
  EXPECT_EQ(clock_.Waits()[2], 7s);

  auto puts = fake_.RequestsTo("PUT", kJobPath);
  ASSERT_EQ(puts.size(), 3u);
  EXPECT_EQ(puts[0].body, R"({"state":"running"})");
  // The size is the whole log, 22 + 7 = 29 bytes, not just what Finish sent. The doubled braces
  // are fmt escapes for literal ones.
  const std::string final_body =
      fmt::format(R"({{"state":"failed","failure_reason":"script_failure","exit_code":2,)"
                  R"("output":{{"checksum":"{}","bytesize":29}}}})",
                  buffer_->Checksum().checksum);
  EXPECT_EQ(puts[1].body, final_body);
  // The repeat after the 202 must carry the same body as the first attempt.
  EXPECT_EQ(puts[2].body, final_body);
  EXPECT_EQ(puts[2].Header("Job-Token"), kJobToken);
}

// The refused chunk 0-9 is answered with the 5 bytes held, so the next one starts at 5 and covers
// 5-14. That leaves one byte of 16, sent as 15-15 because both ends of the range are inclusive.
TEST_F(UploaderCoordinatorTest, ResumesFromTheCoordinatorsRange) {
  write("0123456789abcdef");
  // The coordinator already holds 5 bytes: the first chunk is refused with its count.
  log_.Handle(RecordedRequest{.headers = {{"Content-Range", "0-4"}}, .body = "01234"});
  Uploader up(config());
  ASSERT_FALSE(up.Flush(scope_));
  EXPECT_EQ(log_.Log(), "0123456789abcdef");
  auto patches = fake_.RequestsTo("PATCH", kTracePath);
  ASSERT_EQ(patches.size(), 3u);
  EXPECT_EQ(patches[0].Header("Content-Range"), "0-9");
  EXPECT_EQ(patches[1].Header("Content-Range"), "5-14");
  EXPECT_EQ(patches[2].Header("Content-Range"), "15-15");
  EXPECT_EQ(up.Sent(), 16);
}

// "canceling" only asks for a cancel and the loop goes on, while "canceled" is final and aborts
// the upload. After that Finish must not send any update.
TEST_F(UploaderCoordinatorTest, JobStatusCancelingThenCanceled) {
  fake_.Push("PATCH", kTracePath, Reply::Status(202).WithHeader("Job-Status", "canceling"));
  fake_.Push("PATCH", kTracePath, Reply::Status(202).WithHeader("Job-Status", "canceled"));
  Uploader up(config());
  up.Start(scope_);
  ASSERT_TRUE(clock_.WaitForWaits(1));
  tick();
  EXPECT_TRUE(up.CancelRequested());
  EXPECT_FALSE(up.Aborted());
  EXPECT_EQ(cancels_.load(), 1);
  tick();
  EXPECT_TRUE(up.Aborted());
  ASSERT_EQ(aborts().size(), 1u);
  EXPECT_EQ(aborts()[0].JobStatus, "canceled");
  EXPECT_EQ(aborts()[0].Cause, "server reported the job finished");
  FinishResult fin = up.Finish(scope_, "canceled", "", std::nullopt);
  EXPECT_TRUE(fin.Aborted);
  EXPECT_TRUE(fake_.RequestsTo("PUT", kJobPath).empty());
}

// This refusal ends the job rather than the call: Flush returns no error and the abort handler
// carries the outcome. The reply has no Job-Status header, so the abort reports "failed".
TEST_F(UploaderCoordinatorTest, LogTooLargeForTheCoordinator) {
  fake_.Push("PATCH", kTracePath,
             Reply::Json(413, R"({"code":"TRACE_SIZE_EXCEEDED","message":"too large"})"));
  write("abc");
  Uploader up(config());
  ASSERT_FALSE(up.Flush(scope_));
  EXPECT_TRUE(up.Aborted());
  ASSERT_EQ(aborts().size(), 1u);
  EXPECT_EQ(aborts()[0].JobStatus, "failed");
  EXPECT_EQ(aborts()[0].Cause, "job log size limit exceeded on the server");
  EXPECT_TRUE(up.Finish(scope_, "success", "", std::nullopt).Aborted);
  EXPECT_TRUE(fake_.RequestsTo("PUT", kJobPath).empty());
}

// The job has already ended with another result. The update counts as neither recorded nor
// aborted, and the status comes from the reply's header, not from the "failed" that was sent.
TEST_F(UploaderCoordinatorTest, FinalUpdateConflict) {
  fake_.Push("PUT", kJobPath,
             Reply::Json(409, R"({"code":"JOB_ALREADY_FINISHED","message":"job is done"})")
                 .WithHeader("Job-Status", "success"));
  Uploader up(config());
  FinishResult fin = up.Finish(scope_, "failed", "unknown_failure", std::nullopt);
  EXPECT_FALSE(fin.Recorded);
  EXPECT_FALSE(fin.Aborted);
  EXPECT_EQ(fin.JobStatus, "success");
  EXPECT_THAT(fin.Err.Message(), HasSubstr("final update conflict: PUT /v1/code/runner/jobs/42: "
                                           "409 JOB_ALREADY_FINISHED: job is done"));
  EXPECT_EQ(api::StatusOf(fin.Err), 409);
}

// A 403 means the lease is lost even though the reported status is still "running", so the status
// alone must not decide it.
TEST_F(UploaderCoordinatorTest, AcknowledgementRefused) {
  fake_.Push("PUT", kJobPath, Reply::Status(403).WithHeader("Job-Status", "running"));
  Uploader up(config());
  rt::Error err = up.Acknowledge(scope_, std::chrono::system_clock::now() + 1h);
  EXPECT_TRUE(rt::Is(err, ErrLeaseLost)) << err.Message();
  EXPECT_TRUE(up.Aborted());
  ASSERT_EQ(aborts().size(), 1u);
  EXPECT_EQ(aborts()[0].JobStatus, "running");
}

}  // namespace
}  // namespace brelmoth::trace
