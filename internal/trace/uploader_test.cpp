/*
 * Drives the uploader through a scripted client, a manual clock and a captured log, so that each
 * reply, wait and callback can be set or checked exactly. A test queues replies, lets the loop run
 * tick by tick or calls Acknowledge, Flush or Finish directly, then compares the recorded requests
 * and waits with what it expects. Once the queue is empty the client falls back to default
 * replies, which accept. The loop runs on its own thread, so callbacks record under a mutex and
 * tests read the results only after the loop is back in a wait or has stopped. Table tests build a
 * fresh client and clock for each case to keep counts apart.
 */
#include "internal/trace/uploader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/rt/rfc3339.h"
#include "internal/rt/tempfile.h"
#include "internal/trace/uploader_test_util.h"

namespace brelmoth::trace {
namespace {

using namespace std::chrono_literals;
using testing::Accepted;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Refused;
using testing::Updated;
using testing::UpdateFailed;

// Also the chunk size the uploader uses when config() leaves MaxChunkBytes unset, as the chunk
// offsets below rely on.
constexpr int64_t kMiB = 1048576;

// Deterministic text in which a shorter pattern is a prefix of a longer one, so expected chunks
// can be cut out with substr. The i / 251 term shifts the sequence every 251 bytes: index 251
// gives (1757 + 1) % 26 = 16, 'q', where the plain 26-byte cycle would give 'p'. A chunk taken
// from a wrong offset is thus more likely to differ.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Shared setup for the uploader tests. The Uploader itself is created in each test, after the
// replies and config it needs, and is destroyed before TearDown closes the buffer it borrows.
class UploaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = rt::MkdirTemp(::testing::TempDir(), "uploader-test-*");
    ASSERT_TRUE(dir) << dir.error().Message();
    dir_ = *dir;
    auto buffer = NewBuffer(dir_, 0);
    ASSERT_TRUE(buffer) << buffer.error().Message();
    buffer_ = std::move(*buffer);
  }
  void TearDown() override {
    (void)buffer_->Close();
    std::filesystem::remove_all(dir_);
  }

  Config config() {
    Config c;
    c.Client = client_;
    c.Buffer = buffer_.get();
    // Debug level, so that messages of every level reach logs_ and tests can look for them.
    c.Logger = log::Logger(logs_, {.level = log::Level::kDebug});
    c.Wait = [this](const rt::Scope& scope, rt::Duration d) { return clock_.Wait(scope, d); };
    c.OnCancel = [this] {
      std::lock_guard lock(mu_);
      ++cancels_;
    };
    c.OnAbort = [this](const AbortReason& reason) {
      std::lock_guard lock(mu_);
      aborts_.push_back(reason);
    };
    // Records every call, not a total, so a test can see both how often the callback ran and with
    // which amounts.
    c.OnSent = [this](int64_t n) {
      std::lock_guard lock(mu_);
      sent_.push_back(n);
    };
    return c;
  }

  void write(std::string_view bytes) { ASSERT_FALSE(buffer_->Write(bytes)); }

  // Starts the loop and waits until it sits in its first wait.
  void start(Uploader& up) {
    up.Start(scope_);
    ASSERT_TRUE(clock_.WaitForWaits(1));
  }
  // Lets the loop run one tick and waits until it sits in its next wait.
  void tick() {
    // The count is taken before the tick. Once one more wait appears, everything the tick caused
    // has been recorded and may be checked.
    const size_t before = clock_.Waits().size();
    clock_.Tick();
    ASSERT_TRUE(clock_.WaitForWaits(before + 1));
  }

  int cancels() {
    std::lock_guard lock(mu_);
    return cancels_;
  }
  // Returns a copy made under the lock, because the loop's thread may append while the test is
  // reading.
  std::vector<AbortReason> aborts() {
    std::lock_guard lock(mu_);
    return aborts_;
  }
  std::vector<int64_t> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

  std::string dir_;
  std::unique_ptr<Buffer> buffer_;
  std::shared_ptr<testing::ScriptedClient> client_ = std::make_shared<testing::ScriptedClient>();
  std::shared_ptr<testing::LogCapture> logs_ = std::make_shared<testing::LogCapture>();
  testing::ManualClock clock_;
  rt::Scope scope_ = rt::Scope().Child();

  // Guards the three callback records below, which the loop's thread and the test's thread both
  // touch.
  std::mutex mu_;
  int cancels_ = 0;
  std::vector<AbortReason> aborts_;
  std::vector<int64_t> sent_;
};

