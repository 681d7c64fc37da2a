// An in-process stand-in for the coordinator's HTTP API, for tests.
//
// FakeCoordinator listens on 127.0.0.1 (an ephemeral port; plain HTTP, or HTTPS with a given
// certificate and key), records every request it receives and answers each from a route
// table. A route is a method and a path pattern ("*" matches one path segment, a trailing
// "/**" any rest, including nothing); routes are tried in the order they were added. Each
// route holds a queue of scripted replies used once each, in order, and a default reply (or
// handler) used when the queue is empty. A request that matches no route gets 404.
//
// A reply can also hang until the client goes away (or the fake stops), or drop the
// connection without answering. All methods are thread-safe; the fake's own threads run the
// handlers. Destroying the fake ends hanging replies and stops the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brelmoth::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string path;    // as sent, still percent-encoded, without the query
  std::string query;   // raw query without "?", empty when none
  HeaderList headers;  // in the order received
  std::string body;
  bool is_tls = false;
  int remote_port = 0;  // the client's port: equal ports mean one reused connection

  // The first value of a header (names compare without regard to case); empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  size_t HeaderCount(std::string_view name) const;
};

struct Reply {
  enum class Kind {
    kRespond,  // send status, headers and body
    kHang,     // send nothing until the client closes the connection or the fake stops
    kDrop,     // close the connection without any reply
  };
  Kind kind = Kind::kRespond;
  int status = 200;
  HeaderList headers;
  std::string body;
  // Send the body with chunked transfer encoding (no Content-Length).
  bool chunked = false;
  // Announce this Content-Length but send only `body`, then close (a body cut short).
  std::optional<size_t> announced_length;

  static Reply Status(int status) { return Reply{.status = status}; }
  // A JSON body with Content-Type application/json.
  static Reply Json(int status, std::string body);
  static Reply Hang() { return Reply{.kind = Kind::kHang}; }
  static Reply Drop() { return Reply{.kind = Kind::kDrop}; }
  Reply& WithHeader(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

using Handler = std::function<Reply(const RecordedRequest&)>;

struct TlsFiles {
  std::string cert_file;  // PEM server certificate (chain)
  std::string key_file;   // PEM private key
};

class FakeCoordinator {
 public:
  // Starts serving plain HTTP, or HTTPS when `tls` is given. Aborts the test process when it
  // cannot listen, since no test can go on without it.
  explicit FakeCoordinator(std::optional<TlsFiles> tls = std::nullopt);
  // With `tcp_nodelay`, replies are not held back by the sender's small-packet delay (which
  // adds up to 40 ms to a reply written in two parts): for benchmarks that time round trips.
  FakeCoordinator(std::optional<TlsFiles> tls, bool tcp_nodelay);
  ~FakeCoordinator();
  FakeCoordinator(const FakeCoordinator&) = delete;
  FakeCoordinator& operator=(const FakeCoordinator&) = delete;

  // "http://127.0.0.1:PORT" (or https), without a trailing "/".
  std::string URL() const;
  int Port() const;

  // Adds a one-shot reply to the queue of the route (method, pattern), creating the route.
  void Push(std::string_view method, std::string_view pattern, Reply reply);
  // Sets the route's reply for when its queue is empty.
  void SetDefault(std::string_view method, std::string_view pattern, Reply reply);
  void SetHandler(std::string_view method, std::string_view pattern, Handler handler);

  // Every request received so far, in arrival order.
  std::vector<RecordedRequest> Requests() const;
  // The requests whose method and path match.
  std::vector<RecordedRequest> RequestsTo(std::string_view method, std::string_view pattern) const;
  // Waits until at least n requests arrived; false on timeout.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  // Waits until every hanging reply has seen its client go; false on timeout.
  bool WaitForNoHanging(std::chrono::milliseconds timeout) const;
  void ClearRequests();

  // True when `path` matches `pattern` by the rules above.
  static bool PathMatches(std::string_view pattern, std::string_view path);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A throw-away certificate authority and a server certificate it signed, for 127.0.0.1, ::1
// and localhost, written as PEM files into `dir`: ca.pem, server.pem, server-key.pem; and a
// client certificate it signed: client.pem, client-key.pem.
struct TestCertificates {
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  std::string client_cert_file;
  std::string client_key_file;
};
TestCertificates MakeTestCertificates(const std::string& dir);

}  // namespace brelmoth::testing
