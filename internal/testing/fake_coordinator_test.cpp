/*
 * Tests the fake over real loopback connections, with libcurl as the client, so that what is
 * checked is what went over the wire. Most tests script a route, send requests through fetch,
 * which uses a new curl handle and so a new connection per call, and then compare curl's result
 * with the script or with the fake's record. The keep-alive test holds one handle of its own
 * instead, because reuse of the connection is its subject. The path patterns are checked directly,
 * without a server.
 */
#include "internal/testing/fake_coordinator.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/rt/tempfile.h"

namespace brelmoth::testing {
namespace {

using std::chrono::seconds;

// `code` tells how the transfer went and `status` what the server answered; the status stays 0
// when no response arrived.
struct CurlResult {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string headers;
};

// Serves as both the body and the header callback. libcurl aborts the transfer unless the callback
// returns the full number of bytes it was given.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One plain libcurl request, as a client outside this project would make it.
CurlResult fetch(const std::string& method, const std::string& url, const std::string& body,
                 const std::string& ca_file = "", long timeout_ms = 30000) {
  CurlResult result;
  CURL* curl = curl_easy_init();
  // libcurl does not copy this list, so it is freed only after the transfer.
  curl_slist* headers = curl_slist_append(nullptr, "X-Test: one");
  headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // "*" turns off proxies for all hosts, so a proxy set in the environment cannot catch requests
  // meant for 127.0.0.1.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  if (!body.empty()) {
    // libcurl keeps only the pointer, which is enough here as `body` outlives the transfer. The
    // explicit size lets a body contain null bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  // Without a CA file curl uses its default trust store, which the HTTPS test relies on for its
  // refused connection.
  if (!ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result.headers);
  result.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return result;
}

TEST(FakeCoordinator, RecordsRequestsAndAnswersFromScript) {
  FakeCoordinator fake;
  // Both calls name the same route: the queued 201 answers the first request, and the default 204
  // the next.
  fake.Push("POST", "/v1/code/runner/jobs/request",
            Reply::Json(201, R"({"id":1})").WithHeader("X-Extra", "yes"));
  fake.SetDefault("POST", "/v1/code/runner/jobs/request", Reply::Status(204));
  fake.SetDefault("PATCH", "/v1/code/runner/jobs/*/trace", Reply::Status(202));

  CurlResult first = fetch("POST", fake.URL() + "/v1/code/runner/jobs/request?a=b%20c", "{}");
  ASSERT_EQ(first.code, CURLE_OK);
  EXPECT_EQ(first.status, 201);
  EXPECT_EQ(first.body, R"({"id":1})");
  EXPECT_NE(first.headers.find("X-Extra: yes"), std::string::npos);
  EXPECT_EQ(fetch("POST", fake.URL() + "/v1/code/runner/jobs/request", "{}").status, 204);
  EXPECT_EQ(fetch("PATCH", fake.URL() + "/v1/code/runner/jobs/42/trace", "log").status, 202);
  EXPECT_EQ(fetch("GET", fake.URL() + "/elsewhere", "").status, 404);

  // The fetches ran one after another, so the positions are fixed: 0 and 1 are the POSTs, 2 the
  // PATCH and 3 the GET. The unmatched GET is recorded too.
  std::vector<RecordedRequest> got = fake.Requests();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/v1/code/runner/jobs/request");
  EXPECT_EQ(got[0].query, "a=b%20c");
  EXPECT_EQ(got[0].Header("x-test"), "one");
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].body, "{}");
  // httplib puts this entry among the request's headers itself; the record must hold only what the
  // client sent.
  EXPECT_FALSE(got[0].HasHeader("REMOTE_ADDR"));
  EXPECT_EQ(got[2].body, "log");
  EXPECT_EQ(fake.RequestsTo("PATCH", "/v1/code/runner/jobs/*/trace").size(), 1u);
}

TEST(FakeCoordinator, HandlerSeesTheRequest) {
  FakeCoordinator fake;
  fake.SetHandler("PUT", "/v1/code/runner/**", [](const RecordedRequest& req) {
    return Reply::Json(200, "\"" + req.path + "\"");
  });
  EXPECT_EQ(fetch("PUT", fake.URL() + "/v1/code/runner/jobs/7", "x").body,
            "\"/v1/code/runner/jobs/7\"");
}

