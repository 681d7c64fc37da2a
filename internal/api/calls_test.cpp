// The runner API calls against the fake coordinator: methods, paths, bodies, statuses,
// reply headers, uploads and downloads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "internal/api/client.h"
#include "internal/api/json_codec.h"
#include "internal/rt/crypto.h"
#include "internal/rt/rfc3339.h"
#include "internal/rt/tempfile.h"
#include "internal/testing/fake_coordinator.h"

namespace brelmoth::api {
namespace {

using namespace std::chrono_literals;
using testing::FakeCoordinator;
using testing::RecordedRequest;
using testing::Reply;

// A job token is 48 characters here: the five of the prefix and 43 of filler. The job calls must
// send it in the Job-Token header, which the upload, download and trace tests compare with this
// value.
const std::string kJobToken = "bcjt_" + std::string(43, 'J');

// Builds a client for the given server. The options come by value, so a test sets just the
// timeouts or the CA file it needs, while URL and Token are always overwritten here. A failed New
// records a test failure and returns null. The streamed message is evaluated only when the check
// fails, so error() is not read on success.
std::unique_ptr<Client> connect(const std::string& url, ClientOptions options = {}) {
  options.URL = url;
  options.Token = "bcrt_" + std::string(43, 'R');
  auto client = Client::New(options);
  EXPECT_TRUE(client.has_value()) << client.error().Message();
  return client ? std::move(*client) : nullptr;
}

// Each test gets a new fake server and a client connected to it. A test first queues replies with
// Push, which are used up in order for their method and path, or sets a standing one with
// SetDefault, then makes its calls and compares what the fake recorded.
class Calls : public ::testing::Test {
 protected:
  void SetUp() override { client_ = connect(fake_.URL()); }

  // For tests that expect exactly one request so far. With none recorded it returns an empty
  // record rather than calling back() on an empty vector, so the test fails on its comparisons
  // instead of crashing.
  RecordedRequest only() {
    auto got = fake_.Requests();
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? RecordedRequest{} : got.back();
  }

  // Declared before client_, so the server is up before the client connects and is destroyed after
  // the client.
  FakeCoordinator fake_;
  std::unique_ptr<Client> client_;
  rt::Scope scope_;
};

// Sets two feature flags and leaves the rest at their defaults, which kInfoJson expects to be
// written out as false.
Info sampleInfo() {
  Info info{.Name = "r1",
            .Version = "1.0",
            .Revision = "abc",
            .Platform = "linux",
            .Architecture = "amd64",
            .Executor = "shell",
            .Shell = "bash"};
  info.Features.Variables = true;
  info.Features.Masking = true;
  return info;
}

// The exact encoding of sampleInfo(). Request bodies are compared as strings, so key order counts
// and a flag that is off still has to appear. A change to the encoded fields of Info must be made
// here too.
const char* kInfoJson =
    R"({"name":"r1","version":"1.0","revision":"abc","platform":"linux","architecture":"amd64",)"
    R"("executor":"shell","shell":"bash","features":{"variables":true,"image":false,)"
    R"("services":false,"artifacts":false,"artifacts_exclude":false,"cache":false,)"
    R"("fallback_cache_keys":false,"multi_build_steps":false,"return_exit_code":false,)"
    R"("trace_checksum":false,"trace_size":false,"cancelable":false,"cancel_gracefully":false,)"
    R"("service_variables":false,"image_pull_policy":false,"docker_platform":false,)"
    R"("release_step":false,"masking":true}})";

// Three replies are queued ahead and answered in order: a good one, one with a wrong type and one
// with a status that Verify does not accept.
TEST_F(Calls, Verify) {
  // The unknown key "new" must be ignored, so that a coordinator can add fields. The +01:00 offset
  // must survive parsing, as the formatted time below shows.
  fake_.Push("POST", "/v1/code/runner/verify",
             Reply::Json(200, R"({"id":7,"runner_type":"project_type","paused":true,
                                  "token_expires_at":"2027-01-02T03:04:05+01:00","new":1})"));
  // An id given as a string is a decode error; it is not converted to a number.
  fake_.Push("POST", "/v1/code/runner/verify", Reply::Json(200, R"({"id":"7"})"));
  // Verify accepts 200 alone, so a 201 with a well-formed body still comes back as an error.
  fake_.Push("POST", "/v1/code/runner/verify", Reply::Json(201, "{}"));
  auto verified = client_->Verify(scope_, {.SystemID = "s_1", .Info = sampleInfo()});
  ASSERT_TRUE(verified.has_value()) << verified.error().Message();
  EXPECT_EQ(verified->ID, 7);
  EXPECT_EQ(verified->RunnerType, "project_type");
  EXPECT_TRUE(verified->Paused);
  ASSERT_TRUE(verified->TokenExpiresAt.has_value());
  EXPECT_EQ(rt::FormatRFC3339(*verified->TokenExpiresAt), "2027-01-02T03:04:05+01:00");
  EXPECT_EQ(fake_.Requests()[0].body,
            std::string(R"({"system_id":"s_1","info":)") + kInfoJson + "}");

  auto wrong = client_->Verify(scope_, {});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Message(),
            "POST /v1/code/runner/verify: invalid response body: id: expected an integer");
  // A reply that cannot be decoded is not a transport failure, and sending the request again is
  // not expected to help.
  EXPECT_FALSE(Retryable(wrong.error()).first);
  auto created = client_->Verify(scope_, {});
  EXPECT_EQ(StatusOf(created.error()), 201);

