/*
 * Runs the health endpoint end to end: a real server in the test's own process, on a loopback port
 * the system picks, queried by an HTTP client and by raw sockets that stall or stay silent.
 * Requests pass through the handler to a metrics registry and a scripted readiness source, so a
 * test changes either one and reads the effect in the next answer. Some tests skip the server and
 * call the readiness text, the gzip negotiation or the handler directly. The timing tests set
 * their limits far apart, so the result shows which limit acted.
 */
#include "internal/daemon/health_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "internal/daemon/exposition_parser_test.h"
#include "internal/daemon/metrics.h"
#include "internal/rt/fd.h"

namespace brelmoth::daemon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Plays the daemon's part and can hold a worker inside the handler. With blockRunners set, Runners
// counts itself in waiting, wakes the test and sleeps until the flag is cleared. One condition
// variable carries both signals, the worker's arrival and the test's release, so each side waits
// on a predicate.
class FakeReadiness : public ReadinessSource {
 public:
  bool ShuttingDown() const override { return shuttingDown.load(); }
  std::vector<RunnerReadiness> Runners() const override {
    std::unique_lock lock(mu);
    if (blockRunners) {
      ++waiting;
      cv.notify_all();
      // The wait gives up mu while it sleeps, which lets the test lock it to read waiting and
      // clear blockRunners.
      cv.wait(lock, [&] { return !blockRunners; });
    }
    return runners;
  }
  void Set(std::vector<RunnerReadiness> r) {
    std::lock_guard lock(mu);
    runners = std::move(r);
  }

  // Atomic because the server's workers read it without taking mu.
  std::atomic<bool> shuttingDown{false};
  // Mutable, as Runners is const yet has to lock, wait and count.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<RunnerReadiness> runners;  // guarded by mu
  bool blockRunners = false;             // guarded by mu
  mutable int waiting = 0;               // guarded by mu
};

