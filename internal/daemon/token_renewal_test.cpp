// Token renewal against the fake coordinator, with a fake clock whose sleeps advance it.
#include "internal/daemon/token_renewal.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/config/rewrite.h"
#include "internal/rt/fd.h"
#include "internal/rt/rfc3339.h"
#include "internal/rt/tempfile.h"
#include "internal/testing/fake_coordinator.h"

namespace brelmoth::daemon {
namespace {

using namespace std::chrono_literals;
using testing::FakeCoordinator;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Reply;
using SystemTime = std::chrono::system_clock::time_point;

// Both tokens share the "bcrt_" prefix, so one search for that prefix in the log finds a leak of
// either.
const std::string kOldToken = "bcrt_" + std::string(43, 'o');
const std::string kNewToken = "bcrt_" + std::string(43, 'n');
const std::string kResetPath = "/v1/code/runner/reset_token";
const std::string kVerifyPath = "/v1/code/runner/verify";

// Keeps only the instant of the parsed time. The result is dereferenced unchecked, so `text` must
// be valid RFC 3339.
SystemTime at(std::string_view text) { return rt::ParseRFC3339(text)->time; }

// A reset reply that hands out kNewToken.
Reply resetReply(std::string_view expires_at) {
  // `expires_at` goes into the JSON as it stands: callers pass a string with its own quotes, or
  // the bare word null for a token that does not expire. The doubled braces are fmt's escapes for
  // single ones.
  return Reply::Json(201, fmt::format(R"({{"token":"{}","token_expires_at":{},)"
                                      R"("previous_token_expires_at":"2026-12-17T09:00:00Z"}})",
                                      kNewToken, expires_at));
}

// Thread-safe capture of the log, which the renewal writes from the test's thread only.
class LogCapture : public rt::Writer {
 public:
  rt::Error Write(std::string_view bytes) override {
    std::lock_guard<std::mutex> lock(mu_);
    data_.append(bytes);
    return {};
  }
  std::string data() const {
    std::lock_guard<std::mutex> lock(mu_);
    return data_;
  }

 private:
  mutable std::mutex mu_;
  std::string data_;
};

// Runs a real api::Client against the fake coordinator, while the store, the clock, the sleep and
// Disable are lambdas that record their calls in the fixture. A test queues replies, calls Rotate
// or Reset on its own thread or a helper, then compares the recorded calls with the client, the
// record, the counters and the log.
class TokenRenewalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto client = api::Client::New({.URL = fake_.URL(), .Token = kOldToken});
    ASSERT_TRUE(client) << client.error().Message();
    client_ = std::move(*client);
    // The name is also the runner label of the reset counter, so it must stay equal to the "r1"
    // that resets() looks up.
    record_.Name = "r1";
    record_.Token = kOldToken;
    record_.ResolvedToken = kOldToken;
  }

  // The lambdas capture the fixture, so a TokenRenewal built from these options must not outlive
  // it. Tests that need other settings change the returned copy before they move it into the
  // renewal.
  TokenRenewalOptions options() {
    TokenRenewalOptions o;
    o.Client = client_.get();
    o.Record = &record_;
    o.RecordMu = &record_mu_;
    o.ConfigPath = "/etc/runner/config.toml";
    o.SystemID = "s_0123456789ab";
    o.Info = {.Name = "r1"};
    o.Metrics = &metrics_;
    o.Logger = log::Logger(log_);
    o.Store.Lock = [this](const rt::Scope&,
                          std::string_view path) -> rt::Result<std::shared_ptr<void>> {
      locked_paths_.emplace_back(path);
      return std::make_shared<int>(0);
    };
    o.Store.Replace = [this](std::string_view path, const config::Runner& runner,
                             std::string_view old_token, std::string_view new_token) {
      // Recorded before the outcome is returned, so a write that fails through `store_error_`
      // still counts as one attempt.
      stored_.push_back(fmt::format("{} {} {}->{}", path, runner.Name, old_token, new_token));
      return store_error_;
    };
    o.Disable = [this](std::string_view reason) { disabled_.emplace_back(reason); };
    o.Now = [this] { return now_; };
    // Advances the clock; the scope ends at the sleep number `sleeps_before_stop_`.
    o.Sleep = [this](const rt::Scope& scope, rt::Duration d) -> rt::Error {
      // The duration is recorded before the count is tested: with `sleeps_before_stop_` at 2, the
      // second sleep is still listed and then returns the scope's error, on which Rotate returns.
      sleeps_.push_back(d);
      now_ += d;
      if (sleeps_.size() >= sleeps_before_stop_) scope.Cancel();
      return scope.Err();
    };
    return o;
  }