  // A token that the coordinator says never expires (year 9999) stays far in the future.
  fake_.Push("POST", "/v1/code/runner/verify",
             Reply::Json(200, R"({"id":1,"token_expires_at":"9999-12-31T23:59:59Z"})"));
  auto far = client_->Verify(scope_, {});
  ASSERT_TRUE(far.has_value()) << far.error().Message();
  // The expected value is exactly the largest time point: a date beyond the range is clamped,
  // where wrapping round would make the token look expired.
  EXPECT_EQ(far->TokenExpiresAt->time, rt::SysTime::max());

  // Nesting is bounded: the document itself counts as the first level.
  auto nested = [](int levels) {
    // The enclosing object is one level, so levels - 1 arrays are added. For the limit of 64 that
    // is 63 brackets each way, which passes; 65 levels give 64 brackets and must be refused. The
    // argument has to be at least 1.
    return R"({"id":1,"extra":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') +
           "}";
  };
  fake_.Push("POST", "/v1/code/runner/verify", Reply::Json(200, nested(json::kMaxDepth)));
  fake_.Push("POST", "/v1/code/runner/verify", Reply::Json(200, nested(json::kMaxDepth + 1)));
  EXPECT_TRUE(client_->Verify(scope_, {}).has_value());
  auto deep = client_->Verify(scope_, {});
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().Message(),
            "POST /v1/code/runner/verify: invalid response body: JSON nested deeper than 64 "
            "levels");
}

// Covers calls whose success is one exact status: 201 for the token reset and 204 for the removal
// of a manager.
TEST_F(Calls, ResetTokenAndUnregister) {
  fake_.Push("POST", "/v1/code/runner/reset_token",
             Reply::Json(201, R"({"token":"bcrt_new","token_expires_at":null,
                                  "previous_token_expires_at":"2026-12-18T00:00:00Z"})"));
  fake_.Push("DELETE", "/v1/code/runner/managers", Reply::Status(204));
  // A 200 is refused although it is a success status in HTTP, because UnregisterManager lists 204
  // alone. With no body to explain it, the message falls back to the status text "OK".
  fake_.Push("DELETE", "/v1/code/runner/managers", Reply::Status(200));
  auto reset = client_->ResetToken(scope_);
  ASSERT_TRUE(reset.has_value()) << reset.error().Message();
  EXPECT_EQ(reset->Token, "bcrt_new");
  EXPECT_FALSE(reset->TokenExpiresAt.has_value());
  // The log form holds the two expiry times and leaves out the new token itself. A missing time is
  // printed as null.
  EXPECT_EQ(FormatForLog(*reset),
            "token_expires_at=null previous_token_expires_at=2026-12-18T00:00:00Z");
  // An rt::Error converts to true when it holds a failure, so EXPECT_FALSE means that the call
  // succeeded.
  EXPECT_FALSE(client_->UnregisterManager(scope_, "s_1"));
  EXPECT_EQ(client_->UnregisterManager(scope_, "s_1").Message(),
            "DELETE /v1/code/runner/managers: 200: OK");
  auto got = fake_.Requests();
  ASSERT_EQ(got.size(), 3u);
  // ResetToken hands jsonCall no request object, so the POST goes out with an empty body.
  EXPECT_EQ(got[0].body, "");
  EXPECT_EQ(got[1].body, R"({"system_id":"s_1"})");
  EXPECT_EQ(got[1].Header("Content-Type"), "application/json");
}

// Covers the three outcomes of a poll: no job (204), a job (201), and a 201 whose body is empty.
TEST_F(Calls, RequestJob) {
  const std::string path = "/v1/code/runner/jobs/request";
  // The last-update value matters when there is no job: the test passes it back in the next
  // request.
  fake_.Push("POST", path, Reply::Status(204).WithHeader("X-Vorlank-Last-Update", "m-1"));
  fake_.Push("POST", path, Reply::Json(201, R"({"id":12,"job_info":{"project_path":"g/p"}})"));
  // A 201 promises a job, so an empty body must be an error and not a job with default fields.
  fake_.Push("POST", path, Reply::Status(201));
  auto none = client_->RequestJob(scope_, {.SystemID = "s", .Info = sampleInfo()});
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_FALSE(none->Job.has_value());
  EXPECT_EQ(none->LastUpdate, "m-1");
  auto job = client_->RequestJob(
      scope_, {.SystemID = "s", .Info = sampleInfo(), .LastUpdate = "m-1", .RequestKey = "k"});
  ASSERT_TRUE(job.has_value()) << job.error().Message();
  ASSERT_TRUE(job->Job.has_value());
  EXPECT_EQ(job->Job->ID, 12);
  EXPECT_EQ(job->Job->JobInfo.ProjectPath, "g/p");
  auto empty = client_->RequestJob(scope_, {.SystemID = "s"});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(),
            "POST " + path + ": invalid response body: unexpected end of JSON input");
  auto got = fake_.Requests();
  // LastUpdate and RequestKey were not set in the first call, so their keys are absent from the
  // body rather than sent as empty strings. The second body has the same beginning, with both keys
  // added at the end.
  EXPECT_EQ(got[0].body, std::string(R"({"system_id":"s","info":)") + kInfoJson + "}");
  EXPECT_EQ(got[1].body, std::string(R"({"system_id":"s","info":)") + kInfoJson +
                             R"(,"last_update":"m-1","request_key":"k"})");
}

