/*
 * Exercises the client over real sockets: a test scripts a fake coordinator's replies, makes calls
 * through a client built by the shared helper, then checks both the returned value or error and
 * the requests the fake recorded. Scripted replies must be in place before the call that consumes
 * them, and recorded requests are read by index in call order. Error texts are compared in full,
 * so a change of wording in the client shows up here. The tests of CA file errors and URL
 * resolution need no server, since those failures and results arise before anything is sent. The
 * last test covers the parser for retry delays on its own.
 */
#include "internal/api/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "internal/api/errors.h"
#include "internal/rt/platform.h"
#include "internal/rt/tempfile.h"
#include "internal/testing/fake_coordinator.h"

// A namespace of its own: the test program is a unity build, and other tests here give their
// helpers the same names.
namespace brelmoth::api::client_test {
namespace {

using namespace std::chrono_literals;
using testing::FakeCoordinator;
using testing::Reply;

// The two tokens differ in prefix and filler letter, so a test that finds one in the wrong header,
// or either in an error text, can tell which one it was.
const std::string kRunnerToken = "bcrt_" + std::string(43, 'R');
const std::string kJobToken = "bcjt_" + std::string(43, 'J');

// Overwrites the URL in the options and supplies the runner token only where the test gave none. A
// failure is recorded but does not stop the test, and null comes back, so callers assert on the
// pointer before using it.
std::unique_ptr<Client> newClient(const std::string& url, ClientOptions options = {}) {
  options.URL = url;
  if (options.Token.empty()) options.Token = kRunnerToken;
  auto client = Client::New(options);
  EXPECT_TRUE(client.has_value()) << client.error().Message();
  return client ? std::move(*client) : nullptr;
}

// A port on 127.0.0.1 that nothing listens on.
int closedPort() {
  // The socket is bound but never put into listening state. It serves only to have the kernel pick
  // a free port number.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Zeroing the address leaves the port at 0, which asks bind for any free port; getsockname then
  // reads back the one chosen.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // With the descriptor closed nothing holds the port, so a connection to it is refused at once
  // instead of waiting for a time limit.
  close(fd);
  return ntohs(addr.sin_port);
}

// Callers pass just the port digits as `host_port`, which catches the server's address in whatever
// form it is printed. The search for "http" covers both schemes, and the one for '?' covers a
// query.
void expectNoSecrets(const rt::Error& err, const std::string& host_port) {
  const std::string& text = err.Message();
  EXPECT_EQ(text.find(kRunnerToken), std::string::npos) << text;
  EXPECT_EQ(text.find(kJobToken), std::string::npos) << text;
  EXPECT_EQ(text.find(host_port), std::string::npos) << text;
  EXPECT_EQ(text.find("http"), std::string::npos) << text;
  EXPECT_EQ(text.find('?'), std::string::npos) << text;
}

TEST(Client, FixedHeadersOnEveryRequest) {
  FakeCoordinator fake;
  fake.SetDefault("POST", "/v1/code/runner/verify", Reply::Json(200, R"({"id":7})"));
  fake.SetDefault("POST", "/v1/code/runner/reset_token",
                  Reply::Json(201, R"({"token":"t","previous_token_expires_at":null})"));
  fake.SetDefault("PUT", "/v1/code/runner/jobs/42", Reply::Json(200, R"({"status":"ok"})"));
  auto client = newClient(fake.URL(), {.Version = "1.2.3"});
  ASSERT_TRUE(client);
  rt::Scope scope;
  ASSERT_TRUE(client->Verify(scope, {}).has_value());
  // The same call is made twice on purpose: identical requests must still get different request
  // ids.
  ASSERT_TRUE(client->Verify(scope, {}).has_value());
  ASSERT_TRUE(client->ResetToken(scope).has_value());
  auto [update, err] = client->UpdateJob(scope, 42, kJobToken, {.State = "running"});
  ASSERT_FALSE(err) << err.Message();

  // Indexes follow the calls above: 0 and 1 are the verifications, 2 the token reset, 3 the job
  // update.
  auto got = fake.Requests();
  ASSERT_EQ(got.size(), 4u);
  const std::string agent = fmt::format("brelmoth-runner/1.2.3 ({}; {})", rt::kOS, rt::kArch);
  std::set<std::string> ids;
  for (const auto& req : got) {
    SCOPED_TRACE(req.method + " " + req.path);
    EXPECT_EQ(req.Header("X-Vorlank-Runner-Protocol"), "1");
    EXPECT_EQ(req.Header("User-Agent"), agent);
    EXPECT_EQ(req.Header("Accept"), "application/json");
    // libcurl adds an Accept header of its own unless it is replaced, so the value alone is not
    // enough: a second one must not be there.
    EXPECT_EQ(req.HeaderCount("Accept"), 1u);
    EXPECT_TRUE(RE2::FullMatch(req.Header("X-Request-Id"), "rnr-[0-9a-f]{24}"));
    ids.insert(req.Header("X-Request-Id"));
    // Nothing of libcurl's own.
    EXPECT_FALSE(req.HasHeader("Expect"));
    // An Accept-Encoding header would invite compressed replies, and Transfer-Encoding would mean
    // a chunked body in place of one with a stated length.
    EXPECT_FALSE(req.HasHeader("Accept-Encoding"));
    EXPECT_FALSE(req.HasHeader("Transfer-Encoding"));
  }
  // The set drops duplicates, so four entries for four requests means no id was used twice.
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(got[0].Header("Authorization"), "Bearer " + kRunnerToken);
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  EXPECT_FALSE(got[0].HasHeader("Job-Token"));
  // No body: no Content-Type, an empty body.
  EXPECT_FALSE(got[2].HasHeader("Content-Type"));
  // A POST without a body still has to state a length of zero.
  EXPECT_EQ(got[2].Header("Content-Length"), "0");
  EXPECT_EQ(got[2].body, "");
  EXPECT_EQ(got[3].Header("Job-Token"), kJobToken);
  // A job call carries the job token alone; the runner token must not travel with it.
  EXPECT_FALSE(got[3].HasHeader("Authorization"));
}

TEST(Client, ReusesConnections) {
  FakeCoordinator fake;
  fake.SetDefault("POST", "/v1/code/runner/verify", Reply::Json(200, "{}"));
  fake.SetDefault("PUT", "/v1/code/runner/jobs/1", Reply::Json(409, R"({"code":"X"})"));
  auto client = newClient(fake.URL());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Verify(rt::Scope(), {}).has_value());
  // An error reply's body is drained, so its connection serves the next call too.
  EXPECT_TRUE(client->UpdateJob(rt::Scope(), 1, kJobToken, {.State = "running"}).second);
  ASSERT_TRUE(client->Verify(rt::Scope(), {}).has_value());
  auto got = fake.Requests();
  ASSERT_EQ(got.size(), 3u);
  // The remote port is the client's end of the connection. A new connection would normally come
  // from another port, so equal ports show that one connection served both calls.
  EXPECT_EQ(got[0].remote_port, got[1].remote_port);
  EXPECT_EQ(got[1].remote_port, got[2].remote_port);
}

TEST(Client, TokenReplacementAndPathPrefix) {
  FakeCoordinator fake;
  fake.SetDefault("POST", "/ci/v1/code/runner/verify", Reply::Json(200, "{}"));
  // A pushed reply is used once and before the default, so the first verification gets 404 and the
  // second falls through to 200.
  fake.Push("POST", "/ci/v1/code/runner/verify", Reply::Status(404));
  // Trailing slashes of the configured path are dropped before the API path is appended: "/ci///"
  // gives "/ci/v1/code/runner/verify", not a path with empty segments.
  auto client = newClient(fake.URL() + "/ci///");
  ASSERT_TRUE(client);
  auto missing = client->Verify(rt::Scope(), {});
  ASSERT_FALSE(missing.has_value());
  // The label in the error leaves out the "/ci" prefix, although the request path checked below
  // has it.
  EXPECT_EQ(missing.error().Message(), "POST /v1/code/runner/verify: 404: Not Found");
  const std::string renewed = "bcrt_" + std::string(43, 'N');
  client->SetToken(renewed);
  EXPECT_EQ(client->Token(), renewed);
  ASSERT_TRUE(client->Verify(rt::Scope(), {}).has_value());
  auto got = fake.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, "/ci/v1/code/runner/verify");
  EXPECT_EQ(got[0].Header("Authorization"), "Bearer " + kRunnerToken);
  EXPECT_EQ(got[1].Header("Authorization"), "Bearer " + renewed);
}