  double resets(std::string_view result) {
    return metrics_.TokenResets->WithLabelValues({"r1", result}).Value();
  }

  // Declared before the client, so the coordinator is destroyed after it.
  FakeCoordinator fake_;
  std::unique_ptr<api::Client> client_;
  config::Runner record_;
  std::mutex record_mu_;
  Metrics metrics_ = NewMetrics("v", "r", 1);
  std::shared_ptr<LogCapture> log_ = std::make_shared<LogCapture>();
  std::vector<std::string> locked_paths_;
  std::vector<std::string> stored_;
  rt::Error store_error_;
  std::vector<std::string> disabled_;
  // The start of fake time; the waits expected in the tests are counted from here.
  SystemTime now_ = at("2026-12-17T08:00:00Z");
  std::vector<rt::Duration> sleeps_;
  // More sleeps than the tests expect, so a renewal that keeps sleeping and retrying still comes
  // to an end.
  size_t sleeps_before_stop_ = 100;
  rt::Scope scope_ = rt::Scope().Child();
};

TEST(TokenRenewLead, ByRemainingTimeAndFixedSetting) {
  // With no fixed setting the lead is a quarter of the remaining time, kept within bounds: 8 h
  // gives 2 h, 2 min gives 30 s and is raised to 60 s, 30 days gives 7.5 days and is cut to 24 h.
  // A positive setting is returned without these bounds, and a negative one counts as unset.
  struct Case {
    rt::Duration renew_before, remaining, want;
  } cases[] = {
      {0s, 8h, 2h},       {0s, 2min, 60s},          {0s, 30 * 24h, 24h},
      {0s, -1h, 60s},  // already expired: renew at once
      {10min, 8h, 10min}, {10min, 30 * 24h, 10min}, {-1s, 8h, 2h},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TokenRenewLead(c.renew_before, c.remaining), c.want)
        << rt::FormatDuration(c.renew_before) << " " << rt::FormatDuration(c.remaining);
  }
}

TEST_F(TokenRenewalTest, RenewsAheadOfEachExpiryAndStoresOnlyTheToken) {
  // 8 h left: renewed 2 h before; the new token lasts 30 days: renewed 24 h before; the third
  // token does not expire, which ends the task.
  fake_.Push("POST", kResetPath, resetReply(R"("2027-01-16T14:00:00Z")"));
  fake_.Push("POST", kResetPath, resetReply("null"));
  TokenRenewal renewal(options());

  renewal.Rotate(scope_, at("2026-12-17T16:00:00Z"));

  // The first wait is 8 h less the 2 h lead, which moves the clock to 14:00. The new expiry is
  // then exactly 30 days away, and less the 24 h lead that leaves 29 days.
  EXPECT_EQ(sleeps_, (std::vector<rt::Duration>{6h, 29 * 24h}));
  auto resets_sent = fake_.RequestsTo("POST", kResetPath);
  ASSERT_EQ(resets_sent.size(), 2u);
  EXPECT_EQ(resets_sent[0].Header("Authorization"), "Bearer " + kOldToken);
  // The second reset must authenticate with the token the first one returned, which shows that the
  // client was switched before the next round.
  EXPECT_EQ(resets_sent[1].Header("Authorization"), "Bearer " + kNewToken);
  EXPECT_EQ(client_->Token(), kNewToken);
  EXPECT_EQ(record_.Token, kNewToken);
  EXPECT_EQ(record_.ResolvedToken, kNewToken);
  // Only the first entry is compared: the fake hands out the same token twice, so the second
  // replacement is from the new token to itself.
  EXPECT_EQ(stored_.front(), "/etc/runner/config.toml r1 " + kOldToken + "->" + kNewToken);
  EXPECT_EQ(locked_paths_.size(), 2u);
  EXPECT_EQ(resets(kResetSuccess), 2);

  std::string log = log_->data();
  EXPECT_THAT(log, HasSubstr(R"("msg":"runner token reset","runner":"r1",)"
                             R"("token_expires_at":"2027-01-16T14:00:00Z",)"
                             R"("previous_token_expires_at":"2026-12-17T09:00:00Z"})"));
  EXPECT_THAT(log, HasSubstr(R"("token_expires_at":null,)"));
  EXPECT_THAT(log, Not(HasSubstr("bcrt_")));
}

