#include "internal/daemon/health_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace brelmoth::daemon {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxRequestsPerConnection = 100;

// Polls fd for `events` until `deadline`. False on timeout or error.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{.fd = fd, .events = events, .revents = 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
    if (n > 0) return true;  // ready, or an error or hang-up the next call reports
    if (n < 0 && errno != EINTR) return false;
  }
}

std::string formatAddress(const sockaddr_storage& addr, int* port) {
  char ip[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
    ::inet_ntop(AF_INET6, &a.sin6_addr, ip, sizeof ip);
    *port = ntohs(a.sin6_port);
  } else {
    const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
    ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    *port = ntohs(a.sin_port);
  }
  return ip;
}

// The connection's socket seen as a stream: buffered reads, and every wait bounded by the
// current request's deadlines.
class ConnectionStream final : public httplib::Stream {
 public:
  explicit ConnectionStream(int fd) : fd_(fd) {}

  void StartRequest(Clock::time_point readDeadline, std::chrono::milliseconds writeLimit) {
    readDeadline_ = readDeadline;
    writeLimit_ = writeLimit;
    writeDeadline_.reset();
  }
  bool Buffered() const { return pos_ < len_; }

  bool is_readable() const override { return Buffered() || waitFor(fd_, POLLIN, readDeadline_); }
  bool is_writable() const override { return waitFor(fd_, POLLOUT, writeDeadline()); }

  ssize_t read(char* ptr, size_t size) override {
    if (!Buffered()) {
      ssize_t n = receive(buf_, sizeof buf_);
      if (n <= 0) return n;
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, len_ - pos_);
    std::memcpy(ptr, buf_ + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      if (!waitFor(fd_, POLLOUT, writeDeadline())) return -1;
      ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    port = 0;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      ip = formatAddress(addr, &port);
    }
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    port = 0;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      ip = formatAddress(addr, &port);
    }
  }
  socket_t socket() const override { return fd_; }

 private:
  ssize_t receive(char* ptr, size_t size) {
    for (;;) {
      if (!waitFor(fd_, POLLIN, readDeadline_)) return -1;
      ssize_t n = ::recv(fd_, ptr, size, MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    }
  }
  // The write limit counts from the first write of a response.
  Clock::time_point writeDeadline() const {
    if (!writeDeadline_) writeDeadline_ = Clock::now() + writeLimit_;
    return *writeDeadline_;
  }

  int fd_;
  char buf_[4096];
  size_t pos_ = 0, len_ = 0;  // unread bytes of buf_
  Clock::time_point readDeadline_{};
  std::chrono::milliseconds writeLimit_{};
  mutable std::optional<Clock::time_point> writeDeadline_;
};

// The open connections, so that a stop can close idle ones at once and cut the rest later.
class ConnectionSet {
 public:
  // False once stopping: the connection is to be closed unserved.
  bool Add(int fd) {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    busy_[fd] = false;
    return true;
  }
  // Marks a request in progress; false once stopping.
  bool BeginRequest(int fd) {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    busy_[fd] = true;
    return true;
  }
  void EndRequest(int fd) {
    std::lock_guard lock(mu_);
    busy_[fd] = false;
  }
  // Called before the socket is closed, so a stop never touches a reused descriptor number.
  void Remove(int fd) {
    std::lock_guard lock(mu_);
    busy_.erase(fd);
    if (busy_.empty()) drained_.notify_all();
  }

  void Stop(std::chrono::milliseconds grace) {
    std::unique_lock lock(mu_);
    stopping_ = true;
    for (auto [fd, busy] : busy_) {
      if (!busy) ::shutdown(fd, SHUT_RDWR);
    }
    if (!drained_.wait_for(lock, grace, [&] { return busy_.empty(); })) {
      for (auto [fd, busy] : busy_) ::shutdown(fd, SHUT_RDWR);
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable drained_;
  std::map<int, bool> busy_;  // guarded by mu_; descriptor -> request in progress
  bool stopping_ = false;     // guarded by mu_
};

bool hasBody(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  std::string length = req.get_header_value("Content-Length");
  return !length.empty() && length != "0";
}

void fillResponse(HttpResponse answer, httplib::Response& res) {
  res.status = answer.status;
  if (!answer.contentEncoding.empty()) res.set_header("Content-Encoding", answer.contentEncoding);
  if (!answer.allow.empty()) res.set_header("Allow", answer.allow);
  // A sized content provider: the body goes out as given (cpp-httplib compresses plain bodies
  // on its own, which would touch every text/plain answer and pick codings we do not offer).
  auto body = std::make_shared<std::string>(std::move(answer.body));
  res.set_content_provider(body->size(), answer.contentType,
                           [body](size_t offset, size_t length, httplib::DataSink& sink) {
                             return sink.write(body->data() + offset, length);
                           });
}

// "host:port" -> (host, port); the host of ":port" is every IPv4 interface.
rt::Result<std::pair<std::string, int>> splitHostPort(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return rt::Fail(rt::Error("missing port in address"));
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return rt::Fail(rt::Error("missing ']' in address"));
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return rt::Fail(rt::Error("too many colons in address"));
  }
  int number = -1;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || number < 0 ||
      number > 65535) {
    return rt::Fail(rt::Errorf("invalid port {}", port.empty() ? "\"\"" : std::string(port)));
  }
  return std::pair<std::string, int>(host.empty() ? "0.0.0.0" : std::string(host), number);
}

}  // namespace