// --- Acknowledge ---

TEST_F(UploaderTest, AcknowledgeReportsRunningAndRetriesUnavailable) {
  clock_.SetInstant();
  // Three failures are queued and the fourth attempt gets the default reply, hence four updates
  // and three waits.
  for (int i = 0; i < 3; ++i) client_->PushUpdate(UpdateFailed(503));
  Uploader up(config());
  ASSERT_FALSE(up.Acknowledge(scope_, std::chrono::system_clock::now() + 1h));

  auto updates = client_->Updates();
  ASSERT_EQ(updates.size(), 4u);
  for (const auto& u : updates) {
    EXPECT_EQ(u.State, "running");
    EXPECT_EQ(u.FailureReason, "");
    EXPECT_FALSE(u.ExitCode.has_value());
    EXPECT_FALSE(u.Output.has_value());
  }
  // Three waits of the back-off that starts at 0.5 s: 0.25-0.5 s, 0.5-1 s, 1-2 s.
  auto waits = clock_.Waits();
  ASSERT_EQ(waits.size(), 3u);
  EXPECT_TRUE(waits[0] >= 250ms && waits[0] <= 500ms) << rt::FormatDuration(waits[0]);
  EXPECT_TRUE(waits[1] >= 500ms && waits[1] <= 1s) << rt::FormatDuration(waits[1]);
  EXPECT_TRUE(waits[2] >= 1s && waits[2] <= 2s) << rt::FormatDuration(waits[2]);
  EXPECT_FALSE(up.Aborted());
}

// The back-off would wait at most 0.5 s here, so an exact 7 s shows that the larger Retry-After
// wins.
TEST_F(UploaderTest, AcknowledgeWaitsAtLeastRetryAfter) {
  clock_.SetInstant();
  client_->PushUpdate(UpdateFailed(429, "", "", 7s));
  Uploader up(config());
  ASSERT_FALSE(up.Acknowledge(scope_, std::chrono::system_clock::now() + 1h));
  EXPECT_THAT(clock_.Waits(), ElementsAre(7s));
}

// A refused token is final: the first 403 yields the lease error and one abort, without a wait or
// a second attempt.
TEST_F(UploaderTest, AcknowledgeRefusedTokenLosesTheLease) {
  client_->PushUpdate(UpdateFailed(403, "", "running"));
  Uploader up(config());
  rt::Error err = up.Acknowledge(scope_, std::chrono::system_clock::now() + 1h);
  EXPECT_TRUE(err.SameAs(ErrLeaseLost)) << err.Message();
  EXPECT_EQ(err.Message(), "job lease lost: the job token was refused");
  EXPECT_TRUE(up.Aborted());
  ASSERT_EQ(aborts().size(), 1u);
  EXPECT_EQ(aborts()[0].JobStatus, "running");
  EXPECT_EQ(aborts()[0].Cause, "job token refused at acknowledgement");
  EXPECT_TRUE(clock_.Waits().empty());
}

// A 400 would not change on a repeat, so it comes back after one request. Unlike the 403 above it
// does not abort the uploader.
TEST_F(UploaderTest, AcknowledgeGivesUpOnAFailureNotWorthRetrying) {
  client_->PushUpdate(UpdateFailed(400));
  Uploader up(config());
  rt::Error err = up.Acknowledge(scope_, std::chrono::system_clock::now() + 1h);
  EXPECT_EQ(err.Message(), "acknowledge lease: PUT /v1/code/runner/jobs/1: 400") << err.Message();
  EXPECT_EQ(api::StatusOf(err), 400);
  EXPECT_EQ(client_->Updates().size(), 1u);
  EXPECT_TRUE(clock_.Waits().empty());
  EXPECT_FALSE(up.Aborted());
}