// The server never answers. RequestJob has to stop after the 300 ms long-poll limit, not the 30 s
// request limit; the 20 s bound lies between the two, so using the wrong one fails the test while
// a slow machine still passes.
TEST_F(Calls, LongPollAndRequestTimeLimits) {
  auto client = connect(fake_.URL(), {.RequestTimeout = 30s, .LongPollTimeout = 300ms});
  fake_.SetDefault("POST", "/v1/code/runner/jobs/request", Reply::Hang());
  auto start = rt::Clock::now();
  auto job = client->RequestJob(scope_, {});
  ASSERT_FALSE(job.has_value());
  // Running out of time is reported as a transport error, unlike a cancellation by the caller,
  // which send() returns unwrapped.
  EXPECT_NE(rt::As<TransportError>(job.error()), nullptr);
  EXPECT_LT(rt::Clock::now() - start, 20s);
}

// UpdateJob returns its result beside the error, so the status and headers can be read after a
// refusal too.
TEST_F(Calls, UpdateJob) {
  const std::string path = "/v1/code/runner/jobs/42";
  fake_.Push("PUT", path,
             Reply::Json(200, R"({"id":42,"status":"running"})")
                 .WithHeader("X-Vorlank-Trace-Update-Interval", "9999")
                 .WithHeader("Job-Status", "running"));
  // The 409 has no body. The job's state comes in the Job-Status header alone and must still reach
  // the caller.
  fake_.Push("PUT", path, Reply::Status(409).WithHeader("Job-Status", "canceled"));
  auto [ok, err] =
      client_->UpdateJob(scope_, 42, kJobToken,
                         {.State = "failed",
                          .FailureReason = "script_failure",
                          .ExitCode = 2,
                          .Output = OutputChecksum{.Checksum = "crc32:0badf00d", .Bytesize = 10}});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ok.StatusCode, 200);
  EXPECT_EQ(ok.Status, "running");
  EXPECT_EQ(ok.JobStatus, "running");
  // 9999 is the largest interval accepted; UpdateIntervalHeader tests the values around the
  // limits.
  EXPECT_EQ(ok.UpdateInterval, 9999s);
  auto [conflict, conflict_err] = client_->UpdateJob(scope_, 42, kJobToken, {.State = "running"});
  EXPECT_EQ(StatusOf(conflict_err), 409);
  EXPECT_EQ(conflict.StatusCode, 409);
  EXPECT_EQ(conflict.JobStatus, "canceled");
  auto got = fake_.Requests();
  EXPECT_EQ(got[0].body, R"({"state":"failed","failure_reason":"script_failure","exit_code":2,)"
                         R"("output":{"checksum":"crc32:0badf00d","bytesize":10}})");
  // Fields left unset are omitted here, whereas CreateRelease writes them as null.
  EXPECT_EQ(got[1].body, R"({"state":"running"})");
}

// An interval counts from 1 to 9999 whole seconds, with blanks around it trimmed. Anything else
// gives zero, which stands for no interval: 10000 is dropped and not clamped to 9999, and "5s" is
// not read as 5.
TEST_F(Calls, UpdateIntervalHeader) {
  const std::pair<const char*, rt::Duration> cases[] = {
      {"1", 1s}, {" 30 ", 30s}, {"9999", 9999s}, {"10000", 0s},
      {"0", 0s}, {"-1", 0s},    {"5s", 0s},      {"", 0s},
  };
  for (const auto& [value, want] : cases) {
    fake_.Push("PUT", "/v1/code/runner/jobs/1",
               Reply::Json(202, "{}").WithHeader("X-Vorlank-Trace-Update-Interval", value));
    auto [result, err] = client_->UpdateJob(scope_, 1, kJobToken, {.State = "running"});
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(result.UpdateInterval, want) << value;
  }
}