TEST_F(TokenRenewalTest, FixedLeadTimeAndEndOfScope) {
  fake_.Push("POST", kResetPath, resetReply(R"("2026-12-18T08:00:00Z")"));
  // Ends the scope in the second wait, before another reset is sent; only one reply is queued.
  sleeps_before_stop_ = 2;
  auto o = options();
  o.RenewBefore = 10min;
  TokenRenewal renewal(std::move(o));

  renewal.Rotate(scope_, at("2026-12-17T09:00:00Z"));

  // 10 minutes before each expiry; the second wait ends with the scope.
  EXPECT_EQ(sleeps_, (std::vector<rt::Duration>{50min, 24h - 10min - 50min}));
  EXPECT_EQ(fake_.RequestsTo("POST", kResetPath).size(), 1u);
}

TEST_F(TokenRenewalTest, TokensShorterThanTheLeadAreNotResetInATightLoop) {
  // The coordinator issues 30-second tokens, less than the least lead of 60 s: each is reset
  // after half its lifetime, not at once.
  fake_.Push("POST", kResetPath, resetReply(R"("2026-12-17T08:00:30Z")"));
  // Answered at 08:00:15, so this token also has 30 s left and the next gap is 15 s again.
  fake_.Push("POST", kResetPath, resetReply(R"("2026-12-17T08:00:45Z")"));
  // Answered at 08:00:30 with 1 s left: half of that is 0.5 s, which the lower bound raises to 10
  // s.
  fake_.Push("POST", kResetPath, resetReply(R"("2026-12-17T08:00:31Z")"));
  fake_.Push("POST", kResetPath, resetReply("null"));
  TokenRenewal renewal(options());

  renewal.Rotate(scope_, at("2026-12-17T08:00:30Z"));

  // The first reset is due at once; then 15 s (half of 30 s), 15 s, and the least gap of 10 s
  // for a token that had only 1 s left.
  EXPECT_EQ(sleeps_, (std::vector<rt::Duration>{15s, 15s, 10s}));
  // Four resets but three sleeps, because a wait that is not positive skips Sleep altogether.
  EXPECT_EQ(fake_.RequestsTo("POST", kResetPath).size(), 4u);
}

TEST_F(TokenRenewalTest, FailedResetWithWorkingTokenWarnsAndRetriesAfterFiveMinutes) {
  fake_.Push("POST", kResetPath, Reply::Drop());
  fake_.Push("POST", kResetPath, resetReply("null"));
  // A verify that succeeds shows the old token still works, so the failure leads to a warning and
  // not to Disable.
  fake_.SetDefault("POST", kVerifyPath, Reply::Json(200, R"({"id":1})"));
  TokenRenewal renewal(options());

  renewal.Rotate(scope_, at("2026-12-17T16:00:00Z"));

  // After the retry delay the clock reads 14:05, past the unchanged due time of 14:00, so the
  // second attempt follows without a further sleep.
  EXPECT_EQ(sleeps_, (std::vector<rt::Duration>{6h, 5min}));
  auto verify = fake_.RequestsTo("POST", kVerifyPath);
  ASSERT_EQ(verify.size(), 1u);
  EXPECT_EQ(verify[0].Header("Authorization"), "Bearer " + kOldToken);
  EXPECT_THAT(log_->data(),
              HasSubstr(R"("level":"warn","msg":"runner token reset failed; the previous token )"
                        R"(still works, retrying later","runner":"r1","error":"POST )"));
  EXPECT_TRUE(disabled_.empty());
  EXPECT_EQ(resets(kResetError), 1);
  EXPECT_EQ(resets(kResetSuccess), 1);
  EXPECT_EQ(client_->Token(), kNewToken);
}

TEST_F(TokenRenewalTest, FailedResetAndRejectedTokenDisableTheRunner) {
  fake_.Push("POST", kResetPath, Reply::Status(500));
  fake_.Push("POST", kVerifyPath, Reply::Status(401));
  // Disable does not end Rotate by itself: Reset reports a plain failure and the retry delay
  // follows. That delay is the second sleep, and it ends the scope here.
  sleeps_before_stop_ = 2;  // the runner task cancels the renewal once the workers end
  TokenRenewal renewal(options());

  renewal.Rotate(scope_, at("2026-12-17T16:00:00Z"));

  EXPECT_EQ(disabled_, (std::vector<std::string>{std::string(kTokenResetUnknownReason)}));
  // Spelled out because the check above compares the constant with itself and would pass with any
  // wording.
  EXPECT_EQ(kTokenResetUnknownReason,
            "the token reset outcome is unknown and the previous token no longer works; create "
            "a new token and register again");
  EXPECT_EQ(client_->Token(), kOldToken);
  EXPECT_EQ(record_.ResolvedToken, kOldToken);
  EXPECT_TRUE(stored_.empty());
  EXPECT_EQ(resets(kResetError), 1);
}