// Unpacks a whole gzip body in steps of 16 KiB. Input that is cut short or corrupt makes inflate
// return something other than Z_OK, which ends the loop, and the check for Z_STREAM_END then fails
// the test.
std::string gunzip(const std::string& data) {
  z_stream zs{};
  // 15 is the largest window size; adding 16 makes zlib take only the gzip wrapper, so a bare zlib
  // stream would be refused.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // avail_out is now the space left over: with 6384 of the 16384 bytes still free, 10000 are
    // appended.
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

// A TCP connection to the server, for clients that misbehave.
rt::UniqueFd connectTo(int port) {
  rt::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// Reads until the peer closes (true) or 60 s pass (false).
bool readUntilClosed(int fd) {
  // The limit applies to each recv. When it runs out, recv gives -1 with an errno other than
  // ECONNRESET, hence false.
  timeval tv{.tv_sec = 60, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[1024];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A peer that closes while bytes from us are still unread sends a reset instead of an orderly
    // end, so both count as closed.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0) return false;
  }
}

// Member order matters: the handler refers to the registry and the readiness source, and the
// server refers to the handler, so each is declared after what it uses. Destruction runs
// backwards, and the server joins its threads before the handler goes away.
class HealthServerTest : public ::testing::Test {
 protected:
  void Start(ServerLimits limits = {}) {
    auto s = HealthServer::Listen("127.0.0.1:0", handler_, limits);
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    port_ = std::stoi(server_->Address().substr(server_->Address().rfind(':') + 1));
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    // Leaves the body as it came over the wire, so that gunzip gets the compressed bytes.
    client_->set_decompress(false);
    client_->set_read_timeout(60s);
  }

  Metrics metrics_ = NewMetrics("1.0.0", "deadbeef", 4);
  FakeReadiness readiness_;
  HealthHandler handler_{*metrics_.Registry, readiness_};
  std::unique_ptr<HealthServer> server_;
  int port_ = 0;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(HealthServerTest, Routes) {
  Start();
  EXPECT_NE(server_->Address().find("127.0.0.1:"), std::string::npos);

  auto res = client_->Get("/healthz");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "ok\n");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain");

  res = client_->Get("/healthz?probe=1");  // the query is not part of the path
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  res = client_->Head("/healthz");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "");
  // HEAD announces the length GET would send, the 3 bytes of "ok\n", without sending them.
  EXPECT_EQ(res->get_header_value("Content-Length"), "3");

  res = client_->Head("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "");

  // A known path with the wrong method gives 405 and names the allowed ones; an unknown path gives
  // 404 even for POST, as the last request of this test shows.
  for (const char* path : {"/healthz", "/readyz", "/metrics"}) {
    res = client_->Post(path, "x=1", "application/x-www-form-urlencoded");
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 405) << path;
    EXPECT_EQ(res->get_header_value("Allow"), "GET, HEAD");
    res = client_->Delete(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 405) << path;
  }
  // Paths match exactly: a trailing slash, a longer path or other letter case is a different path.
  for (const char* path : {"/health", "/", "/healthz/", "/metrics/x", "/HEALTHZ"}) {
    res = client_->Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
  }
  res = client_->Post("/nowhere", "", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

// Fixes the order of precedence. Shutting down hides the runners altogether; a disabled runner is
// reported as disabled whether or not it was verified; and only runners that are not ready get a
// line, so the verified "a" is missing beside the disabled "b".
TEST(Readiness, Answers) {
  struct Case {
    const char* name;
    bool shuttingDown;
    std::vector<RunnerReadiness> runners;
    int status;
    std::string body;
  } cases[] = {
      {"none verified",
       false,
       {{.name = "a"}, {.name = "b"}},
       503,
       "a: not verified yet\nb: not verified yet\n"},
      {"all verified",
       false,
       {{.name = "a", .verified = true}, {.name = "b", .verified = true}},
       200,
       "ready\n"},
      {"one disabled by a 401",
       false,
       {{.name = "a", .verified = true},
        {.name = "b",
         .verified = true,
         .disabled = true,
         .disabledReason = "the runner authentication token is invalid or expired ()"}},
       503,
       "b: disabled: the runner authentication token is invalid or expired ()\n"},
      {"disabled without a reason",
       false,
       {{.name = "a", .disabled = true}},
       503,
       "a: disabled: \n"},
      {"shutting down", true, {{.name = "a"}}, 503, "shutting down\n"},
  };
  for (const Case& c : cases) {
    HttpResponse r = ReadinessText(c.shuttingDown, c.runners);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(r.contentType, "text/plain") << c.name;
  }
}

TEST_F(HealthServerTest, ReadinessFollowsTheDaemonAndMetricsStillAnswerWhileShuttingDown) {
  Start();
  readiness_.Set({{.name = "a"}, {.name = "b"}});
  auto res = client_->Get("/readyz");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->body, "a: not verified yet\nb: not verified yet\n");

  readiness_.Set({{.name = "a", .verified = true}, {.name = "b", .verified = true}});
  res = client_->Get("/readyz");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "ready\n");

  metrics_.JobsRunning->WithLabelValues({"a"}).Inc();  // a job still runs
  readiness_.shuttingDown = true;
  res = client_->Get("/readyz");
  ASSERT_TRUE(res);
  // Both runners are still verified, so this 503 comes from the shutdown flag alone.
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->body, "shutting down\n");
  res = client_->Get("/healthz");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  res = client_->Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("brelmoth_runner_jobs_running{runner=\"a\"} 1\n"), std::string::npos);
}