// Covers a chunk, a call without a chunk, a range conflict and an empty chunk, in that order.
TEST_F(Calls, PatchTrace) {
  const std::string path = "/v1/code/runner/jobs/42/trace";
  fake_.Push("PATCH", path, Reply::Status(202).WithHeader("Range", "0-109"));
  fake_.Push("PATCH", path,
             Reply::Status(202)
                 .WithHeader("Job-Status", "running")
                 .WithHeader("X-Vorlank-Trace-Update-Interval", "5"));
  fake_.Push("PATCH", path, Reply::Status(416).WithHeader("Range", "0-50"));
  // Ten bytes at offset 100 fill positions 100 to 109. Both ends of Content-Range are inclusive,
  // hence "100-109" and not "100-110" below.
  auto [sent, err] = client_->PatchTrace(scope_, 42, kJobToken, 100, "0123456789");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(sent.StatusCode, 202);
  EXPECT_EQ(sent.Range, 109);
  EXPECT_TRUE(sent.HasRange);
  // Without a chunk the PATCH has no body, no Content-Range and no Content-Type, yet its reply
  // still delivers the job status and the interval. With no Range header in the reply, HasRange
  // stays false.
  auto [beat, beat_err] = client_->PatchTrace(scope_, 42, kJobToken, 110, std::nullopt);
  ASSERT_FALSE(beat_err);
  EXPECT_EQ(beat.JobStatus, "running");
  EXPECT_EQ(beat.UpdateInterval, 5s);
  EXPECT_FALSE(beat.HasRange);
  // The 416 is an error, but the server's Range of 0-50 is still parsed, so the caller learns how
  // far the server's copy reaches.
  auto [range, range_err] = client_->PatchTrace(scope_, 42, kJobToken, 110, "x");
  EXPECT_EQ(StatusOf(range_err), 416);
  EXPECT_EQ(range.StatusCode, 416);
  EXPECT_EQ(range.Range, 50);
  EXPECT_TRUE(range.HasRange);
  // An empty chunk has no last byte to name in Content-Range. It is refused before anything is
  // sent, which is why three requests are counted below and not four.
  auto [empty, empty_err] = client_->PatchTrace(scope_, 42, kJobToken, 0, "");
  EXPECT_EQ(empty_err.Message(), "empty trace chunk");

  auto got = fake_.Requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].body, "0123456789");
  EXPECT_EQ(got[0].Header("Content-Range"), "100-109");
  EXPECT_EQ(got[0].Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(got[0].Header("Job-Token"), kJobToken);
  EXPECT_EQ(got[1].body, "");
  EXPECT_FALSE(got[1].HasHeader("Content-Range"));
  EXPECT_FALSE(got[1].HasHeader("Content-Type"));
}

// Range must be "0-" followed by digits alone. HasRange is needed beside the number because "0-0"
// is a valid answer whose end is 0, the same number that a malformed header yields.
TEST_F(Calls, RangeHeaderForms) {
  const std::pair<const char*, std::pair<int64_t, bool>> cases[] = {
      {"0-0", {0, true}},  {" 0-77 ", {77, true}}, {"bytes 0-50", {0, false}}, {"0-5a", {0, false}},
      {"1-5", {0, false}}, {"0-", {0, false}},     {"0--5", {0, false}},       {"", {0, false}},
  };
  for (const auto& [value, want] : cases) {
    fake_.Push("PATCH", "/v1/code/runner/jobs/1/trace",
               Reply::Status(202).WithHeader("Range", value));
    auto [result, err] = client_->PatchTrace(scope_, 1, kJobToken, 0, std::nullopt);
    EXPECT_EQ(std::make_pair(result.Range, result.HasRange), want) << value;
  }
}