TEST_F(TokenRenewalTest, TokenFileRunnerKeepsAnEmptyToken) {
  // An empty Token marks a runner whose token comes from elsewhere. The renewal must leave it
  // empty and update only ResolvedToken; the recording store touches no token file.
  record_.Token.clear();
  record_.TokenFile = "/etc/runner/r1.token";
  fake_.Push("POST", kResetPath, resetReply("null"));
  TokenRenewal renewal(options());

  ASSERT_TRUE(renewal.Reset(scope_).has_value());

  EXPECT_EQ(record_.Token, "");
  EXPECT_EQ(record_.ResolvedToken, kNewToken);
  EXPECT_EQ(client_->Token(), kNewToken);
}

TEST_F(TokenRenewalTest, UnwritableConfigurationStillUsesTheNewToken) {
  for (bool lock_fails : {false, true}) {
    SCOPED_TRACE(lock_fails);
    // Puts the old token back, so that the check for the new one in the second pass cannot be met
    // by the first pass.
    client_->SetToken(kOldToken);
    stored_.clear();
    fake_.Push("POST", kResetPath, resetReply("null"));
    auto o = options();
    if (lock_fails) {
      o.Store.Lock = [](const rt::Scope&, std::string_view) -> rt::Result<std::shared_ptr<void>> {
        return rt::Fail(rt::Error("lock refused"));
      };
    } else {
      store_error_ = rt::Error("disk full");
    }
    TokenRenewal renewal(std::move(o));

    auto renewed = renewal.Reset(scope_);

    ASSERT_TRUE(renewed.has_value());
    // The outer optional says that the reset succeeded despite the failed write; the empty inner
    // one says that the new token does not expire.
    EXPECT_FALSE(renewed->has_value());
    EXPECT_EQ(client_->Token(), kNewToken);
    EXPECT_EQ(record_.ResolvedToken, kNewToken);
    // A refused lock skips Replace, while a full disk is met only inside it. `store_error_` is
    // still set in the second pass but plays no part there.
    EXPECT_EQ(stored_.size(), lock_fails ? 0u : 1u);
    EXPECT_THAT(log_->data(),
                HasSubstr(fmt::format(
                    R"("level":"error","msg":"the new runner token could not be written to the )"
                    R"(configuration; update the configuration by hand before the previous )"
                    R"(token expires","runner":"r1","error":"{}",)"
                    R"("previous_token_expires_at":"2026-12-17T09:00:00Z"}})",
                    lock_fails ? "lock refused" : "disk full")));
  }
}

TEST_F(TokenRenewalTest, WithoutConfigurationPathTheTokenStaysInMemory) {
  fake_.Push("POST", kResetPath, resetReply("null"));
  auto o = options();
  o.ConfigPath.clear();
  TokenRenewal renewal(std::move(o));

  ASSERT_TRUE(renewal.Reset(scope_).has_value());

  EXPECT_TRUE(locked_paths_.empty());
  EXPECT_TRUE(stored_.empty());
  EXPECT_EQ(client_->Token(), kNewToken);
  EXPECT_THAT(log_->data(), Not(HasSubstr("could not be written")));
}