TEST_F(HealthServerTest, MetricsInTextFormatAndGzipWhenAsked) {
  Start();
  metrics_.JobRequests->WithLabelValues({"a", kRequestJob}).Inc();

  auto plain = client_->Get("/metrics");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
  EXPECT_EQ(plain->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_FALSE(plain->has_header("Content-Encoding"));
  auto families = testing::TextParser::Parse(plain->body);
  EXPECT_EQ(families.at(0).name, "brelmoth_runner_build_info");

  // gzip is chosen although it stands second and carries a weight below 1.
  auto zipped = client_->Get("/metrics", {{"Accept-Encoding", "deflate, gzip;q=0.8"}});
  ASSERT_TRUE(zipped);
  EXPECT_EQ(zipped->status, 200);
  EXPECT_EQ(zipped->get_header_value("Content-Encoding"), "gzip");
  std::string text = gunzip(zipped->body);
  auto unzipped = testing::TextParser::Parse(text);
  // The two bodies come from separate requests; only their family counts have to agree.
  EXPECT_EQ(unzipped.size(), families.size());
  EXPECT_NE(text.find("brelmoth_runner_job_requests_total{runner=\"a\",result=\"job\"} 1\n"),
            std::string::npos);

  // Codings other than gzip, or gzip refused, leave the body as it is.
  for (const char* accept : {"br", "gzip;q=0", "identity"}) {
    auto res = client_->Get("/metrics", {{"Accept-Encoding", accept}});
    ASSERT_TRUE(res);
    EXPECT_FALSE(res->has_header("Content-Encoding")) << accept;
    EXPECT_NO_THROW(testing::TextParser::Parse(res->body)) << accept;
  }
  // Plain text answers are never compressed behind our back.
  auto health = client_->Get("/healthz", {{"Accept-Encoding", "gzip, br"}});
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, "ok\n");
}

// The coding name is compared whole and without regard to case, with spaces allowed around it, so
// "x-gzipped" is no match. A weight of zero, written "0" or "0.0", refuses gzip.
TEST(AcceptsGzip, Values) {
  EXPECT_TRUE(AcceptsGzip("gzip"));
  EXPECT_TRUE(AcceptsGzip("GZIP"));
  EXPECT_TRUE(AcceptsGzip("br, gzip ; q=0.5"));
  EXPECT_FALSE(AcceptsGzip(""));
  EXPECT_FALSE(AcceptsGzip("gzip;q=0"));
  EXPECT_FALSE(AcceptsGzip("gzip;q=0.0"));
  EXPECT_FALSE(AcceptsGzip("x-gzipped, br"));
}

// Registers like any other collector and fails only when the registry is gathered.
class BrokenCollector : public Collector {
 public:
  std::vector<FamilyDesc> Describe() const override { return {{.name = "broken"}}; }
  rt::Error Collect(std::vector<FamilySnapshot>&) const override {
    return rt::Error("read /proc/self/stat: no such process");
  }
};

TEST(HealthHandler, MetricsAnswer500WhenTheRegistryCannotBeGathered) {
  Registry registry;
  registry.MustRegister(std::make_shared<BrokenCollector>());
  FakeReadiness readiness;
  HealthHandler handler(registry, readiness);
  HttpResponse r = handler.Serve({.method = "GET", .path = "/metrics"});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body,
            "An error has occurred while serving metrics:\n\n"
            "read /proc/self/stat: no such process\n");
}