// An upload source that is removed when the object goes out of scope.
class TempFile {
 public:
  explicit TempFile(std::string_view content) {
    auto file = rt::CreateTemp("", "upload-");
    EXPECT_TRUE(file.has_value());
    path_ = file->path;
    fd_ = std::move(file->fd);
    // Writing leaves the file offset at the end of the content, so an upload must not depend on
    // the descriptor's current position.
    EXPECT_EQ(::write(fd_.Get(), content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
  }
  // The name is removed while the descriptor is still open, because members are destroyed after
  // this body runs. On Linux that is allowed.
  ~TempFile() { std::filesystem::remove(path_); }
  // The descriptor stays owned by this object, so it is valid only as long as the TempFile lives.
  int fd() const { return fd_.Get(); }

 private:
  std::string path_;
  rt::UniqueFd fd_;
};

TEST_F(Calls, AuthorizeAndUploadArtifact) {
  fake_.Push("POST", "/v1/code/runner/jobs/9/artifacts/authorize",
             Reply::Json(200, R"({"max_size_bytes":1000})"));
  // A standing reply, because several uploads go to this path.
  fake_.SetDefault("PUT", "/v1/code/runner/jobs/9/artifacts",
                   Reply::Json(201, R"({"id":"a1","file_type":"archive","size":5,"sha256":"d",)"
                                    R"("expire_at":null})"));
  auto max = client_->AuthorizeArtifact(
      scope_, 9, kJobToken, {.ArtifactType = "archive", .ArtifactFormat = "zip", .Filesize = 5});
  ASSERT_TRUE(max.has_value()) << max.error().Message();
  EXPECT_EQ(*max, 1000);

  // The file is longer than the declared Size of 5. Only "hello" may be sent, and the digest is
  // taken over those five bytes.
  TempFile file("hello, and more than the size");
  std::string digest = rt::Sha256Hex("hello");
  // The space and the ampersand in the filename check the query encoding: they must arrive as +
  // and %26, or the ampersand would start a new parameter.
  auto uploaded = client_->UploadArtifact(scope_, 9, kJobToken,
                                          {.File = {.Fd = file.fd(), .Size = 5, .Sha256 = digest},
                                           .ArtifactType = "archive",
                                           .ArtifactFormat = "zip",
                                           .Filename = "out put&.zip",
                                           .ExpireIn = "1 day"});
  ASSERT_TRUE(uploaded.has_value()) << uploaded.error().Message();
  EXPECT_EQ(uploaded->ID, "a1");
  EXPECT_FALSE(uploaded->ExpireAt.has_value());
  // A repeated attempt sends the same bytes from the start.
  ASSERT_TRUE(client_->UploadArtifact(scope_, 9, kJobToken,
                                      {.File = {.Fd = file.fd(), .Size = 5, .Sha256 = digest},
                                       .ArtifactType = "archive",
                                       .ArtifactFormat = "zip",
                                       .Filename = "a.zip"}));
  // An upload of zero bytes must still announce Content-Length: 0.
  TempFile empty("");
  ASSERT_TRUE(
      client_->UploadArtifact(scope_, 9, kJobToken,
                              {.File = {.Fd = empty.fd(), .Size = 0, .Sha256 = rt::Sha256Hex("")},
                               .ArtifactType = "archive",
                               .ArtifactFormat = "zip",
                               .Filename = "e.zip"}));

  auto got = fake_.Requests();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].body, R"({"artifact_type":"archive","artifact_format":"zip","filesize":5})");
  // The parameters come out sorted by name: expire_in stands before filename although
  // UploadArtifact adds it last. An empty ExpireIn is left out, as the second upload shows.
  EXPECT_EQ(got[1].query,
            "artifact_format=zip&artifact_type=archive&expire_in=1+day&filename=out+put%26.zip");
  EXPECT_EQ(got[1].body, "hello");
  EXPECT_EQ(got[1].Header("Content-Length"), "5");
  EXPECT_EQ(got[1].Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(got[1].Header("X-Vorlank-Content-SHA256"), digest);
  EXPECT_EQ(got[2].query, "artifact_format=zip&artifact_type=archive&filename=a.zip");
  EXPECT_EQ(got[2].body, "hello");
  EXPECT_EQ(got[3].body, "");
  EXPECT_EQ(got[3].Header("Content-Length"), "0");
  EXPECT_EQ(got[3].Header("X-Vorlank-Content-SHA256"), rt::Sha256Hex(""));

  // A pushed reply is used before the standing one for the same path.
  fake_.Push("PUT", "/v1/code/runner/jobs/9/artifacts", Reply::Status(413));
  auto refused = client_->UploadArtifact(scope_, 9, kJobToken,
                                         {.File = {.Fd = file.fd(), .Size = 5, .Sha256 = digest},
                                          .ArtifactType = "archive",
                                          .ArtifactFormat = "zip",
                                          .Filename = "secret-name.zip"});
  ASSERT_FALSE(refused.has_value());
  // The filename travels in the query, and the error names the path alone, so it does not appear
  // in the message.
  EXPECT_EQ(refused.error().Message(),
            "PUT /v1/code/runner/jobs/9/artifacts: 413: Request Entity Too Large");
}

// Sends a body of several MiB and checks that it arrives unchanged, then that a URL of another
// origin is refused.
TEST_F(Calls, UploadStreamsALargeFile) {
  // The extra 17 bytes keep the length from being a multiple of a large power-of-two buffer, so
  // the last piece is a short one.
  std::string content(3 * 1024 * 1024 + 17, '\0');
  // 31 is odd, so the pattern runs through all 256 byte values before it repeats. That includes
  // NUL, CR and LF, and a shift by one byte changes the content.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + 7);
  TempFile file(content);
  fake_.SetDefault("PUT", "/cache/**", Reply::Json(200, R"({"key":"k","size":1,"sha256":"x"})"));
  auto uploaded = client_->UploadCache(scope_, "/cache/k?sig=abc", kJobToken,
                                       {.Fd = file.fd(),
                                        .Size = static_cast<int64_t>(content.size()),
                                        .Sha256 = rt::Sha256Hex(content)});
  ASSERT_TRUE(uploaded.has_value()) << uploaded.error().Message();
  EXPECT_EQ(uploaded->Key, "k");
  RecordedRequest req = only();
  EXPECT_EQ(req.path, "/cache/k");
  EXPECT_EQ(req.query, "sig=abc");
  // An Expect header would ask the server for an interim answer before the body is sent.
  EXPECT_FALSE(req.HasHeader("Expect"));
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(req.body == content);

  // Resolve refuses the URL before a request is built, so the job token goes nowhere and the
  // request count stays at 1. The message gives the origin without the path.
  auto foreign = client_->UploadCache(scope_, "https://elsewhere.example.com/c", kJobToken,
                                      {.Fd = file.fd(), .Size = 1});
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().Message(),
            "refusing URL with origin https://elsewhere.example.com: not the server origin");
  EXPECT_EQ(fake_.Requests().size(), 1u);
}