TEST(Client, ErrorReplies) {
  FakeCoordinator fake;
  const std::string path = "/v1/code/runner/jobs/42";
  // The replies pushed here are consumed one per call in this order, so the calls further down
  // must keep the same sequence.
  fake.Push("PUT", path,
            Reply::Json(409, R"({"code":"CONCURRENT_UPDATE","message":"busy","request_id":"r-1",
                               "details":{"hint":"wait","n":3},"extra":true})")
                .WithHeader("Retry-After", "7")
                .WithHeader("Job-Status", "running")
                .WithHeader("X-Request-Id", "from-header"));
  fake.Push("PUT", path,
            Reply::Json(409, R"({"message":"ignored without a code"})")
                .WithHeader("X-Request-Id", "from-header"));
  fake.Push("PUT", path, Reply::Json(409, R"({"code":"OTHER"})"));
  fake.Push("PUT", path, Reply{.status = 502, .body = "<html>bad gateway</html>"});
  fake.Push("PUT", path, Reply::Status(500));
  fake.Push("PUT", path, Reply::Status(429).WithHeader("Retry-After", "99999"));
  auto client = newClient(fake.URL());
  ASSERT_TRUE(client);
  auto call = [&] { return client->UpdateJob(rt::Scope(), 42, kJobToken, {.State = "success"}); };

  auto [first, conflict] = call();
  // Both the body and the X-Request-Id header name a request id; the one in the body wins.
  EXPECT_EQ(conflict.Message(), "PUT " + path + ": 409 CONCURRENT_UPDATE: busy (request_id r-1)");
  const Error* e = rt::As<Error>(conflict);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->RetryAfter, 7s);
  EXPECT_EQ(e->JobStatus, "running");
  EXPECT_EQ(e->DetailString("hint"), "wait");
  // The detail "n" is the number 3, not a string, so it reads as empty rather than being
  // converted.
  EXPECT_EQ(e->DetailString("n"), "");
  EXPECT_EQ(StatusOf(conflict), 409);
  EXPECT_EQ(CodeOf(conflict), "CONCURRENT_UPDATE");
  // This code makes a 409 worth repeating, and the wait is the 7 seconds from the Retry-After
  // header.
  EXPECT_EQ(Retryable(conflict), std::make_pair(true, rt::Duration(7s)));
  EXPECT_EQ(first.StatusCode, 409);
  EXPECT_EQ(first.JobStatus, "running");

  auto [second, uncoded] = call();
  // Without a code the body's message is ignored and the standard reason phrase takes its place;
  // the request id then falls back to the header.
  EXPECT_EQ(uncoded.Message(), "PUT " + path + ": 409: Conflict (request_id from-header)");
  EXPECT_FALSE(Retryable(uncoded).first);

  auto [third, other] = call();
  EXPECT_EQ(other.Message(), "PUT " + path + ": 409 OTHER");
  // A code by itself does not make a 409 retryable: "OTHER" is final, while "CONCURRENT_UPDATE"
  // above is not.
  EXPECT_FALSE(Retryable(other).first);

  auto [fourth, gateway] = call();
  EXPECT_EQ(gateway.Message(), "PUT " + path + ": 502: Bad Gateway");
  // A body that is not JSON leaves the status to decide. 502 is retryable, while the plain 500
  // that follows is not.
  EXPECT_TRUE(Retryable(gateway).first);

  auto [fifth, internal] = call();
  EXPECT_FALSE(Retryable(internal).first);
  EXPECT_EQ(StatusOf(internal), 500);

  auto [sixth, limited] = call();
  // The server asked for 99999 seconds; the wait is capped at 3600, so a reply cannot park the
  // runner for a day.
  EXPECT_EQ(Retryable(limited), std::make_pair(true, rt::Duration(3600s)));

  // What the server says cannot add lines or terminal controls to error texts and job logs.
  fake.Push("PUT", path,
            Reply::Json(409, R"({"code":"X\u001b[2J","message":"line\nforged\r\u0007",)"
                             R"("request_id":"r\u0000"})"));
  auto [seventh, controls] = call();
  // The expected text is a raw string, so its backslashes are literal: the escape byte must come
  // out as the four characters \x1b and the newline as \n, which keeps the message on one line.
  EXPECT_EQ(controls.Message(),
            "PUT " + path + R"(: 409 X\x1b[2J: line\nforged\r\a (request_id r\x00))");

  // Nesting beyond the limit makes the body no coded error: nothing of it is kept or rendered.
  const int levels = 32000;
  // The brackets are balanced, so the body is valid JSON and depth is the sole reason to reject
  // it. The result equals that of a reply without a code: status and reason phrase, no "DEEP".
  const std::string deep = R"({"code":"DEEP","message":"m","details":{"d":)" +
                           std::string(levels, '[') + std::string(levels, ']') + "}}";
  fake.Push("PUT", path, Reply::Json(409, deep));
  auto [eighth, nested] = call();
  EXPECT_EQ(nested.Message(), "PUT " + path + ": 409: Conflict");
  ASSERT_NE(rt::As<Error>(nested), nullptr);
  EXPECT_TRUE(rt::As<Error>(nested)->Details.empty());

  // Errors that did not come from a reply give neutral answers: status 0, an empty code and no
  // retry. The empty error, which stands for success, is not retryable either.
  EXPECT_EQ(StatusOf(rt::Error("plain")), 0);
  EXPECT_EQ(CodeOf(rt::Error("plain")), "");
  EXPECT_FALSE(Retryable(rt::Error("plain")).first);
  EXPECT_FALSE(Retryable({}).first);
}

