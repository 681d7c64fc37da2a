// What needs an Engine that misbehaves or is older than the test bed's: a small fake over TCP.
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <thread>

#include "internal/engine/engine.h"
#include "internal/engine/engine_codec.h"

namespace brelmoth::engine {
namespace {

// An Engine of API 1.40 that records the paths it was asked for.
class FakeEngine {
 public:
  FakeEngine() {
    // NewClient sends nothing itself, so the first real call brings this ping, whose header makes
    // the client settle on 1.40.
    server_.Get("/_ping", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Api-Version", "1.40");
      res.set_header("Ostype", "linux");
      res.set_content("OK", "text/plain");
    });
    // Runs before a route is chosen, so requests that match no route are recorded too. Unhandled
    // lets the normal routing go on.
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mu_);
      targets_.push_back(req.method + " " + req.target);
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server_.Post(
        "/v1.40/containers/stuck/wait", [](const httplib::Request&, httplib::Response& res) {
          // The status is 200 although the wait failed, so the client has to find the failure in
          // the body.
          res.set_content(R"({"StatusCode":0,"Error":{"Message":"container removal failed"}})",
                          "application/json");
        });
    server_.Post("/v1.40/images/create", [](const httplib::Request&, httplib::Response& res) {
      // The failure comes inside the progress stream, its line cut across writes.
      res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
        std::string stream =
            "{\"status\":\"Pulling from test/job\"}\r\n"
            "{\"errorDetail\":{\"message\":\"unauthorized: authentication required\"},"
            "\"error\":\"unauthorized: authentication required\"}\r\n";
        // The first line with its line end is 36 bytes, so this write stops four bytes into the
        // second line.
        sink.write(stream.data(), 40);
        sink.write(stream.data() + 40, stream.size() - 40);
        sink.done();
        return true;
      });
    });
    // "racing" is being removed by someone else until the second request; "busy" cannot go.
    server_.Delete(
        "/v1.40/containers/racing", [this](const httplib::Request&, httplib::Response& res) {
          std::lock_guard lock(mu_);
          // Requests one and two get the 409 below, and the third gets 404.
          if (++racing_asked_ > 2) {
            res.status = 404;
            res.set_content(R"({"message":"No such container: racing"})", "application/json");
            return;
          }
          res.status = 409;
          res.set_content(R"({"message":"removal of container racing is already in progress"})",
                          "application/json");
        });
    server_.Delete("/v1.40/containers/busy", [](const httplib::Request&, httplib::Response& res) {
      res.status = 409;
      res.set_content(R"({"message":"You cannot remove a running container busy"})",
                      "application/json");
    });
    // Gives a path without a route the JSON body from which the client takes its message; the 409
    // answers keep their own.
    server_.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      if (res.status == 404) {
        res.set_content(R"({"message":"No such container: x"})", "application/json");
      }
    });
    // Binding before the thread starts means port_ is set once the constructor returns, so Host()
    // needs no waiting.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FakeEngine() {
    // Stopping the server lets listen_after_bind return. The join must follow, because destroying
    // a joinable std::thread ends the program.
    server_.stop();
    thread_.join();
  }
  std::string Host() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Targets() {
    // Handlers append from the server's threads, so the caller gets a copy made under the lock.
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> targets_;
  int racing_asked_ = 0;  // guarded by mu_
};

// Hides the DOCKER_* variables of the machine running the tests, so the address comes from the
// settings alone.
std::optional<std::string> noEnv(std::string_view) { return std::nullopt; }