// Collects downloaded bytes in memory. A Sink used for several downloads keeps appending to the
// same string.
struct Sink {
  std::string data;
  // The returned function captures this, so the Sink must outlive the download and stay where it
  // is.
  WriteFunc writer() {
    return [this](std::string_view bytes) {
      data.append(bytes);
      return rt::Error();
    };
  }
};

// Covers a plain download, an encoded one and a missing one.
TEST_F(Calls, DownloadCopiesAndDigests) {
  fake_.Push("GET", "/dl/7",
             Reply{.body = "artifact bytes"}.WithHeader("X-Vorlank-Object-SHA256", "ABCDEF"));
  Sink sink;
  auto [result, err] = client_->Download(scope_, "/dl/7?sig=s3cret", kJobToken, sink.writer(), 0);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(sink.data, "artifact bytes");
  EXPECT_EQ(result.Bytes, 14);
  EXPECT_EQ(result.Sha256, rt::Sha256Hex("artifact bytes"));
  // The server's digest is reported in lower case, ready for comparison with Sha256. The two
  // differ here and the call still succeeds: Download reports both and leaves the comparison to
  // its caller.
  EXPECT_EQ(result.ServerSha256, "abcdef");
  RecordedRequest req = only();
  EXPECT_EQ(req.query, "sig=s3cret");
  EXPECT_EQ(req.Header("Job-Token"), kJobToken);
  EXPECT_EQ(req.Header("Accept"), "application/json");

  // Bytes come as the server sent them: no content decoding.
  fake_.Push("GET", "/dl/7", Reply{.body = "raw"}.WithHeader("Content-Encoding", "gzip"));
  Sink raw;
  auto [encoded, encoded_err] = client_->Download(scope_, "/dl/7", kJobToken, raw.writer(), 0);
  EXPECT_FALSE(encoded_err) << encoded_err.Message();
  EXPECT_EQ(raw.data, "raw");
  // No encoding is asked for, so the digest and the byte count describe the bytes as they were
  // transferred.
  EXPECT_FALSE(fake_.Requests().back().HasHeader("Accept-Encoding"));

  fake_.Push("GET", "/dl/7", Reply::Status(404));
  auto [missing, missing_err] =
      client_->Download(scope_, "/dl/7?sig=s3cret", kJobToken, sink.writer(), 0);
  // The error text leaves out the query, which here carries the signature.
  EXPECT_EQ(missing_err.Message(), "GET /dl/7: 404: Not Found");
}

TEST_F(Calls, DownloadStreamsALargeBody) {
  // Larger than the transfer's buffer, so the transfer pauses and resumes along the way.
  std::string body(5 * 1024 * 1024 + 3, '\0');
  // A step of 131 is odd as well, so the bytes run through all 256 values before repeating and a
  // lost or shifted piece shows.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 + 1);
  fake_.Push("GET", "/big", Reply{.body = body});
  size_t writes = 0;
  std::string got;
  auto [result, err] = client_->Download(
      scope_, "/big", kJobToken,
      [&](std::string_view bytes) {
        ++writes;
        got.append(bytes);
        return rt::Error();
      },
      0);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(result.Bytes, static_cast<int64_t>(body.size()));
  EXPECT_EQ(result.Sha256, rt::Sha256Hex(body));
  EXPECT_TRUE(got == body);
  // Proves that the body was passed on in pieces. Reads are at most 64 KiB, so 5 MiB and 3 bytes
  // take at least 81 writes.
  EXPECT_GT(writes, 1u);
}

// The cap is 100 bytes. The replies hold 101 bytes announced, 101 without a length, and exactly
// 100 both ways.
TEST_F(Calls, DownloadSizeCap) {
  const std::string body101(101, 'x');
  fake_.Push("GET", "/dl", Reply{.body = body101});  // announces 101 bytes
  // A chunked reply announces no length, so the cap can take effect only while the body is being
  // read.
  fake_.Push("GET", "/dl", Reply{.body = body101, .chunked = true});
  fake_.Push("GET", "/dl", Reply{.body = std::string(100, 'y'), .chunked = true});
  fake_.Push("GET", "/dl", Reply{.body = std::string(100, 'z')});

  Sink announced;
  auto [r1, e1] = client_->Download(scope_, "/dl", kJobToken, announced.writer(), 100);
  EXPECT_TRUE(rt::Is(e1, ErrDownloadTooLarge)) << e1.Message();
  // The announced length alone is enough to refuse, before the destination has received a byte.
  EXPECT_EQ(announced.data, "");

  Sink streamed;
  auto [r2, e2] = client_->Download(scope_, "/dl", kJobToken, streamed.writer(), 100);
  EXPECT_TRUE(rt::Is(e2, ErrDownloadTooLarge)) << e2.Message();
  // One byte above the cap is read and written, since that byte is what shows the body to be too
  // long. After this error the caller has to discard what it received.
  EXPECT_EQ(streamed.data.size(), 101u);

  // A body of exactly the cap is allowed.
  Sink exact;
  auto [r3, e3] = client_->Download(scope_, "/dl", kJobToken, exact.writer(), 100);
  EXPECT_FALSE(e3) << e3.Message();
  EXPECT_EQ(r3.Bytes, 100);

  Sink uncapped;
  // A cap of 0 means no limit.
  auto [r4, e4] = client_->Download(scope_, "/dl", kJobToken, uncapped.writer(), 0);
  EXPECT_FALSE(e4);
  EXPECT_EQ(uncapped.data, std::string(100, 'z'));
}