TEST(ServeHealth, ListenerFailureIsLoggedAndTheCallerGoesOn) {
  Metrics metrics = NewMetrics("v", "r", 1);
  FakeReadiness readiness;
  HealthHandler handler(*metrics.Registry, readiness);
  auto out = std::make_shared<rt::StringWriter>();
  log::Logger logger(out, {.format = log::Format::kText});

  // An empty address turns the endpoint off: null as for a failure, but nothing is logged.
  EXPECT_EQ(ServeHealth(handler, "", logger), nullptr);
  EXPECT_EQ(out->data(), "");

  auto first = ServeHealth(handler, "127.0.0.1:0", logger);
  ASSERT_NE(first, nullptr);
  EXPECT_NE(out->data().find("msg=\"health and metrics listening\" address=" + first->Address()),
            std::string::npos)
      << out->data();

  // The same port again: in use.
  auto second = ServeHealth(handler, first->Address(), logger);
  // The first server still holds the port, so binding it again fails.
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(out->data().find("level=error msg=\"health and metrics listener failed\" address=" +
                             first->Address() + " error=\"listen tcp " + first->Address() +
                             ": address already in use\""),
            std::string::npos)
      << out->data();

  // The first server still answers.
  httplib::Client client("http://" + first->Address());
  auto res = client.Get("/healthz");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// Each address is refused with its own message, always after the prefix "listen tcp", the address
// as given and a colon. That is why "localhost:" shows two colons in a row. 70000 is above 65535,
// the highest port.
TEST(HealthServer, RejectsMalformedAddresses) {
  Registry registry;
  FakeReadiness readiness;
  HealthHandler handler(registry, readiness);
  struct Case {
    const char* address;
    const char* error;
  } cases[] = {
      {"9252", "listen tcp 9252: missing port in address"},
      {"localhost:", "listen tcp localhost:: invalid port \"\""},
      {"127.0.0.1:70000", "listen tcp 127.0.0.1:70000: invalid port 70000"},
      {"::1:80", "listen tcp ::1:80: too many colons in address"},
      {"[::1:80", "listen tcp [::1:80: missing ']' in address"},
  };
  for (const Case& c : cases) {
    auto s = HealthServer::Listen(c.address, handler);
    ASSERT_FALSE(s) << c.address;
    EXPECT_EQ(s.error().Message(), c.error);
  }
}

TEST_F(HealthServerTest, ASilentClientIsClosedAfterTheHeaderLimit) {
  Start({.headerRead = 300ms});
  rt::UniqueFd fd = connectTo(port_);
  ::send(fd.Get(), "GET /hea", 8, MSG_NOSIGNAL);  // and never more
  // The 8 bytes sent never complete a head, so the 300 ms counted from the accept run out and the
  // server closes.
  EXPECT_TRUE(readUntilClosed(fd.Get()));
  // Others are still served.
  auto res = client_->Get("/healthz");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// Counts this process's open descriptors. The one opened to read the directory is counted too, but
// it cancels out when two results are subtracted. As client and server share the process, both
// ends of a connection count.
int64_t openDescriptors() {
  return static_cast<int64_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                            std::filesystem::directory_iterator()));
}

TEST_F(HealthServerTest, IdleConnectionsNeitherHoldUpHealthzNorPileUp) {
  // Header limits far beyond the client's patience: only a server that waits for heads on
  // all connections at once answers in time.
  Start({.headerRead = 600s, .idle = 600s, .maxConnections = 16});
  client_->set_read_timeout(20s);
  const int64_t before = openDescriptors();
  std::vector<rt::UniqueFd> idle;
  // From the 17th connection on, each new one makes the server close the one that has waited
  // longest, since no limit expires within the test.
  for (int i = 0; i < 200; ++i) idle.push_back(connectTo(port_));

  // Accepted in order, so every idle one was taken in before this answer.
  auto res = client_->Get("/healthz");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  // Ours: the idle ends and the client's; the server's: at most its bound, the answered one
  // included.
  const int64_t server_held = openDescriptors() - before - std::ssize(idle) - 1;
  // With N descriptors before, 200 idle ends, the client's socket and 16 server ends make N + 217,
  // which leaves 16. A server without the bound would hold 201.
  EXPECT_LE(server_held, 16);
  // The oldest idle connections made room: they were closed.
  EXPECT_TRUE(readUntilClosed(idle.front().Get()));
}

// Needs a host with IPv6: on one without it the server listens on IPv4 alone and the address would
// not begin with "[::]:".
TEST(HealthServer, PortOnlyAddressServesEveryAddressFamily) {
  Registry registry;
  FakeReadiness readiness;
  HealthHandler handler(registry, readiness);
  auto server = HealthServer::Listen(":0", handler);
  ASSERT_TRUE(server) << server.error().Message();
  const std::string& address = (*server)->Address();
  ASSERT_TRUE(address.starts_with("[::]:")) << address;
  // The last colon is the one before the port; the IPv6 address has colons of its own.
  const std::string port = address.substr(address.rfind(':') + 1);
  for (const std::string host : {"127.0.0.1", "[::1]"}) {
    httplib::Client client("http://" + host + ":" + port);
    auto res = client.Get("/healthz");
    ASSERT_TRUE(res) << host << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->body, "ok\n") << host;
  }
}