TEST_F(UploaderTest, AcknowledgeEndsAtTheDeadlineWithTheLastError) {
  // Far more failures than 300 ms can use up, so the call cannot end early through a default
  // success.
  for (int i = 0; i < 1000; ++i) client_->PushUpdate(UpdateFailed(503));
  Config c = config();
  c.Wait = nullptr;  // real waits: the deadline is what ends them
  Uploader up(std::move(c));
  const auto deadline = std::chrono::system_clock::now() + 300ms;
  const auto started = rt::Clock::now();
  rt::Error err = up.Acknowledge(scope_, deadline);
  // A generous bound for slow machines. It only has to show that the call ends near its deadline
  // and does not work through all the replies.
  EXPECT_LT(rt::Clock::now() - started, 30s);
  // The message holds the deadline in whole seconds, so the expected text must be formatted
  // without a fraction as well.
  EXPECT_EQ(err.Message(), "acknowledge lease before " +
                               rt::FormatRFC3339(deadline, rt::Fraction::kNone) +
                               ": PUT /v1/code/runner/jobs/1: 503");
  EXPECT_THAT(err.Message(), HasSubstr("Z: "));
  EXPECT_EQ(api::StatusOf(err), 503);
  EXPECT_FALSE(up.Aborted());
}

// Both the failed reply and the successful one say "canceling", yet the cancel handler must run
// once. Cancelling is no reason to fail the acknowledgement.
TEST_F(UploaderTest, AcknowledgeObservesTheReportedStatus) {
  clock_.SetInstant();
  client_->PushUpdate(UpdateFailed(503, "", "canceling"));
  client_->PushUpdate({.result = {.StatusCode = 200, .JobStatus = "canceling"}});
  Uploader up(config());
  ASSERT_FALSE(up.Acknowledge(scope_, std::chrono::system_clock::now() + 1h));
  EXPECT_TRUE(up.CancelRequested());
  EXPECT_EQ(cancels(), 1);
  EXPECT_FALSE(up.Aborted());
}

// --- The loop and its uploads ---

TEST_F(UploaderTest, OneTickSendsEveryChunkInOffsetOrder) {
  // Two and a half chunks: the first two are full and the last holds 512 KiB, all sent within a
  // single tick.
  const std::string log = pattern(2 * kMiB + kMiB / 2);
  write(log);
  Uploader up(config());
  start(up);
  tick();
  up.Stop();

  auto patches = client_->Patches();
  ASSERT_EQ(patches.size(), 3u);
  const int64_t offsets[] = {0, kMiB, 2 * kMiB};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(patches[i].offset, offsets[i]);
    ASSERT_TRUE(patches[i].chunk);
    EXPECT_EQ(*patches[i].chunk, log.substr(offsets[i], kMiB)) << i;
  }
  EXPECT_EQ(up.Sent(), static_cast<int64_t>(log.size()));
  EXPECT_THAT(sent(), ElementsAre(kMiB, kMiB, kMiB / 2));
}

TEST_F(UploaderTest, HeartbeatWhenNothingIsNew) {
  write("hello");
  Uploader up(config());
  start(up);
  tick();  // sends the five bytes
  tick();  // nothing new: an empty request
  write(" world");
  tick();  // the new bytes only
  up.Stop();

  auto patches = client_->Patches();
  ASSERT_EQ(patches.size(), 3u);
  EXPECT_EQ(patches[0].offset, 0);
  EXPECT_EQ(patches[0].chunk, "hello");
  // A heartbeat is recorded with offset 0 although five bytes are already held, so only the
  // missing chunk tells it apart from a first upload.
  EXPECT_EQ(patches[1].offset, 0);
  EXPECT_FALSE(patches[1].chunk.has_value());
  EXPECT_EQ(patches[2].offset, 5);
  EXPECT_EQ(patches[2].chunk, " world");
}

// The wait is the smaller of the heartbeat and update intervals, raised to one second if needed. A
// reported interval replaces the update interval only.
TEST_F(UploaderTest, TickFollowsTheSmallerIntervalButAtLeastOneSecond) {
  struct Case {
    rt::Duration heartbeat, update, reported, want_first, want_then;
  };
  // Row one goes from min(30, 30) = 30 s to min(30, 5) = 5 s. Row two has 0.5 s on both sides and
  // is lifted to 1 s. In row three the reported 20 s changes nothing, as the 10 s heartbeat is
  // still smaller.
  const Case cases[] = {
      {30s, 30s, 5s, 30s, 5s},
      {500ms, 500ms, {}, 1s, 1s},
      {10s, 30s, 20s, 10s, 10s},
      {30s, 30s, 0s, 30s, 30s},  // no header keeps the interval
  };
  for (const Case& tc : cases) {
    auto client = std::make_shared<testing::ScriptedClient>();
    client->PushTrace(Accepted(0, "running", tc.reported));
    // Declared before the Uploader, whose Wait refers to it, so it is destroyed after it. A new
    // clock also makes the wait indexes start at 0 in each case.
    testing::ManualClock clock;
    Config c = config();
    c.Client = client;
    c.HeartbeatInterval = tc.heartbeat;
    c.UpdateInterval = tc.update;
    c.Wait = [&clock](const rt::Scope& s, rt::Duration d) { return clock.Wait(s, d); };
    Uploader up(std::move(c));
    up.Start(scope_);
    ASSERT_TRUE(clock.WaitForWaits(1));
    clock.Tick();
    ASSERT_TRUE(clock.WaitForWaits(2));
    up.Stop();
    auto waits = clock.Waits();
    EXPECT_EQ(waits[0], tc.want_first) << rt::FormatDuration(tc.heartbeat);
    EXPECT_EQ(waits[1], tc.want_then) << rt::FormatDuration(tc.heartbeat);
  }
}

