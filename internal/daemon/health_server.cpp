#include "internal/daemon/health_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "internal/rt/fd.h"
#include "internal/rt/fd_wait.h"
#include "internal/rt/task_group.h"

namespace brelmoth::daemon {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxRequestsPerConnection = 100;

// Polls fd for `events` until `deadline`. False on timeout or error.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  if (Clock::now() >= deadline) return false;
  pollfd p{.fd = fd, .events = events, .revents = 0};
  // Ready, or an error or hang-up that the next call reports.
  return !rt::WaitReady(rt::Scope(), {&p, 1}, deadline) && p.revents != 0;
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

// The connection's socket seen as a stream: the bytes the poller already read come first, and
// every wait is bounded by the current request's deadlines.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int fd, std::string buffered) : fd_(fd), buf_(std::move(buffered)) {}

  void StartRequest(Clock::time_point readDeadline, std::chrono::milliseconds writeLimit) {
    read_deadline_ = readDeadline;
    write_limit_ = writeLimit;
    write_deadline_.reset();
  }
  bool Buffered() const { return pos_ < buf_.size(); }
  // The bytes read but not yet used (the start of a next request).
  std::string Leftover() const { return buf_.substr(pos_); }

  bool is_readable() const override { return Buffered() || waitFor(fd_, POLLIN, read_deadline_); }
  bool is_writable() const override { return waitFor(fd_, POLLOUT, writeDeadline()); }

  ssize_t read(char* ptr, size_t size) override {
    if (!Buffered()) {
      char chunk[4096];
      ssize_t n = receive(chunk, sizeof chunk);
      if (n <= 0) return n;
      buf_.assign(chunk, static_cast<size_t>(n));
      pos_ = 0;
    }
    size_t n = std::min(size, buf_.size() - pos_);
    std::memcpy(ptr, buf_.data() + pos_, n);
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
      if (!waitFor(fd_, POLLIN, read_deadline_)) return -1;
      ssize_t n = ::recv(fd_, ptr, size, MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    }
  }
  // The write limit counts from the first write of a response.
  Clock::time_point writeDeadline() const {
    if (!write_deadline_) write_deadline_ = Clock::now() + write_limit_;
    return *write_deadline_;
  }

  int fd_;
  std::string buf_;
  size_t pos_ = 0;  // unread bytes of buf_ start here
  Clock::time_point read_deadline_{};
  std::chrono::milliseconds write_limit_{};
  mutable std::optional<Clock::time_point> write_deadline_;
};

// One accepted connection, owned by the poller while it waits for a request head and by a
// worker while that worker answers.
struct Connection {
  rt::UniqueFd fd;
  std::string head;                // bytes read so far of the next request
  Clock::time_point deadline;      // for the head (or, before its first byte, for the idle wait)
  Clock::time_point waitingSince;  // when it began to wait for this head
  bool started = false;            // a byte of the next request arrived
  size_t served = 0;               // requests answered so far
};

// The end of a request head, and the most a head may hold (cpp-httplib reads lines of at most
// 8 KiB and a few dozen headers).
constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr size_t kMaxHead = 64 * 1024;
// Workers that answer requests; the routes answer from memory, so a few suffice.
constexpr int kWorkers = 4;
// How long accepting rests after the system refused a new descriptor.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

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

// "host:port" -> (host, port); the host of ":port" is empty: every interface.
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
  return std::pair<std::string, int>(std::string(host), number);
}

// A listening socket bound to `addr`; `dualStack` lets an IPv6 wildcard take IPv4 too.
rt::Result<rt::UniqueFd> listenOn(const sockaddr* addr, socklen_t len, bool dualStack) {
  rt::UniqueFd fd(::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.Valid()) return rt::Fail(rt::OsError(errno));
  int yes = 1;
  // Address reuse after a restart, but never two processes on one port (no SO_REUSEPORT).
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (addr->sa_family == AF_INET6) {
    int only = dualStack ? 0 : 1;
    ::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  }
  if (::bind(fd.Get(), addr, len) != 0 || ::listen(fd.Get(), SOMAXCONN) != 0) {
    return rt::Fail(rt::OsError(errno));
  }
  return fd;
}

// ":port": one IPv6 wildcard socket that takes both families, else IPv4 alone where the host
// has no IPv6.
rt::Result<rt::UniqueFd> listenEverywhere(int port) {
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_addr = in6addr_any;
  v6.sin6_port = htons(static_cast<uint16_t>(port));
  auto dual = listenOn(reinterpret_cast<sockaddr*>(&v6), sizeof v6, true);
  if (dual) return dual;
  const int why = rt::ErrnoOf(dual.error());
  if (why != EAFNOSUPPORT && why != EADDRNOTAVAIL && why != EPROTONOSUPPORT) return dual;
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_addr.s_addr = htonl(INADDR_ANY);
  v4.sin_port = htons(static_cast<uint16_t>(port));
  return listenOn(reinterpret_cast<sockaddr*>(&v4), sizeof v4, false);
}