TEST_F(TokenRenewalTest, StopDuringResetIsNoFailedReset) {
  fake_.Push("POST", kResetPath, Reply::Hang());
  TokenRenewal renewal(options());
  std::thread stopper([&] {
    // Cancels only once the request has arrived, so the stop falls within the reset and not before
    // it.
    fake_.WaitForRequests(1, 60s);
    scope_.Cancel();
  });

  // With 30 s left and a lead of at least 60 s the reset is due at once, so a recorded sleep could
  // only come from a retry after the stop.
  renewal.Rotate(scope_, at("2026-12-17T08:00:30Z"));
  stopper.join();

  EXPECT_TRUE(sleeps_.empty());
  EXPECT_EQ(resets(kResetError), 0);
  EXPECT_TRUE(fake_.RequestsTo("POST", kVerifyPath).empty());
  EXPECT_EQ(client_->Token(), kOldToken);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(TokenRenewalTest, ConfigurationFileGetsOnlyTheNewTokenWhileJobStartsGoOn) {
  auto dir = rt::MkdirTemp("", "renewal-");
  ASSERT_TRUE(dir) << dir.error().Message();
  const std::string path = *dir + "/config.toml";
  // The comment line and the other keys are there so that the comparison at the end shows the
  // rewrite changed nothing but the token.
  const std::string before =
      "# token rotated by the runner\nconcurrent = 2\n\n[[runners]]\n"
      "  name = \"r1\"\n  url = \"https://ci.example.com\"\n  token = \"" +
      kOldToken + "\"\n  executor = \"shell\"\n";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the renewal opens it.
  std::ofstream(path) << before;
  fake_.Push("POST", kResetPath, resetReply("null"));
  auto o = options();
  o.ConfigPath = path;
  o.Store = ConfigTokenStore();
  TokenRenewal renewal(std::move(o));

  // Another writer holds the file while the reset is answered: the renewal waits for it
  // without holding the record lock that job starts take.
  auto held = std::make_optional(config::RewriteLock::Acquire(path));
  ASSERT_TRUE(held->has_value());
  std::thread task([&] { EXPECT_TRUE(renewal.Reset(scope_).has_value()); });
  ASSERT_TRUE(fake_.WaitForRequests(1, 30s));
  // Gives the renewal time to take the reply and reach the file lock. If it is slower than that,
  // the checks below still pass, so a slow machine causes no false failure.
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(record_mu_.try_lock());
  EXPECT_EQ(record_.ResolvedToken, kOldToken);
  record_mu_.unlock();
  // Releases the file lock, which lets the waiting Reset write the file and finish.
  held.reset();
  task.join();

  std::string want = before;
  want.replace(want.find(kOldToken), kOldToken.size(), kNewToken);
  EXPECT_EQ(readFile(path), want);
  // std::ofstream asks for no particular mode, so owner-only access is expected to come from the
  // rewrite.
  EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0600));
  EXPECT_EQ(record_.ResolvedToken, kNewToken);
  std::filesystem::remove_all(*dir);
}

TEST_F(TokenRenewalTest, StopWhileAnotherProcessHoldsTheConfigurationEndsTheWait) {
  auto dir = rt::MkdirTemp("", "renewal-");
  ASSERT_TRUE(dir) << dir.error().Message();
  const std::string path = *dir + "/config.toml";
  const std::string before = "[[runners]]\n  name = \"r1\"\n  url = \"https://ci.example.com\"\n" +
                             std::string("  token = \"") + kOldToken +
                             "\"\n  executor = \"shell\"\n";
  std::ofstream(path) << before;
  // Another process's rewrite lock: byte 1 of the lock file, through an open file of its own.
  rt::UniqueFd other(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  // The zeroed struct matters: the F_OFD commands require l_pid to be 0.
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = 1;
  range.l_len = 1;
  // An open file description lock belongs to this open file, not to the process, so it conflicts
  // with the renewal's own lock even though both are in one process.
  ASSERT_EQ(::fcntl(other.Get(), F_OFD_SETLK, &range), 0);

  fake_.Push("POST", kResetPath, resetReply("null"));
  auto o = options();
  o.ConfigPath = path;
  // Fulfilled when the renewal asks for the file lock, by which time the reset has been answered.
  // Cancelling earlier could cut the request short, and there would be no new token to use. It can
  // be set only once, which fits the single Reset made here.
  std::promise<void> waiting;
  o.Store.Lock = [&waiting, store = ConfigTokenStore()](const rt::Scope& scope,
                                                        std::string_view config_path) {
    waiting.set_value();
    return store.Lock(scope, config_path);
  };
  TokenRenewal renewal(std::move(o));
  // The launch policy is needed: a deferred call would not start until get(), and the wait for the
  // promise would never end.
  auto done = std::async(std::launch::async, [&] { return renewal.Reset(scope_); });
  waiting.get_future().wait();
  scope_.Cancel();  // the stop

  // Kept in a variable and checked with EXPECT, so that a failure still goes on to release the
  // other lock and collect the task.
  const bool ended = done.wait_for(60s) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the stop waited for the other process";
  other.Reset();  // lets a stuck renewal go, so that the test ends either way
  done.get();
  // Without the lock Replace is not called, so the file must be unchanged to the byte.
  EXPECT_EQ(readFile(path), before);
  EXPECT_EQ(client_->Token(), kNewToken);  // used, though not stored
  EXPECT_THAT(log_->data(),
              HasSubstr(R"("error":"lock the configuration file: context canceled")"));
  std::filesystem::remove_all(*dir);
}

}  // namespace
}  // namespace brelmoth::daemon