TEST(Client, RefusedConnectionIsATransportError) {
  int port = closedPort();
  auto client = newClient(fmt::format("http://127.0.0.1:{}", port));
  ASSERT_TRUE(client);
  auto job = client->RequestJob(rt::Scope(), {.SystemID = "s"});
  ASSERT_FALSE(job.has_value());
  const rt::Error& err = job.error();
  EXPECT_EQ(err.Message(),
            "POST /v1/code/runner/jobs/request: Post: couldn't connect to server: connection "
            "refused");
  const TransportError* t = rt::As<TransportError>(err);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Method, "POST");
  EXPECT_EQ(t->Endpoint, "/v1/code/runner/jobs/request");
  // The transport error keeps the underlying error and exposes the same one as its cause, so
  // callers can test for it through the chain.
  EXPECT_TRUE(err.Cause().SameAs(t->Err));
  // No reply means no Retry-After, hence a wait of zero: the delay is left to the caller's own
  // back-off.
  EXPECT_EQ(Retryable(err), std::make_pair(true, rt::Duration::zero()));
  expectNoSecrets(err, std::to_string(port));
}

TEST(Client, CancellingALongPollEndsItWithinASecond) {
  FakeCoordinator fake;
  fake.SetDefault("POST", "/v1/code/runner/jobs/request", Reply::Hang());
  auto client = newClient(fake.URL(), {.LongPollTimeout = 120s});
  ASSERT_TRUE(client);
  // A child scope is cancelled, so the request ends through the scope it was given and not through
  // its 120 s limit.
  rt::Scope scope = rt::Scope().Child();
  std::atomic<rt::TimePoint> cancelled_at{rt::TimePoint::max()};
  // This and `job` are written by the caller thread and read only after the join, which orders the
  // accesses without a lock.
  rt::TimePoint returned_at;
  rt::Result<JobResponse> job;
  std::thread caller([&] {
    job = client->RequestJob(scope, {.SystemID = "s"});
    returned_at = rt::Clock::now();
  });
  // Cancelling before the request has arrived would test a call that had not started, so the test
  // first waits for the fake to see it.
  ASSERT_TRUE(fake.WaitForRequests(1, 30s));
  std::this_thread::sleep_for(100ms);  // let the poll settle into its wait
  cancelled_at = rt::Clock::now();
  scope.Cancel();
  caller.join();
  EXPECT_LT(returned_at - cancelled_at.load(), 1s);
  ASSERT_FALSE(job.has_value());
  EXPECT_TRUE(rt::Is(job.error(), rt::ErrCanceled));
  // Cancellation must not be wrapped as a transport error. Those are retryable, and a runner
  // shutting down would then repeat the call it had just given up.
  EXPECT_EQ(rt::As<TransportError>(job.error()), nullptr);
  EXPECT_FALSE(Retryable(job.error()).first);
  // The connection was closed, so the server sees the client go.
  EXPECT_TRUE(fake.WaitForNoHanging(30s));
}