struct HealthServer::Impl final : httplib::Server {
  Impl(const HealthHandler& handler, ServerLimits limits) : handler(handler), limits(limits) {
    // Address reuse after a restart, but never two processes on one port (cpp-httplib's
    // default would allow that with SO_REUSEPORT).
    set_socket_options([](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      fillResponse(this->handler.Serve(HttpRequest{
                       .method = req.method,
                       .path = req.path,
                       .acceptEncoding = req.get_header_value("Accept-Encoding"),
                   }),
                   res);
      return httplib::Server::HandlerResponse::Handled;
    });
  }

  // The address of the listening socket.
  std::string LocalAddress() const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(svr_sock_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "";
    int port = 0;
    std::string ip = formatAddress(addr, &port);
    return addr.ss_family == AF_INET6 ? fmt::format("[{}]:{}", ip, port)
                                      : fmt::format("{}:{}", ip, port);
  }

  // Runs on a pool task for every accepted connection, in place of cpp-httplib's own loop, so
  // that deadlines are whole-request ones and a stop can close the connection.
  bool process_and_close_socket(socket_t sock) override {
    if (connections.Add(sock)) {
      serveConnection(sock);
      connections.Remove(sock);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return true;
  }

  void serveConnection(int fd) {
    ConnectionStream stream(fd);
    for (size_t served = 0; served < kMaxRequestsPerConnection; ++served) {
      // The first header must arrive within headerRead of the accept; later ones may follow
      // an idle pause.
      Clock::time_point deadline = Clock::now() + (served == 0 ? limits.headerRead : limits.idle);
      if (!stream.Buffered() && !waitFor(fd, POLLIN, deadline)) return;
      if (!connections.BeginRequest(fd)) return;
      if (served > 0) deadline = Clock::now() + limits.headerRead;
      stream.StartRequest(deadline, limits.responseWrite);
      bool closed = false;
      bool body = false;
      bool ok = process_request(stream, served + 1 == kMaxRequestsPerConnection, closed,
                                [&](httplib::Request& req) {
                                  req.ranges.clear();  // whole answers only
                                  body = hasBody(req);
                                });
      connections.EndRequest(fd);
      if (!ok || closed || body) return;
    }
  }

  const HealthHandler& handler;
  const ServerLimits limits;
  ConnectionSet connections;
  std::thread thread;  // runs listen_after_bind
  std::atomic<bool> listenReturned{false};
};

rt::Result<std::unique_ptr<HealthServer>> HealthServer::Listen(std::string_view address,
                                                               const HealthHandler& handler,
                                                               ServerLimits limits) {
  auto fail = [&](rt::Error cause) {
    return rt::Fail(rt::Wrapf(std::move(cause), "listen tcp {}", address));
  };
  rt::Result<std::pair<std::string, int>> hostPort = splitHostPort(address);
  if (!hostPort) return fail(hostPort.error());

  auto impl = std::make_unique<Impl>(handler, limits);
  errno = 0;
  if (!impl->bind_to_port(hostPort->first, hostPort->second)) {
    return fail(errno != 0 ? rt::OsError(errno) : rt::Error("cannot resolve the host"));
  }
  std::string actual = impl->LocalAddress();
  Impl* raw = impl.get();
  raw->thread = std::thread([raw] {
    raw->listen_after_bind();
    raw->listenReturned = true;
  });
  // stop() acts only once the accept loop runs; wait for it so that Stop never misses it.
  while (!raw->is_running() && !raw->listenReturned) std::this_thread::yield();
  return std::unique_ptr<HealthServer>(new HealthServer(std::move(impl), std::move(actual)));
}

HealthServer::HealthServer(std::unique_ptr<Impl> impl, std::string address)
    : impl_(std::move(impl)), address_(std::move(address)) {}

HealthServer::~HealthServer() { Stop(); }

void HealthServer::Stop() {
  if (!impl_->thread.joinable()) return;
  // Connections drain first: cpp-httplib cuts response bodies short once its listener is
  // closed. Until then the accept loop still runs, but what it accepts is closed unserved.
  impl_->connections.Stop(impl_->limits.shutdownGrace);
  impl_->stop();  // closes the listener; the accept loop then joins the pool's tasks
  impl_->thread.join();
}

std::unique_ptr<HealthServer> ServeHealth(const HealthHandler& handler, std::string_view address,
                                          const log::Logger& logger, ServerLimits limits) {
  if (address.empty()) return nullptr;
  rt::Result<std::unique_ptr<HealthServer>> server = HealthServer::Listen(address, handler, limits);
  if (!server) {
    logger.Error("health and metrics listener failed",
                 {{"address", address}, {"error", server.error()}});
    return nullptr;
  }
  logger.Info("health and metrics listening", {{"address", (*server)->Address()}});
  return std::move(*server);
}

}  // namespace brelmoth::daemon