// If the reply leaves the offset where it was, sending the same chunk again at once could spin
// forever. The tick has to end with an error and leave the retry to the next one.
TEST_F(UploaderTest, RepliesThatMoveNothingEndTheTick) {
  struct Case {
    const char* name;
    testing::TraceReply reply;
  };
  const Case cases[] = {
      {"202 at the chunk's offset", Accepted(100)},
      {"202 without Range", Accepted(std::nullopt)},
      {"416 without Range", Refused(416)},
      {"416 at the chunk's offset", Refused(416, 100)},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto client = std::make_shared<testing::ScriptedClient>();
    client->SetHeld(100);
    client->PushTrace(Accepted(100));  // the heartbeat of the first tick learns 100
    client->PushTrace(tc.reply);
    // A capture of its own, so the message checked at the end cannot stem from an earlier case.
    auto logs = std::make_shared<testing::LogCapture>();
    auto buffer = NewBuffer(dir_, 0);
    ASSERT_TRUE(buffer);
    ASSERT_FALSE((*buffer)->Write(pattern(100)));
    testing::ManualClock clock;
    Config c = config();
    c.Client = client;
    c.Buffer = buffer->get();
    c.Logger = log::Logger(logs, {.level = log::Level::kDebug});
    c.Wait = [&clock](const rt::Scope& s, rt::Duration d) { return clock.Wait(s, d); };
    Uploader up(std::move(c));
    up.Start(scope_);
    ASSERT_TRUE(clock.WaitForWaits(1));
    clock.Tick();  // sends 0-99; the default reply holds 100
    ASSERT_TRUE(clock.WaitForWaits(2));
    ASSERT_FALSE((*buffer)->Write("more"));
    clock.Tick();  // sends 100-103: the scripted reply
    ASSERT_TRUE(clock.WaitForWaits(3));
    const size_t after_tick = client->Patches().size();
    clock.Tick();  // the next tick sends the same chunk again
    ASSERT_TRUE(clock.WaitForWaits(4));
    up.Stop();

    auto patches = client->Patches();
    EXPECT_EQ(after_tick, 2u);
    // Three ticks give three requests: 0-99, then 100-103 with the reply under test, then 100-103
    // again. A retry inside the second tick would have pushed after_tick above 2.
    ASSERT_EQ(patches.size(), 3u);
    EXPECT_EQ(patches[2].chunk, patches[1].chunk);
    EXPECT_THAT(logs->Data(), HasSubstr(R"("msg":"trace update failed","error":"trace upload )"
                                        R"(made no progress")"));
    (void)(*buffer)->Close();
  }
}

// A 416 with a usable Range is a correction, not a failure: of 300 bytes, the second request
// carries the 200 that start at offset 100.
TEST_F(UploaderTest, RangeOf416MovesTheNextChunk) {
  write(pattern(300));
  client_->PushTrace(Refused(416, 100));
  // The default replies then take the chunk that starts where the coordinator's log ends.
  client_->SetHeld(100);
  Uploader up(config());
  ASSERT_FALSE(up.Flush(scope_));
  auto patches = client_->Patches();
  ASSERT_EQ(patches.size(), 2u);
  EXPECT_EQ(patches[0].offset, 0);
  EXPECT_EQ(patches[1].offset, 100);
  EXPECT_EQ(patches[1].chunk, pattern(300).substr(100));
  EXPECT_EQ(up.Sent(), 300);
  EXPECT_TRUE(clock_.Waits().empty());  // resent at once, not after a wait
}