TEST(Client, RequestTimeLimitIsARetryableTransportError) {
  FakeCoordinator fake;
  fake.SetDefault("POST", "/v1/code/runner/verify", Reply::Hang());
  // The short limit applies to ordinary calls; the fake does not answer, so only this limit can
  // end the verification.
  auto client = newClient(fake.URL(), {.RequestTimeout = 300ms});
  ASSERT_TRUE(client);
  auto verified = client->Verify(rt::Scope(), {});
  ASSERT_FALSE(verified.has_value());
  EXPECT_EQ(verified.error().Message(),
            "POST /v1/code/runner/verify: Post: context deadline exceeded");
  EXPECT_NE(rt::As<TransportError>(verified.error()), nullptr);
  EXPECT_TRUE(Retryable(verified.error()).first);
  // The caller's own deadline counts the same way.
  auto deadline = client->Verify(rt::Scope().WithTimeout(200ms), {});
  ASSERT_FALSE(deadline.has_value());
  // An expired deadline is retryable whether it came from the client's limit or from the caller's
  // scope, unlike an explicit cancellation.
  EXPECT_TRUE(Retryable(deadline.error()).first);
}

TEST(Client, HeaderValuesWithLineBreaksAreRefusedBeforeSending) {
  FakeCoordinator fake;
  auto client = newClient(fake.URL());
  ASSERT_TRUE(client);
  // The third value needs its explicit length of 3: built from the literal alone, the string would
  // end at the NUL and hold just "a".
  for (std::string bad :
       {std::string("bcjt_x\r\nX-Evil: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
    auto [result, err] = client->UpdateJob(rt::Scope(), 1, bad, {.State = "running"});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(),
              "PUT /v1/code/runner/jobs/1: refusing a Job-Token header holding CR, LF or NUL");
    // Status 0 shows that no reply was involved in the refusal.
    EXPECT_EQ(result.StatusCode, 0);
  }
  // Setting the token reports nothing; the bad value is refused when the next request would put it
  // in a header.
  client->SetToken("bcrt_\r\nX: y");
  EXPECT_FALSE(client->Verify(rt::Scope(), {}).has_value());
  EXPECT_TRUE(fake.Requests().empty());
}

TEST(Client, LoopbackServerBypassesTheEnvironmentProxy) {
  FakeCoordinator coordinator;
  FakeCoordinator proxy;
  coordinator.SetDefault("POST", "/v1/code/runner/verify", Reply::Json(200, "{}"));
  // The proxy answers any path with success, so a request sent through it would not fail by
  // itself. The request counts at the end tell the two routes apart.
  proxy.SetDefault("POST", "/**", Reply::Json(200, "{}"));
  proxy.SetDefault("GET", "/**", Reply::Json(200, "{}"));
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "all_proxy"}) {
    setenv(name, proxy.URL().c_str(), 1);
  }
  // An exemption list inherited from the environment could cover loopback and make the test pass
  // without the client's own bypass.
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  auto client = newClient(coordinator.URL());
  ASSERT_TRUE(client);
  auto verified = client->Verify(rt::Scope(), {});
  // The variables are process-wide and are cleared before the assertions, because a failed ASSERT
  // returns at once and would leave later tests pointing at a proxy that is gone.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "all_proxy"}) {
    unsetenv(name);
  }
  ASSERT_TRUE(verified.has_value()) << verified.error().Message();
  EXPECT_EQ(coordinator.Requests().size(), 1u);
  EXPECT_TRUE(proxy.Requests().empty());
}