TEST_F(HealthServerTest, StopClosesIdleConnectionsAtOnceAndCutsStalledOnesAfterTheGrace) {
  Start({.headerRead = 600s, .idle = 600s, .shutdownGrace = 1s});
  auto res = client_->Get("/healthz");  // leaves a kept-alive idle connection
  ASSERT_TRUE(res);
  // Two full header lines follow on this connection, but not the blank line that ends a head, so
  // the request never becomes ready for a worker.
  rt::UniqueFd stalled = connectTo(port_);
  ::send(stalled.Get(), "GET /healthz HTTP/1.1\r\nHost: x\r\n", 32, MSG_NOSIGNAL);

  auto start = Clock::now();
  server_->Stop();
  // Without the cut, the stalled request would hold the stop for its 600 s header limit.
  EXPECT_LT(Clock::now() - start, 30s);
  EXPECT_TRUE(readUntilClosed(stalled.Get()));
  server_->Stop();  // again: nothing happens
}

// The order of steps carries the test: block the handler, send the request, wait until a worker is
// inside Runners, and only then call Stop. A Stop that came earlier could close the connection
// unserved. The 60 s grace keeps the cut from ending the request first.
TEST_F(HealthServerTest, StopLetsARequestInProgressFinish) {
  Start({.shutdownGrace = 60s});
  {
    std::lock_guard lock(readiness_.mu);
    readiness_.blockRunners = true;
  }
  auto answer = std::async(std::launch::async, [&] { return client_->Get("/readyz"); });
  {
    std::unique_lock lock(readiness_.mu);
    readiness_.cv.wait(lock, [&] { return readiness_.waiting > 0; });
  }
  // Stop runs on a thread of its own because it blocks until the request is answered, and the
  // answer waits for this test to clear blockRunners.
  auto stopped = std::async(std::launch::async, [&] { server_->Stop(); });
  EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);  // waits for the request
  {
    std::lock_guard lock(readiness_.mu);
    readiness_.blockRunners = false;
  }
  readiness_.cv.notify_all();
  auto res = answer.get();
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  // The runner list is empty, and with no runner left to wait for the answer is "ready".
  EXPECT_EQ(res->body, "ready\n");
  stopped.get();
}

TEST_F(HealthServerTest, ConcurrentScrapesWhileTheDaemonUpdates) {
  Start();
  std::atomic<bool> done{false};
  std::vector<std::thread> updaters;
  for (int t = 0; t < 3; ++t) {
    // t is copied, as the loop changes it while the threads run; each updater thus keeps its own
    // label, "r0" to "r2".
    updaters.emplace_back([&, t] {
      std::string runner = "r" + std::to_string(t);
      while (!done) {
        metrics_.JobsRunning->WithLabelValues({runner}).Inc();
        metrics_.TraceBytes->WithLabelValues({runner}).Add(100);
        metrics_.JobDuration->WithLabelValues({runner}).Observe(12.5);
        metrics_.JobsRunning->WithLabelValues({runner}).Dec();
      }
    });
  }
  std::vector<std::thread> scrapers;
  for (int s = 0; s < 2; ++s) {
    scrapers.emplace_back([&] {
      // A client for each scraper gives each its own connection, so scrapes can overlap.
      httplib::Client client("127.0.0.1", port_);
      client.set_read_timeout(60s);
      for (int i = 0; i < 30; ++i) {
        auto res = client.Get("/metrics");
        // A failed ASSERT leaves only this lambda, so the joins below still run.
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200);
        EXPECT_NO_THROW(testing::TextParser::Parse(res->body));
      }
    });
  }
  for (auto& t : scrapers) t.join();
  // Set only after the scrapers have ended, so that updates go on during every scrape. The
  // updaters are joined before the fixture's metrics are destroyed.
  done = true;
  for (auto& t : updaters) t.join();
}

}  // namespace
}  // namespace brelmoth::daemon