// One-byte chunks turn each pass into one byte of progress. The first tick stops at kMaxPasses
// although every pass succeeded, and the second sends the remaining 5 bytes.
TEST_F(UploaderTest, TickEndsAfterTenThousandPasses) {
  write(pattern(Uploader::kMaxPasses + 5));
  Config c = config();
  c.MaxChunkBytes = 1;
  Uploader up(std::move(c));
  start(up);
  tick();
  EXPECT_EQ(up.Sent(), Uploader::kMaxPasses);
  EXPECT_EQ(client_->Patches().size(), static_cast<size_t>(Uploader::kMaxPasses));
  tick();
  up.Stop();
  EXPECT_EQ(up.Sent(), Uploader::kMaxPasses + 5);
  EXPECT_THAT(logs_->Data(), HasSubstr(R"("error":"trace upload did not converge")"));
}

// The buffer has 50 bytes and the reply claims 80. The position must stay at 50, since an offset
// past the end of the buffer has no bytes to read.
TEST_F(UploaderTest, RangeBeyondTheStoredLogIsCapped) {
  write(pattern(50));
  client_->PushTrace(Accepted(80));
  Uploader up(config());
  ASSERT_FALSE(up.Flush(scope_));
  EXPECT_EQ(up.Sent(), 50);
  EXPECT_THAT(logs_->Data(), HasSubstr(R"("level":"warn","msg":"server reports more trace bytes )"
                                       R"(than the runner sent","server_bytes":80,)"
                                       R"("runner_bytes":50)"));
}

// The position goes 1000, 600, 1000. The drop calls nothing, and the resend reports 1000 - 600 =
// 400, so the callback's amounts count the resent bytes again.
TEST_F(UploaderTest, SentCallbackGetsOnlyGrowth) {
  write(pattern(1000));
  client_->PushTrace(Accepted(1000));
  client_->PushTrace(Accepted(600));  // the heartbeat learns the coordinator lost bytes
  client_->SetHeld(600);
  Uploader up(config());
  start(up);
  tick();
  tick();
  EXPECT_EQ(up.Sent(), 600);
  tick();  // resends from 600
  up.Stop();
  EXPECT_THAT(sent(), ElementsAre(1000, 400));
  auto patches = client_->Patches();
  ASSERT_EQ(patches.size(), 3u);
  EXPECT_EQ(patches[2].offset, 600);
}