TEST_F(Calls, DownloadFailures) {
  // Announces ten bytes and then closes after four.
  fake_.Push("GET", "/dl", Reply{.body = "0123", .announced_length = 10});
  fake_.Push("GET", "/dl", Reply{.body = "data"});
  Sink sink;
  auto [cut, cut_err] = client_->Download(scope_, "/dl", kJobToken, sink.writer(), 0);
  ASSERT_NE(rt::As<TransportError>(cut_err), nullptr) << cut_err.Message();
  EXPECT_EQ(cut_err.Message(), "GET /dl: truncated body: 4 of 10 bytes");
  // A body that breaks off is worth another attempt, unlike a reply that arrives whole but cannot
  // be decoded.
  EXPECT_TRUE(Retryable(cut_err).first);

  // A failure of the destination stops the copy. Its text is kept, and it is wrapped as a
  // transport error like a failed read.
  auto [full, full_err] = client_->Download(
      scope_, "/dl", kJobToken,
      [](std::string_view) { return rt::Error("no space left on device"); }, 0);
  EXPECT_EQ(full_err.Message(), "GET /dl: no space left on device");
  EXPECT_NE(rt::As<TransportError>(full_err), nullptr);

  // Without a leading slash the URL is refused before sending, so the count below stays at two.
  auto [relative, relative_err] = client_->Download(scope_, "dl", kJobToken, sink.writer(), 0);
  EXPECT_EQ(relative_err.Message(), "invalid relative URL in job payload");
  EXPECT_EQ(fake_.Requests().size(), 2u);
}

TEST_F(Calls, DownloadFollowsOneRedirectWithoutTheToken) {
  // A relative Location is resolved against the URL that was asked for.
  fake_.Push("GET", "/dl/1", Reply::Status(302).WithHeader("Location", "/signed/1?sig=x"));
  fake_.Push("GET", "/signed/1", Reply{.body = "signed bytes"});
  Sink sink;
  auto [result, err] = client_->Download(scope_, "/dl/1", kJobToken, sink.writer(), 0);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(sink.data, "signed bytes");
  auto got = fake_.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].path, "/signed/1");
  EXPECT_EQ(got[1].query, "sig=x");
  // Neither token may reach the redirect target, whose signed URL has to be enough. The protocol
  // header is common to all requests and is still sent.
  EXPECT_FALSE(got[1].HasHeader("Job-Token"));
  EXPECT_FALSE(got[1].HasHeader("Authorization"));
  EXPECT_EQ(got[1].Header("X-Vorlank-Runner-Protocol"), "1");

  struct Case {
    Reply first;
    // Empty where the client has to refuse the Location itself and no second request is expected.
    std::optional<Reply> second;  // the answer at the redirect target
    std::string error;
  };
  // The rows cover the five redirect statuses. A plain-http address outside loopback and another
  // scheme are refused; a bad port, a URL without a host and a missing Location are invalid. In
  // the last two rows the redirect is followed, and an answer other than 200 there ends the call,
  // a second redirect included. The label then says "(signed URL)" without showing the target.
  const Case cases[] = {
      {Reply::Status(307).WithHeader("Location", "http://10.0.0.1/x?sig=1"), std::nullopt,
       "GET /dl/1: refusing redirect to a non-https URL"},
      {Reply::Status(301).WithHeader("Location", "ftp://ci.example.com/x"), std::nullopt,
       "GET /dl/1: refusing redirect to a non-https URL"},
      {Reply::Status(303).WithHeader("Location", "http://h:x/"), std::nullopt,
       "GET /dl/1: invalid redirect location"},
      {Reply::Status(308).WithHeader("Location", "mailto:a@b"), std::nullopt,
       "GET /dl/1: invalid redirect location"},
      {Reply::Status(302), std::nullopt, "GET /dl/1: invalid redirect location"},
      {Reply::Status(302).WithHeader("Location", "/next"),
       Reply::Status(302).WithHeader("Location", "/third"), "GET /dl/1 (signed URL): 302: Found"},
      {Reply::Status(302).WithHeader("Location", "/next?sig=1"), Reply::Status(403),
       "GET /dl/1 (signed URL): 403: Forbidden"},
  };
  for (const Case& c : cases) {
    fake_.Push("GET", "/dl/1", c.first);
    // Queued only when it will be used, because an unused reply would stay in the queue and answer
    // a later row.
    if (c.second) fake_.Push("GET", "/next", *c.second);
    auto [r, e] = client_->Download(scope_, "/dl/1", kJobToken, sink.writer(), 0);
    EXPECT_EQ(e.Message(), c.error);
  }
}