// Gives each TLS test a temporary directory with freshly made certificates, so tests share no
// files; the directory is removed with all that the test added to it.
class TlsClient : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = rt::MkdirTemp("", "api-tls-");
    ASSERT_TRUE(dir.has_value());
    dir_ = *dir;
    certs_ = testing::MakeTestCertificates(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
  testing::TestCertificates certs_;
};

TEST_F(TlsClient, TrustsTheCAFileBesideTheSystemRoots) {
  // The fake serves a certificate that the generated authority vouches for, which the system roots
  // do not know.
  FakeCoordinator fake(testing::TlsFiles{certs_.cert_file, certs_.key_file});
  fake.SetDefault("POST", "/v1/code/runner/verify", Reply::Json(200, R"({"id":5})"));
  auto client = newClient(fake.URL(), {.CAFile = certs_.ca_file});
  ASSERT_TRUE(client);
  auto verified = client->Verify(rt::Scope(), {});
  ASSERT_TRUE(verified.has_value()) << verified.error().Message();
  EXPECT_EQ(verified->ID, 5);
  ASSERT_EQ(fake.Requests().size(), 1u);
  EXPECT_TRUE(fake.Requests()[0].is_tls);
  EXPECT_EQ(fake.Requests()[0].Header("Authorization"), "Bearer " + kRunnerToken);

  // The control case: the same server without the CA file must be refused, which proves that the
  // success above came from that file. The failed handshake is reported as a transport error.
  auto untrusting = newClient(fake.URL());
  ASSERT_TRUE(untrusting);
  auto refused = untrusting->Verify(rt::Scope(), {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(rt::As<TransportError>(refused.error()), nullptr);
  expectNoSecrets(refused.error(), std::to_string(fake.Port()));
}

TEST_F(TlsClient, CAFileErrors) {
  std::string empty = dir_ + "/empty.pem";
  std::ofstream(empty) << "not a certificate\n";
  // Construction fails while reading the file, so the host named here is not contacted.
  auto none = Client::New({.URL = "https://ci.example.com", .CAFile = empty});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "CA file " + empty + " contains no certificates");
  std::string missing = dir_ + "/missing.pem";
  auto unreadable = Client::New({.URL = "https://ci.example.com", .CAFile = missing});
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().Message(),
            "read CA file: open " + missing + ": no such file or directory");
  // The added "read CA file" text wraps the original error, so callers can still recognise a
  // missing file by its kind.
  EXPECT_TRUE(rt::Is(unreadable.error(), rt::ErrNotExist));
  // Only regular files of a bounded size; a pipe or a device is never waited for.
  std::string fifo = dir_ + "/fifo.pem";
  // Nobody writes to this pipe, so an ordinary blocking open for reading would hang the test
  // rather than fail it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string big = dir_ + "/big.pem";
  // One byte over the limit: 4 << 20 is 4194304, and the file holds 4194305 bytes.
  std::ofstream(big) << std::string((4 << 20) + 1, 'x');
  const std::pair<std::string, std::string> refused_files[] = {
      {fifo, "read CA file: " + fifo + " is not a regular file"},
      {"/dev/zero", "read CA file: /dev/zero is not a regular file"},
      {big, "read CA file: " + big + " is larger than 4194304 bytes"},
  };
  for (const auto& [path, want] : refused_files) {
    auto got = Client::New({.URL = "https://ci.example.com", .CAFile = path});
    ASSERT_FALSE(got.has_value()) << path;
    EXPECT_EQ(got.error().Message(), want);
  }
  // The URL error comes back without a prefix. The address is private but not loopback, which is
  // not enough to allow plain http.
  auto bad_url = Client::New({.URL = "http://10.0.0.1"});
  ASSERT_FALSE(bad_url.has_value());
  EXPECT_EQ(bad_url.error().Message(), "plain http is only allowed for loopback hosts; use https");
}