// Each reply here ends the job for good. The status comes from the reply if it has one, and the
// size limit without a status falls back to "failed". A final status counts even on a 500, which
// would otherwise be retried.
TEST_F(UploaderTest, RefusalsThatAbortTheJob) {
  struct Case {
    const char* name;
    testing::TraceReply reply;
    std::string status;
    std::string cause;
  };
  const Case cases[] = {
      {"403", Refused(403, std::nullopt, "", "running"), "running", "job token refused"},
      {"413 size exceeded", Refused(413, std::nullopt, "TRACE_SIZE_EXCEEDED"), "failed",
       "job log size limit exceeded on the server"},
      {"413 size exceeded with status",
       Refused(413, std::nullopt, "TRACE_SIZE_EXCEEDED", "running"), "running",
       "job log size limit exceeded on the server"},
      {"finished", Accepted(10, "canceled"), "canceled", "server reported the job finished"},
      {"finished on an error", Refused(500, std::nullopt, "", "success"), "success",
       "server reported the job finished"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    {
      // The abort list belongs to the fixture and is shared by the cases, so it must be emptied
      // before each one for the size check to hold.
      std::lock_guard lock(mu_);
      aborts_.clear();
    }
    auto client = std::make_shared<testing::ScriptedClient>();
    client->PushTrace(tc.reply);
    client->PushTrace(Refused(403));  // a second abort changes nothing
    testing::ManualClock clock;
    Config c = config();
    c.Client = client;
    c.Wait = [&clock](const rt::Scope& s, rt::Duration d) { return clock.Wait(s, d); };
    Uploader up(std::move(c));
    up.Start(scope_);
    ASSERT_TRUE(clock.WaitForWaits(1));
    clock.Tick();
    // The abort does not end the loop in the middle of a tick. It still enters one more wait, and
    // the next Tick() is what lets it see the abort and leave.
    ASSERT_TRUE(clock.WaitForWaits(2));
    EXPECT_TRUE(up.Aborted());
    clock.Tick();  // the loop ends at its next wait without sending
    up.Stop();
    EXPECT_EQ(client->Patches().size(), 1u);
    ASSERT_EQ(aborts().size(), 1u);
    EXPECT_EQ(aborts()[0].JobStatus, tc.status);
    EXPECT_EQ(aborts()[0].Cause, tc.cause);

    // After an abort Finish reports Aborted without an error and sends no update, nor does it call
    // the abort handler a second time.
    FinishResult fin = up.Finish(scope_, "success", "", std::nullopt);
    EXPECT_TRUE(fin.Aborted);
    EXPECT_FALSE(fin.Recorded);
    EXPECT_FALSE(fin.Err);
    EXPECT_TRUE(client->Updates().empty());
    EXPECT_EQ(aborts().size(), 1u);
  }
}

// Only the TRACE_SIZE_EXCEEDED code makes a 413 fatal to the job. With another code Flush returns
// the error at once, without using the default success that a retry would get.
TEST_F(UploaderTest, OtherRefusalsAreOrdinaryErrors) {
  write("abc");
  client_->PushTrace(Refused(413, std::nullopt, "OTHER"));
  Uploader up(config());
  rt::Error err = up.Flush(scope_);
  EXPECT_THAT(err.Message(), HasSubstr("upload job log: PATCH /v1/code/runner/jobs/1/trace: 413"));
  EXPECT_EQ(api::StatusOf(err), 413);
  EXPECT_FALSE(up.Aborted());
  EXPECT_TRUE(aborts().empty());
}

TEST_F(UploaderTest, CancelingIsReportedOnce) {
  client_->PushTrace(Accepted(0, "canceling"));
  client_->PushTrace(Accepted(0, "canceling"));
  Uploader up(config());
  start(up);
  tick();
  tick();
  up.Stop();
  EXPECT_TRUE(up.CancelRequested());
  EXPECT_FALSE(up.Aborted());
  EXPECT_EQ(cancels(), 1);
  EXPECT_EQ(client_->Patches().size(), 2u);
}

TEST_F(UploaderTest, StopIsIdempotentAndWorksBeforeStart) {
  {
    Uploader up(config());
    up.Stop();
    up.Stop();
    up.Start(scope_);  // sees the stop signal at once
    up.Stop();
  }
  {
    Uploader up(config());
    start(up);
    // Two threads stop the same running loop, so both calls must return whichever comes first.
    std::thread other([&] { up.Stop(); });
    up.Stop();
    other.join();
  }
  EXPECT_TRUE(client_->Patches().empty());
}

TEST_F(UploaderTest, LoopEndsWithItsScope) {
  Uploader up(config());
  start(up);
  scope_.Cancel();
  up.Stop();  // would hang if the loop had not ended
  EXPECT_TRUE(client_->Patches().empty());
}

// The handler runs on the loop's own thread, where a Stop that waited for the loop to end would
// wait for itself.
TEST_F(UploaderTest, AbortHandlerMayStopTheUploaderFromTheLoop) {
  client_->PushTrace(Refused(403));
  // The config has to exist before the Uploader, so the handler reaches it through this pointer,
  // which must be set before the loop starts.
  Uploader* self = nullptr;
  Config c = config();
  c.OnAbort = [&self](const AbortReason&) { self->Stop(); };
  Uploader up(std::move(c));
  self = &up;
  start(up);
  clock_.Tick();
  ASSERT_TRUE(clock_.WaitForWaits(2));  // the loop went on to its next wait, which ends it
  up.Stop();
  EXPECT_TRUE(up.Aborted());
}

// --- Flush ---

TEST_F(UploaderTest, FlushRetriesUntilEverythingIsHeld) {
  write(pattern(3000));
  // Three kinds of failure in a row, each worth a retry: an unavailable server, a broken
  // connection and an accepted request that reports no position.
  client_->PushTrace(Refused(503));
  client_->PushTrace(
      {.err = api::MakeTransportError("PATCH", "/x", rt::Error("connection reset"))});
  client_->PushTrace(Accepted(std::nullopt));  // no progress: an error without a status
  Config c = config();
  c.MinRetryDelay = 2s;
  Uploader up(std::move(c));
  clock_.SetInstant();
  ASSERT_FALSE(up.Flush(scope_));
  EXPECT_EQ(up.Sent(), 3000);
  auto waits = clock_.Waits();
  ASSERT_EQ(waits.size(), 3u);
  // Each wait lies between half and all of a delay that starts at MinRetryDelay and doubles: 2 s,
  // 4 s, 8 s.
  EXPECT_TRUE(waits[0] >= 1s && waits[0] <= 2s) << rt::FormatDuration(waits[0]);
  EXPECT_TRUE(waits[1] >= 2s && waits[1] <= 4s) << rt::FormatDuration(waits[1]);
  EXPECT_TRUE(waits[2] >= 4s && waits[2] <= 8s) << rt::FormatDuration(waits[2]);
}

TEST_F(UploaderTest, FlushEndsWithTheLastErrorWhenTheScopeEnds) {
  write("abc");
  client_->PushTrace(Refused(503));
  Uploader up(config());
  rt::Scope scope = scope_.Child();
  // The scope ends while the request is under way, so the 503 is already the last word. Flush must
  // return that error, which tells more than a plain cancellation.
  client_->SetDuringCall([scope] { scope.Cancel(); });
  rt::Error err = up.Flush(scope);
  EXPECT_THAT(err.Message(), HasSubstr("upload job log: PATCH /v1/code/runner/jobs/1/trace: 503"));
}

// --- Finish ---

TEST_F(UploaderTest, FinishSendsTheRestAndTheFinalUpdate) {
  write("abc");
  Uploader up(config());
  FinishResult fin = up.Finish(scope_, "failed", "script_failure", 2);
  ASSERT_FALSE(fin.Err) << fin.Err.Message();
  EXPECT_TRUE(fin.Recorded);
  // The status is the one in the client's default reply, not the "failed" that was sent, so
  // callers learn what the coordinator holds.
  EXPECT_EQ(fin.JobStatus, "success");
  EXPECT_FALSE(fin.Aborted);
  auto patches = client_->Patches();
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].chunk, "abc");
  auto updates = client_->Updates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].State, "failed");
  EXPECT_EQ(updates[0].FailureReason, "script_failure");
  EXPECT_EQ(updates[0].ExitCode, 2);
  ASSERT_TRUE(updates[0].Output);
  // The CRC-32 of "abc" in lowercase hex behind the algorithm's name. It covers the whole log, as
  // does the size.
  EXPECT_EQ(updates[0].Output->Checksum, "crc32:352441c2");
  EXPECT_EQ(updates[0].Output->Bytesize, 3);
}