// Covers a release with just a tag, then a complete one that the server refuses.
TEST_F(Calls, CreateRelease) {
  fake_.Push(
      "POST", "/v1/code/runner/jobs/5/release",
      Reply::Json(201, R"({"tag_name":"v1","name":null,"released_at":"now","created":true})"));
  fake_.Push("POST", "/v1/code/runner/jobs/5/release", Reply::Status(422));
  // With only the tag set, the other scalar fields go out as explicit nulls and the lists as empty
  // arrays. None of the keys is left out.
  auto [created, err] = client_->CreateRelease(scope_, 5, kJobToken, {.TagName = "v1"});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(created.StatusCode, 201);
  EXPECT_TRUE(created.Response.Created);
  EXPECT_FALSE(created.Response.Name.has_value());
  Release full{.TagName = "v2",
               .Name = "Two",
               .Description = "d",
               .Ref = "main",
               .ReleasedAt = "2026-12-17T00:00:00Z",
               .TagMessage = "m",
               .Milestones = {"m1"}};
  full.Assets.Links.push_back({.Name = "bin", .URL = "https://x/bin", .LinkType = "package"});
  auto [refused, refused_err] = client_->CreateRelease(scope_, 5, kJobToken, full);
  // The status is in the result as well as in the error.
  EXPECT_EQ(refused.StatusCode, 422);
  EXPECT_EQ(StatusOf(refused_err), 422);
  auto got = fake_.Requests();
  EXPECT_EQ(got[0].body,
            R"({"tag_name":"v1","name":null,"description":null,"ref":null,"released_at":null,)"
            R"("tag_message":null,"milestones":[],"assets":{"links":[]}})");
  EXPECT_EQ(got[1].body,
            R"({"tag_name":"v2","name":"Two","description":"d","ref":"main",)"
            R"("released_at":"2026-12-17T00:00:00Z","tag_message":"m","milestones":["m1"],)"
            R"("assets":{"links":[{"name":"bin","url":"https://x/bin","filepath":null,)"
            R"("link_type":"package"}]}})");
}

// The text value alone is 64 MiB and the JSON around it adds 18 bytes, so the reply passes the
// limit and is refused before decoding.
TEST_F(Calls, ReplyBodyOver64MiBIsRefused) {
  fake_.Push("POST", "/v1/code/runner/verify",
             Reply::Json(200, "{\"runner_type\":\"" + std::string(64 * 1024 * 1024, 'a') + "\"}"));
  auto verified = client_->Verify(scope_, {});
  ASSERT_FALSE(verified.has_value());
  EXPECT_EQ(verified.error().Message(), "POST /v1/code/runner/verify: response body too large");
}

// Gives each test a temporary directory with its own certificates, removed again afterwards.
class TlsCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = rt::MkdirTemp("", "calls-tls-").value();
    certs_ = testing::MakeTestCertificates(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
  testing::TestCertificates certs_;
};

TEST_F(TlsCalls, HttpsServerNeverRedirectsToPlainLoopback) {
  FakeCoordinator plain;
  // Answers any GET, so a redirect that was wrongly followed would succeed and show up in
  // plain.Requests().
  plain.SetDefault("GET", "/**", Reply{.body = "loopback service"});
  FakeCoordinator server(testing::TlsFiles{certs_.cert_file, certs_.key_file});
  server.Push("GET", "/dl/1", Reply::Status(302).WithHeader("Location", plain.URL() + "/admin"));
  server.Push("GET", "/dl/2", Reply::Status(302).WithHeader("Location", "/signed?sig=1"));
  server.Push("GET", "/signed", Reply{.body = "ok"});
  // The server's certificate comes from the test CA, so the client needs that CA file to connect.
  auto client = connect(server.URL(), {.CAFile = certs_.ca_file});
  ASSERT_TRUE(client);
  Sink sink;
  auto [r, e] = client->Download(rt::Scope(), "/dl/1", kJobToken, sink.writer(), 0);
  EXPECT_EQ(e.Message(), "GET /dl/1: refusing redirect to a non-https URL");
  EXPECT_TRUE(plain.Requests().empty());
  // A redirect that stays on https is still followed, so the refusal above concerns the target and
  // not redirects in general.
  auto [r2, e2] = client->Download(rt::Scope(), "/dl/2", kJobToken, sink.writer(), 0);
  EXPECT_FALSE(e2) << e2.Message();
  EXPECT_EQ(sink.data, "ok");
  auto got = server.Requests();
  // The requests are /dl/1, /dl/2 and /signed, so index 2 is the redirect target, which must not
  // see the job token.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_FALSE(got[2].HasHeader("Job-Token"));
}

}  // namespace
}  // namespace brelmoth::api