TEST(Client, Resolve) {
  auto client = newClient("https://ci.example.com/prefix");
  ASSERT_TRUE(client);
  // An empty `error` marks a case that must succeed and be equal to `want`; otherwise the error
  // text is compared and `want` is unused.
  struct Case {
    std::string_view in, want, error;
  };
  // A leading slash replaces the server's "/prefix" rather than extending it, and "/a/../b" is
  // reduced to "/b". Origins are compared without regard to case and with 443 as the https
  // default, yet an accepted absolute URL keeps its spelling. "//ci.example.com/x" begins with a
  // slash but names a host, so it is refused even though the host matches.
  const Case cases[] = {
      {"/cache/key?sig=1", "https://ci.example.com/cache/key?sig=1", ""},
      {"/a/../b", "https://ci.example.com/b", ""},
      {"HTTPS://CI.EXAMPLE.COM:443/x?y=1", "HTTPS://CI.EXAMPLE.COM:443/x?y=1", ""},
      {"cache/key", "", "invalid relative URL in job payload"},
      {"//ci.example.com/x", "", "invalid relative URL in job payload"},
      {"https://ci.example.com:8443/x", "",
       "refusing URL with origin https://ci.example.com:8443: not the server origin"},
      {"http://ci.example.com/x", "",
       "refusing URL with origin http://ci.example.com: not the server origin"},
      {"https://u:p@ci.example.com/x", "", "refusing URL with credentials"},
      {"https://ci.example.com/%zz", "", "invalid URL in job payload: invalid URL escape \"%zz\""},
  };
  for (const Case& c : cases) {
    auto url = client->Resolve(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(url.has_value()) << c.in << ": " << url.error().Message();
      EXPECT_EQ(url->String(), c.want);
    } else {
      ASSERT_FALSE(url.has_value()) << c.in;
      EXPECT_EQ(url.error().Message(), c.error);
    }
  }
}