// A 202 means the job is not settled yet, and the coordinator may still find bytes missing. Finish
// waits a tick, asks for the position with an empty request, resends what is missing and only then
// repeats the update.
TEST_F(UploaderTest, FinishRepeatsAnAcceptedUpdateAfterATick) {
  write(pattern(500));
  client_->PushUpdate(Updated(202));
  client_->PushUpdate(Updated(200, "failed"));
  Config c = config();
  c.HeartbeatInterval = 7s;
  Uploader up(std::move(c));
  // Brings the position to 500 first, so that Finish starts with nothing to send and the later
  // drop to 200 is clearly what causes the resend.
  ASSERT_FALSE(up.Flush(scope_));
  client_->SetHeld(200);  // the coordinator lost bytes after 200
  client_->PushTrace(Accepted(200));
  clock_.SetInstant();
  FinishResult fin = up.Finish(scope_, "success", "", std::nullopt);
  ASSERT_FALSE(fin.Err) << fin.Err.Message();
  EXPECT_TRUE(fin.Recorded);
  EXPECT_EQ(fin.JobStatus, "failed");

  // The chunk, the update, one empty request, the rest from 200, the update again.
  auto patches = client_->Patches();
  ASSERT_EQ(patches.size(), 3u);
  EXPECT_FALSE(patches[1].chunk.has_value());
  EXPECT_EQ(patches[2].offset, 200);
  EXPECT_EQ(client_->Updates().size(), 2u);
  auto waits = clock_.Waits();
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_GE(waits[0], 7s);
}