TEST(FakeEngine, OlderEngineNegotiatesAndRefusesWhatItCannotTake) {
  FakeEngine fake;
  auto engine = NewClient({.Host = fake.Host()}, noEnv);
  ASSERT_TRUE(engine) << engine.error().Message();
  rt::Scope scope;

  auto waited = (*engine)->WaitContainer(scope, "stuck");
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().Message(), "waiting for the container: container removal failed");
  EXPECT_EQ((*engine)->APIVersion(), "1.40");

  // This call and the SIGQUIT stop fail on the version check in the client, which is why neither
  // shows up in the targets below.
  auto created =
      (*engine)->CreateContainer(scope, {}, {}, {}, Platform{"linux", "arm64", "v8"}, "name");
  ASSERT_FALSE(created);
  EXPECT_NE(created.error().Message().find("1.41 or later"), std::string::npos);
  rt::Error stop = (*engine)->StopContainer(scope, "c", {.Signal = "SIGQUIT"});
  EXPECT_NE(stop.Message().find("1.42 or later"), std::string::npos);

  // Values are percent-encoded where they go; SIGTERM is the default, so it is left out.
  rt::Error missing =
      (*engine)->StopContainer(scope, "a/b?c=d", {.Signal = "SIGTERM", .Timeout = 10});
  EXPECT_TRUE(IsNotFound(missing));
  EXPECT_EQ(missing.Message(), "No such container: x (404)");
  (void)(*engine)->CopyFromContainer(scope, "id", "/builds/a b&c\\d");

  rt::Error pull =
      (*engine)->PullImage(scope, "127.0.0.1:5000/test/job@sha256:" + std::string(64, 'a'),
                           Platform{"linux", "amd64", ""}, "");
  EXPECT_EQ(pull.Message(), "unauthorized: authentication required");

  // One ping for all the calls shows that the agreed version is kept. The pull's platform stands
  // before its tag although PullImage adds it last, so the query is expected in key order.
  EXPECT_EQ(
      fake.Targets(),
      (std::vector<std::string>{
          "GET /_ping",
          "POST /v1.40/containers/stuck/wait?condition=not-running",
          "POST /v1.40/containers/a%2Fb%3Fc=d/stop?t=10",
          "GET /v1.40/containers/id/archive?path=%2Fbuilds%2Fa+b%26c%5Cd",
          "POST "
          "/v1.40/images/"
          "create?fromImage=127.0.0.1%3A5000%2Ftest%2Fjob&platform=linux%2Famd64&tag=sha256%3A" +
              std::string(64, 'a'),
      }));
}

TEST(FakeEngine, ARemovalUnderWayElsewhereIsDoneOnceTheContainerIsGone) {
  FakeEngine fake;
  auto engine = NewClient({.Host = fake.Host()}, noEnv);
  ASSERT_TRUE(engine) << engine.error().Message();
  rt::Scope scope;
  rt::Error raced = (*engine)->RemoveContainer(scope, "racing", {.Force = true});
  EXPECT_FALSE(raced) << raced.Message();
  // This 409 does not say that a removal is in progress, so the client gives up after one request.
  rt::Error busy = (*engine)->RemoveContainer(scope, "busy", {});
  EXPECT_EQ(busy.Message(), "You cannot remove a running container busy (409)");
  EXPECT_EQ(fake.Targets(), (std::vector<std::string>{
                                "GET /_ping",
                                "DELETE /v1.40/containers/racing?force=1",
                                "DELETE /v1.40/containers/racing?force=1",
                                "DELETE /v1.40/containers/racing?force=1",
                                "DELETE /v1.40/containers/busy",
                            }));
}

TEST(PullProgress, ReadsLinesCutAnywhere) {
  std::string stream =
      "{\"status\":\"Downloading\",\"progressDetail\":{\"current\":1}}\r\n"
      "{\"status\":\"Download complete\"}\n"
      "{\"errorDetail\":{\"message\":\"manifest unknown\"}}";
  // Step 1 even parts the carriage return from its newline, while 4096 passes the whole stream in
  // one Feed.
  for (size_t step : {1, 5, 64, 4096}) {
    PullProgress p;
    rt::Error e;
    for (size_t i = 0; i < stream.size() && !e; i += step) e = p.Feed(stream.substr(i, step));
    // The last line has no newline, so its error comes from Finish and not from Feed.
    if (!e) e = p.Finish();
    ASSERT_TRUE(e) << step;
    EXPECT_EQ(e.Message(), "manifest unknown");
  }
  PullProgress clean;
  EXPECT_FALSE(clean.Feed("{\"status\":\"Status: Image is up to date\"}\r\n"));
  EXPECT_FALSE(clean.Finish());
  PullProgress broken;
  // Without a newline the text is only stored; Finish then tries to parse it and fails.
  EXPECT_FALSE(broken.Feed("<html>"));
  EXPECT_TRUE(broken.Finish());
}

}  // namespace
}  // namespace brelmoth::engine