// "host:port": the first of the host's addresses that can be bound.
rt::Result<rt::UniqueFd> listenOnHost(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
    return rt::Fail(rt::Error("cannot resolve the host"));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, ::freeaddrinfo);
  rt::Error first;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    auto fd = listenOn(a->ai_addr, a->ai_addrlen, false);
    if (fd) return fd;
    if (!first) first = fd.error();
  }
  return rt::Fail(first);
}

std::string localAddress(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "";
  int port = 0;
  std::string ip = formatAddress(addr, &port);
  return addr.ss_family == AF_INET6 ? fmt::format("[{}]:{}", ip, port)
                                    : fmt::format("{}:{}", ip, port);
}

}  // namespace

// Threads: `poller` owns the listener and every connection waiting for a request head;
// `workers` answer requests. Connections pass between them through `ready` (poller to
// workers) and `returned` (workers to poller, with a wake-up through `wake`).
struct HealthServer::Impl final : httplib::Server {
  Impl(const HealthHandler& handler, ServerLimits limits, rt::UniqueFd listener)
      : handler(handler), limits(limits), listener(std::move(listener)) {
    // cpp-httplib cuts response bodies short while it believes it has no listener.
    svr_sock_ = this->listener.Get();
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

  void Start() {
    started = true;
    poller.Spawn("health-poll", [this] { poll(); });
    for (int i = 0; i < kWorkers; ++i) workers.Spawn("health-serve", [this] { work(); });
  }

  void Stop() {
    started = false;
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    ready_cv.notify_all();
    wakePoller();
    poller.Wait();  // every connection waiting for a head is closed
    listener.Reset();
    std::unique_lock lock(mu);
    // Requests in progress may finish within the grace; then their connections are cut.
    if (!drained.wait_for(lock, limits.shutdownGrace, [&] { return answering.empty(); })) {
      for (int fd : answering) ::shutdown(fd, SHUT_RDWR);
    }
    lock.unlock();
    workers.Wait();
    svr_sock_ = INVALID_SOCKET;
    returned.clear();
  }

  // ---- poller ----

  void poll() {
    std::vector<std::unique_ptr<Connection>> waiting;
    std::vector<pollfd> fds;
    for (;;) {
      takeReturned(waiting);
      if (isStopping()) return;  // `waiting` and the listener close on the way out
      const Clock::time_point now = Clock::now();
      std::erase_if(waiting, [&](const auto& c) { return c->deadline <= now; });
      const bool accepting = now >= acceptPausedUntil;
      // A resting listener stays in the set (for the indices) but is not watched.
      fds.assign(
          {pollfd{accepting ? listener.Get() : -1, POLLIN, 0}, pollfd{wakeRead.Get(), POLLIN, 0}});
      Clock::time_point next = accepting ? now + std::chrono::minutes(1) : acceptPausedUntil;
      for (const auto& c : waiting) {
        fds.push_back(pollfd{c->fd.Get(), POLLIN, 0});
        next = std::min(next, c->deadline);
      }
      auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now);
      if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) {
        return;
      }
      if (fds[1].revents != 0) drainWake();
      // Heads first, so that slots freed by closed connections serve the new ones.
      for (size_t i = waiting.size(); i-- > 0;) {
        if (fds[i + 2].revents == 0) continue;
        if (!readHead(*waiting[i])) {
          waiting.erase(waiting.begin() + static_cast<ptrdiff_t>(i));
        } else if (headComplete(*waiting[i])) {
          dispatch(std::move(waiting[i]));
          waiting.erase(waiting.begin() + static_cast<ptrdiff_t>(i));
        }
      }
      if (fds[0].revents != 0) acceptAll(waiting);
    }
  }

  void acceptAll(std::vector<std::unique_ptr<Connection>>& waiting) {
    for (;;) {
      rt::UniqueFd fd(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!fd.Valid()) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          // Out of descriptors or memory: the pending connection keeps the listener readable,
          // so it rests a moment rather than spin.
          acceptPausedUntil = Clock::now() + kAcceptPause;
        }
        return;
      }
      if (waiting.size() + busyCount() >= limits.maxConnections) {
        if (waiting.empty()) continue;  // all held ones are being answered: close the new one
        // The one that has waited longest for a head makes room.
        auto oldest = std::min_element(waiting.begin(), waiting.end(), [](auto& a, auto& b) {
          return a->waitingSince < b->waitingSince;
        });
        waiting.erase(oldest);
      }
      auto c = std::make_unique<Connection>();
      c->fd = std::move(fd);
      c->waitingSince = Clock::now();
      c->deadline = c->waitingSince + limits.headerRead;  // counted from the accept
      c->started = true;
      waiting.push_back(std::move(c));
    }
  }

  // Reads what has arrived of the head; false when the connection is to be closed.
  bool readHead(Connection& c) {
    char chunk[4096];
    for (;;) {
      ssize_t n = ::recv(c.fd.Get(), chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        if (!c.started) {
          c.started = true;
          c.deadline = Clock::now() + limits.headerRead;
        }
        c.head.append(chunk, static_cast<size_t>(n));
        if (headComplete(c)) return true;
        if (c.head.size() > kMaxHead) return false;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }

  static bool headComplete(const Connection& c) {
    return c.head.find(kHeadEnd) != std::string::npos;
  }

  void takeReturned(std::vector<std::unique_ptr<Connection>>& waiting) {
    std::vector<std::unique_ptr<Connection>> back;
    {
      std::lock_guard lock(mu);
      back.swap(returned);
    }
    for (auto& c : back) {
      if (headComplete(*c)) {
        dispatch(std::move(c));  // a pipelined request already arrived whole
      } else {
        waiting.push_back(std::move(c));
      }
    }
  }

  void dispatch(std::unique_ptr<Connection> c) {
    {
      std::lock_guard lock(mu);
      ++queued;
      ready.push_back(std::move(c));
    }
    ready_cv.notify_one();
  }

  size_t busyCount() {
    std::lock_guard lock(mu);
    return queued + answering.size();
  }

  bool isStopping() {
    std::lock_guard lock(mu);
    return stopping;
  }

  void wakePoller() {
    char byte = 1;
    (void)::write(wakeWrite.Get(), &byte, 1);
  }
  void drainWake() {
    char buffer[64];
    while (::read(wakeRead.Get(), buffer, sizeof buffer) > 0) {
    }
  }

  // ---- workers ----

  void work() {
    for (;;) {
      std::unique_ptr<Connection> c;
      {
        std::unique_lock lock(mu);
        ready_cv.wait(lock, [&] { return stopping || !ready.empty(); });
        if (ready.empty()) return;
        c = std::move(ready.front());
        ready.pop_front();
        --queued;
        if (stopping) continue;  // new requests go unserved once stopping
        answering.insert(c->fd.Get());
      }
      const bool keep = answer(*c);
      std::lock_guard lock(mu);
      answering.erase(c->fd.Get());  // before the descriptor closes: Stop never cuts a reused one
      if (answering.empty()) drained.notify_all();
      if (keep && !stopping) {
        returned.push_back(std::move(c));
        wakePoller();
      }
      // otherwise `c` closes here
    }
  }

  // Answers one request; true when the connection is to be kept for the next.
  bool answer(Connection& c) {
    ConnectionStream stream(c.fd.Get(), std::move(c.head));
    c.head.clear();
    stream.StartRequest(c.deadline, limits.responseWrite);
    bool closed = false;
    bool body = false;
    ++c.served;
    bool ok = process_request(stream, c.served == kMaxRequestsPerConnection, closed,
                              [&](httplib::Request& req) {
                                req.ranges.clear();  // whole answers only
                                body = hasBody(req);
                              });
    if (!ok || closed || body || c.served >= kMaxRequestsPerConnection) return false;
    c.head = stream.Leftover();
    c.waitingSince = Clock::now();
    c.started = !c.head.empty();
    c.deadline = c.waitingSince + (c.started ? limits.headerRead : limits.idle);
    return true;
  }

  const HealthHandler& handler;
  const ServerLimits limits;
  rt::UniqueFd listener;
  rt::UniqueFd wakeRead, wakeWrite;       // a pipe: workers wake the poller
  Clock::time_point acceptPausedUntil{};  // poller only

  std::mutex mu;
  std::condition_variable ready_cv;  // `ready` has a connection, or stopping
  std::condition_variable drained;   // `answering` became empty
  // Guarded by mu:
  bool stopping = false;
  std::deque<std::unique_ptr<Connection>> ready;      // heads complete, for the workers
  size_t queued = 0;                                  // ready.size(), for busyCount
  std::set<int> answering;                            // descriptors being answered
  std::vector<std::unique_ptr<Connection>> returned;  // kept alive, back to the poller

  bool started = false;  // from Start until Stop; the owner's thread only
  rt::TaskGroup poller;  // joined by Stop
  rt::TaskGroup workers;
};

rt::Result<std::unique_ptr<HealthServer>> HealthServer::Listen(std::string_view address,
                                                               const HealthHandler& handler,
                                                               ServerLimits limits) {
  auto fail = [&](rt::Error cause) {
    return rt::Fail(rt::Wrapf(std::move(cause), "listen tcp {}", address));
  };
  rt::Result<std::pair<std::string, int>> hostPort = splitHostPort(address);
  if (!hostPort) return fail(hostPort.error());
  auto listener = hostPort->first.empty() ? listenEverywhere(hostPort->second)
                                          : listenOnHost(hostPort->first, hostPort->second);
  if (!listener) return fail(listener.error());
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC | O_NONBLOCK) != 0) return fail(rt::OsError(errno));
  std::string actual = localAddress(listener->Get());
  auto impl = std::make_unique<Impl>(handler, limits, std::move(*listener));
  impl->wakeRead.Reset(pipe[0]);
  impl->wakeWrite.Reset(pipe[1]);
  impl->Start();
  return std::unique_ptr<HealthServer>(new HealthServer(std::move(impl), std::move(actual)));
}

HealthServer::HealthServer(std::unique_ptr<Impl> impl, std::string address)
    : impl_(std::move(impl)), address_(std::move(address)) {}

HealthServer::~HealthServer() { Stop(); }

void HealthServer::Stop() {
  if (!impl_->started) return;
  impl_->Stop();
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