// None of these replies is retried. A 409 keeps the reported status and gives an error, a 403
// counts as an abort without an error, and a 400 is a plain error with no status.
TEST_F(UploaderTest, FinishOutcomes) {
  struct Case {
    const char* name;
    testing::UpdateReply reply;
    bool recorded, aborted;
    std::string status, error;
  };
  const Case cases[] = {
      {"409", UpdateFailed(409, "", "failed"), false, false, "failed",
       "final update conflict: PUT /v1/code/runner/jobs/1: 409"},
      {"403", UpdateFailed(403, "", "canceled"), false, true, "canceled", ""},
      {"400", UpdateFailed(400), false, false, "", "final update: PUT /v1/code/runner/jobs/1: 400"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto client = std::make_shared<testing::ScriptedClient>();
    client->PushUpdate(tc.reply);
    Config c = config();
    c.Client = client;
    Uploader up(std::move(c));
    FinishResult fin = up.Finish(scope_, "success", "", std::nullopt);
    EXPECT_EQ(fin.Recorded, tc.recorded);
    EXPECT_EQ(fin.Aborted, tc.aborted);
    EXPECT_EQ(fin.JobStatus, tc.status);
    if (tc.error.empty()) {
      EXPECT_FALSE(fin.Err) << fin.Err.Message();
    } else {
      EXPECT_EQ(fin.Err.Message(), tc.error);
    }
    EXPECT_EQ(client->Updates().size(), 1u);
  }
  EXPECT_TRUE(aborts().empty());  // a 403 to the final update calls no handler
}

// A 409 with CONCURRENT_UPDATE is temporary and is retried, unlike the bare 409 above. The waits
// are lower bounds, because the back-off may ask for more than Retry-After.
TEST_F(UploaderTest, FinishWaitsForRetryAfter) {
  client_->PushUpdate(UpdateFailed(502, "", "", 20s));
  client_->PushUpdate(UpdateFailed(409, "CONCURRENT_UPDATE", "", 3s));
  clock_.SetInstant();
  Uploader up(config());
  FinishResult fin = up.Finish(scope_, "success", "", std::nullopt);
  ASSERT_FALSE(fin.Err) << fin.Err.Message();
  EXPECT_TRUE(fin.Recorded);
  auto waits = clock_.Waits();
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_GE(waits[0], 20s);
  EXPECT_GE(waits[1], 3s);
  EXPECT_EQ(client_->Updates().size(), 3u);
}

// The scope ends during the call that returns 202, so the repeat never happens. The error must say
// that the update was accepted but not recorded, since the result is still open.
TEST_F(UploaderTest, FinishEndsWhenItsScopeEnds) {
  client_->PushUpdate(Updated(202));
  rt::Scope scope = scope_.Child();
  Uploader up(config());
  client_->SetDuringCall([scope] { scope.Cancel(); });
  FinishResult fin = up.Finish(scope, "success", "", std::nullopt);
  EXPECT_FALSE(fin.Recorded);
  EXPECT_EQ(fin.Err.Message(),
            "final update not recorded: final update accepted but not recorded yet (202)");
}

TEST_F(UploaderTest, NoLockHeldAcrossCallsOrCallbacks) {
  // Every call and callback asks the uploader about its state from another thread; a state
  // lock held across it would make the question time out.
  std::unique_ptr<Uploader> up;
  // Atomic because probe runs on the test's thread in Acknowledge and on the loop's thread during
  // ticks.
  std::atomic<int> checks = 0;
  auto probe = [&] {
    auto answer = std::async(std::launch::async, [&] {
      (void)up->Aborted();
      (void)up->CancelRequested();
      (void)up->Sent();
      (void)buffer_->Size();
    });
    EXPECT_EQ(answer.wait_for(60s), std::future_status::ready);
    ++checks;
  };
  client_->SetDuringCall(probe);
  // The status in this reply makes the acknowledgement call OnCancel too, so that callback is
  // probed without a trace request.
  client_->PushUpdate({.result = {.StatusCode = 200, .JobStatus = "canceling"}});
  Config c = config();
  c.OnCancel = probe;
  c.OnSent = [&](int64_t) { probe(); };
  c.OnAbort = [&](const AbortReason&) { probe(); };
  up = std::make_unique<Uploader>(std::move(c));
  ASSERT_FALSE(up->Acknowledge(scope_, std::chrono::system_clock::now() + 1h));
  // Writes 200 times 100 bytes while the loop uploads, so the buffer is probed under real
  // contention. It is joined before the aborting reply is queued.
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) ASSERT_FALSE(buffer_->Write(pattern(100)));
  });
  start(*up);
  for (int i = 0; i < 5; ++i) tick();
  writer.join();
  client_->PushTrace(Accepted(0, "failed"));
  tick();
  FinishResult fin = up->Finish(scope_, "success", "", std::nullopt);
  EXPECT_TRUE(fin.Aborted);
  // A loose lower bound that guards against probes that never ran: the acknowledgement, the cancel
  // callback and the ticks alone give more than 5.
  EXPECT_GE(checks.load(), 5);
}

}  // namespace
}  // namespace brelmoth::trace
