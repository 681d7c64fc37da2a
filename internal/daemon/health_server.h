// The HTTP server of the health and metrics endpoint.
//
//   auto server = ServeHealth(handler, cfg.listen_address, logger);  // null: not serving
//   ...
//   server.reset();  // or server->Stop(): graceful, at most ServerLimits::shutdownGrace
//
// The server owns its threads and joins them in Stop, which the destructor calls: one poller
// that accepts connections and waits for the head of each request on all of them at once, and
// a few workers that answer requests whose head has fully arrived. So connections that send
// nothing, or send slowly, never hold a worker, and /healthz keeps answering beside them. The
// handler must outlive the server.
//
// Every connection runs under deadlines: a request's head must arrive within `headerRead`
// (counted from the accept for the first request, from its first byte for later ones), a
// response be written within `responseWrite`, and an idle kept-alive connection is closed after
// `idle`. The server holds at most `maxConnections` connections: a new one beyond that closes
// the connection that has waited longest for a request head, or, when every held connection is
// being answered, is closed itself. Requests that carry a body (which no route reads) end their
// connection after the answer.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/daemon/health_handler.h"
#include "internal/log/log.h"
#include "internal/rt/error.h"

namespace brelmoth::daemon {

struct ServerLimits {
  std::chrono::milliseconds headerRead{std::chrono::seconds(10)};
  std::chrono::milliseconds responseWrite{std::chrono::seconds(30)};
  std::chrono::milliseconds idle{std::chrono::seconds(5)};
  std::chrono::milliseconds shutdownGrace{std::chrono::seconds(5)};
  size_t maxConnections = 64;
};

class HealthServer {
 public:
  // Listens on `address`: "host:port" (the first of the host's addresses that can be bound),
  // ":port" (every interface of every address family: one IPv6 socket that also takes IPv4,
  // or IPv4 alone on a host without IPv6) or "[v6 address]:port"; port 0 lets the system
  // choose. Serving starts before this returns.
  static rt::Result<std::unique_ptr<HealthServer>> Listen(std::string_view address,
                                                          const HealthHandler& handler,
                                                          ServerLimits limits = {});
  HealthServer(const HealthServer&) = delete;
  HealthServer& operator=(const HealthServer&) = delete;
  ~HealthServer();

  // The address listened on, with the port the system chose: "127.0.0.1:9252", "[::]:9252".
  const std::string& Address() const { return address_; }

  // Closes idle connections at once (and new ones unserved), lets requests in progress finish
  // for up to shutdownGrace, then cuts the remaining connections and closes the listener.
  // Returns when every thread of the server has ended. Later calls do nothing. Not to be
  // called from a handler.
  void Stop();

 private:
  struct Impl;
  HealthServer(std::unique_ptr<Impl> impl, std::string address);
  std::unique_ptr<Impl> impl_;
  std::string address_;
};

// Serves `handler` when `address` is not empty. A listener failure is logged (error)
// "health and metrics listener failed" with `address` and `error`, and gives null: the caller
// goes on without the endpoint. Success logs (info) "health and metrics listening" with the
// actual address.
std::unique_ptr<HealthServer> ServeHealth(const HealthHandler& handler, std::string_view address,
                                          const log::Logger& logger, ServerLimits limits = {});

}  // namespace brelmoth::daemon