TEST(FakeCoordinator, DropChunkedAndShortBodies) {
  FakeCoordinator fake;
  fake.Push("GET", "/drop", Reply::Drop());
  fake.Push("GET", "/chunked", Reply{.body = "0123456789", .chunked = true});
  fake.Push("GET", "/short", Reply{.body = "0123", .announced_length = 10});

  // curl reports this code when the connection closes before a single byte of a response.
  EXPECT_EQ(fetch("GET", fake.URL() + "/drop", "").code, CURLE_GOT_NOTHING);
  CurlResult chunked = fetch("GET", fake.URL() + "/chunked", "");
  EXPECT_EQ(chunked.body, "0123456789");
  EXPECT_NE(chunked.headers.find("Transfer-Encoding: chunked"), std::string::npos);
  CurlResult cut = fetch("GET", fake.URL() + "/short", "");
  // The headers promised 10 bytes and 4 came, so the transfer fails, yet the part received is
  // still delivered.
  EXPECT_EQ(cut.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(cut.body, "0123");
}

TEST(FakeCoordinator, HangEndsWhenTheClientGoes) {
  FakeCoordinator fake;
  fake.Push("POST", "/hang", Reply::Hang());
  // The client gives up after 300 ms, and cleaning up its handle closes the socket, which the
  // fake's 20 ms check then notices. The 30 s below is only an upper limit for a slow machine.
  EXPECT_EQ(fetch("POST", fake.URL() + "/hang", "{}", "", 300).code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_TRUE(fake.WaitForNoHanging(std::chrono::seconds(30)));
}

// Like a production server it keeps a connection for any number of requests, so that a client
// that polls pays for no reconnects; and it stops at once while that connection is idle.
TEST(FakeCoordinator, KeepsAConnectionAlive) {
  // Held by pointer so that the test can destroy the fake while the curl handle still exists.
  auto fake = std::make_unique<FakeCoordinator>();
  fake->SetDefault("POST", "/poll", Reply::Status(204));
  CURL* curl = curl_easy_init();
  // The temporary string may go at once, since libcurl copies the URL.
  curl_easy_setopt(curl, CURLOPT_URL, (fake->URL() + "/poll").c_str());
  // An empty string makes each request a POST with a body of length 0.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  for (int i = 0; i < 12; ++i) EXPECT_EQ(curl_easy_perform(curl), CURLE_OK) << i;
  std::vector<RecordedRequest> got = fake->Requests();
  ASSERT_EQ(got.size(), 12u);
  // A new connection would normally come from another client port, so twelve equal ports show that
  // one was reused throughout.
  for (const RecordedRequest& r : got) EXPECT_EQ(r.remote_port, got[0].remote_port);
  fake.reset();  // the client still holds the idle connection open
  curl_easy_cleanup(curl);
}

TEST(FakeCoordinator, ServesHttpsWithATestAuthority) {
  auto dir = rt::MkdirTemp("", "fake-tls-");
  ASSERT_TRUE(dir.has_value());
  TestCertificates certs = MakeTestCertificates(*dir);
  FakeCoordinator fake(TlsFiles{certs.cert_file, certs.key_file});
  fake.SetDefault("GET", "/x", Reply::Json(200, "{}"));
  // rfind with position 0 looks only at the start of the string, so a result of 0 means that the
  // URL begins with this prefix.
  ASSERT_EQ(fake.URL().rfind("https://127.0.0.1:", 0), 0u);
  CurlResult ok = fetch("GET", fake.URL() + "/x", "", certs.ca_file);
  EXPECT_EQ(ok.code, CURLE_OK);
  EXPECT_EQ(ok.status, 200);
  // Checked before the refused connection below, so exactly one request is on record.
  ASSERT_EQ(fake.Requests().size(), 1u);
  EXPECT_TRUE(fake.Requests()[0].is_tls);
  // Without the test authority the certificate is not trusted.
  EXPECT_EQ(fetch("GET", fake.URL() + "/x", "").code, CURLE_PEER_FAILED_VERIFICATION);
  std::filesystem::remove_all(*dir);
}

TEST(FakeCoordinator, PathPatterns) {
  EXPECT_TRUE(FakeCoordinator::PathMatches("/a/*/c", "/a/b/c"));
  // "*" stands for exactly one segment: the path has one too many here and one too few in the next
  // case.
  EXPECT_FALSE(FakeCoordinator::PathMatches("/a/*/c", "/a/b/c/d"));
  EXPECT_FALSE(FakeCoordinator::PathMatches("/a/*/c", "/a/c"));
  EXPECT_TRUE(FakeCoordinator::PathMatches("/a/**", "/a/b/c"));
  EXPECT_TRUE(FakeCoordinator::PathMatches("/a/**", "/a"));
  EXPECT_FALSE(FakeCoordinator::PathMatches("/a/**", "/ab"));
  EXPECT_TRUE(FakeCoordinator::PathMatches("/**", "/anything/at/all"));
}

}  // namespace
}  // namespace brelmoth::testing