// Formats in UTC, as the HTTP date forms require. The result has whole seconds, so the fraction of
// `t` is lost; the longest format used here fits the 64-byte buffer.
std::string httpDate(std::chrono::system_clock::time_point t, const char* format) {
  time_t seconds = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  gmtime_r(&seconds, &tm);
  char buf[64];
  strftime(buf, sizeof buf, format, &tm);
  return buf;
}

TEST(RetryAfter, SecondsAndDates) {
  EXPECT_EQ(ParseRetryAfter("120"), 120s);
  EXPECT_EQ(ParseRetryAfter(" 0 "), 0s);
  EXPECT_EQ(ParseRetryAfter("99999"), 3600s);
  // This number exceeds 64 bits. It must count as a very long wait and hit the cap, not fail to
  // parse and give 0.
  EXPECT_EQ(ParseRetryAfter("99999999999999999999999"), 3600s);
  EXPECT_EQ(ParseRetryAfter("-5"), 0s);
  EXPECT_EQ(ParseRetryAfter(""), 0s);
  EXPECT_EQ(ParseRetryAfter("soon"), 0s);
  // Fractions are not accepted: the value is treated like any unreadable text and gives 0, not 1
  // second.
  EXPECT_EQ(ParseRetryAfter("1.5"), 0s);
  auto now = std::chrono::system_clock::now();
  // The three date forms HTTP allows: the current one, the older one with full weekday and
  // two-digit year, and the asctime form, which names no zone and must still be read as UTC.
  for (const char* format :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    SCOPED_TRACE(format);
    rt::Duration ten = ParseRetryAfter(httpDate(now + 10min, format));
    // The range allows for the dropped fraction of a second and for the time that passes before
    // parsing, so 10 minutes may come out slightly below 600 s but not above.
    EXPECT_GT(ten, 590s);
    EXPECT_LE(ten, 600s);
    // Dates obey the same bounds as numbers: two hours ahead, 7200 s, is cut to 3600, and a time
    // already past gives 0 rather than a negative wait.
    EXPECT_EQ(ParseRetryAfter(httpDate(now + 2h, format)), 3600s);
    EXPECT_EQ(ParseRetryAfter(httpDate(now - 1h, format)), 0s);
  }
}

}  // namespace
}  // namespace brelmoth::api::client_test
