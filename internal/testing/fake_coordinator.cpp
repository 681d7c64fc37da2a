/*
 * Runs an HTTP or HTTPS server inside the test process and answers requests from a scripted route
 * table. One catch-all handler passes each request to Impl::serve, which records it under the
 * mutex, lets pick choose a reply outside any socket work, then responds, hangs or drops the
 * connection. Tests fill the routes and read the records from their own threads, so both sit
 * behind the same mutex, and one condition variable announces new requests, ended hangs and
 * shutdown. Construction binds the port before starting the accept loop; destruction releases
 * hanging and idle connections before it stops the server and joins the loop.
 */
#include "internal/testing/fake_coordinator.h"

#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include "internal/rt/task_group.h"

namespace brelmoth::testing {
namespace {

// The sizes are compared first, so "Accept" does not equal "Accept-Encoding", and the bounded
// compare needs no terminating null, which a string_view may lack.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The header through which PlainServer tells the handler its connection's socket; it never
// comes from the wire (a client's own copy is replaced).
constexpr const char* kSocketHeader = "X-Fake-Coordinator-Socket";

// A plain-HTTP server that lets handlers know their connection's socket, so that a reply can
// hang until the client goes or drop the connection. It runs httplib's keep-alive loop itself,
// keeping a connection for any number of requests as a production server would (httplib's own
// limit of five made an idle runner reconnect every fifth poll), and an idle connection ends at
// once when the server stops.
class PlainServer : public httplib::Server {
 public:
  // The counter starts at 0, so the descriptor is not readable until EndIdleConnections writes to
  // it.
  PlainServer() : stopping_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    set_keep_alive_max_count(std::numeric_limits<size_t>::max());
    // A busy connection now keeps its thread: enough threads that many clients are served at once.
    new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  }
  ~PlainServer() override {
    if (stopping_ >= 0) ::close(stopping_);
  }
  // Ends every connection's wait for its next request; called before stop().
  void EndIdleConnections() {
    // Nothing reads the counter back, so after this one write the descriptor stays readable: it
    // wakes every connection now in poll and also any that gets there later.
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stopping_, &one, sizeof one);
  }

 private:
  static constexpr size_t kThreads = 32;

  // Replaces httplib's own loop for one connection and runs on a pool thread until the connection
  // ends. It owns `sock`: every way out of the loop leads to the shutdown and close below, so
  // handlers may shut the socket down but must not close it.
  bool process_and_close_socket(socket_t sock) override {
    bool ok = httplib::detail::process_client_socket(
        sock, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_, write_timeout_usec_,
        [&](httplib::Stream& stream) {
          bool closed = false;
          for (size_t left = keep_alive_max_count_; left > 0 && !closed && svr_sock_ >= 0; --left) {
            // Waits on the connection and the stop signal together; with the socket alone, an idle
            // connection would hold up the shutdown until its keep-alive time ran out.
            std::array<pollfd, 2> p = {pollfd{.fd = sock, .events = POLLIN, .revents = 0},
                                       pollfd{.fd = stopping_, .events = POLLIN, .revents = 0}};
            // poll takes milliseconds, so a keep-alive time of 5 s becomes 5000. A timeout, an
            // error or the stop signal ends the connection, and the stop signal wins even when a
            // request is ready too.
            if (poll(p.data(), p.size(), static_cast<int>(keep_alive_timeout_sec_ * 1000)) <= 0 ||
                p[1].revents != 0) {
              break;
            }
            // `left == 1` tells httplib that this is the last request allowed, so that it closes
            // the connection afterwards.
            if (!process_request(stream, left == 1, closed, [sock](httplib::Request& req) {
                  // httplib's headers are a multimap and set_header adds to it. Without the erase,
                  // a value sent by the client would stay beside ours and could be the one
                  // serverSocket reads.
                  req.headers.erase(kSocketHeader);
                  req.set_header(kSocketHeader, std::to_string(sock));
                })) {
              break;
            }
          }
          return true;
        });
    shutdown(sock, SHUT_RDWR);
    httplib::detail::close_socket(sock);
    return ok;
  }

  const int stopping_;  // an eventfd, readable once the server stops
};

// The connection's descriptor: from the SSL object under TLS, otherwise from the header
// PlainServer set. -1 means it is not known, and callers must check for that.
int serverSocket(const httplib::Request& req) {
  if (req.ssl != nullptr) return SSL_get_fd(req.ssl);
  std::string value = req.get_header_value(kSocketHeader);
  return value.empty() ? -1 : std::atoi(value.c_str());
}

// Tells without blocking or consuming input whether the client has closed its side. No event at
// all means it is still there.
bool peerGone(int fd) {
  pollfd p{.fd = fd, .events = POLLIN | POLLRDHUP, .revents = 0};
  if (poll(&p, 1, 0) <= 0) return false;
  // POLLRDHUP reports the client's close even while unread bytes are still buffered, which the
  // peek below would take for a live connection.
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return true;
  char byte;
  // Peeking leaves a byte of a following request in place for httplib. A result of 0 is an orderly
  // close; EAGAIN or EINTR only means that nothing could be read just now.
  ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// One line of the route table. pick takes the queue first, then the handler, then the fallback.
struct Route {
  std::string method;
  std::string pattern;
  std::deque<Reply> queue;
  std::optional<Reply> fallback;
  Handler handler;
};

}  // namespace

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalFold(key, name)) return value;
  }
  return "";
}

bool RecordedRequest::HasHeader(std::string_view name) const { return HeaderCount(name) > 0; }

// Counts repeated headers one by one, so a test can tell a header sent twice from one sent once.
size_t RecordedRequest::HeaderCount(std::string_view name) const {
  size_t n = 0;
  for (const auto& [key, value] : headers) n += equalFold(key, name) ? 1 : 0;
  return n;
}

Reply Reply::Json(int status, std::string body) {
  Reply reply{.status = status, .body = std::move(body)};
  reply.headers.emplace_back("Content-Type", "application/json");
  return reply;
}

// The state shared by the fake's methods and the server's threads. The server, port and tls fields
// are set before the accept loop starts and stay as they are, so they are read without the mutex.
struct FakeCoordinator::Impl {
  std::unique_ptr<httplib::Server> server;
  rt::TaskGroup thread;  // the server's accept loop
  int port = 0;
  bool tls = false;

  mutable std::mutex mu;  // guards everything below
  mutable std::condition_variable changed;
  std::vector<Route> routes;
  std::vector<RecordedRequest> requests;
  // The number of requests now inside hang().
  int hanging = 0;
  bool stopping = false;

  Route& route(std::string_view method, std::string_view pattern) {
    for (Route& r : routes) {
      if (r.method == method && r.pattern == pattern) return r;
    }
    routes.push_back(Route{.method = std::string(method), .pattern = std::string(pattern)});
    return routes.back();
  }

  // The reply for a request: the matching route's next queued reply, its handler or default.
  Reply pick(const RecordedRequest& rec) {
    // The handler is copied under the lock and called after its release, so it can call the fake's
    // own methods, which take the same non-recursive mutex, and a slow handler does not hold up
    // other requests.
    Handler handler;
    {
      std::lock_guard lock(mu);
      Route* match = nullptr;
      for (Route& r : routes) {
        if (r.method == rec.method && PathMatches(r.pattern, rec.path)) {
          match = &r;
          break;
        }
      }
      if (match == nullptr) return Reply::Json(404, R"({"message":"404 Not Found"})");
      // Taking and removing the reply under one lock keeps two simultaneous requests from getting
      // the same one.
      if (!match->queue.empty()) {
        Reply reply = std::move(match->queue.front());
        match->queue.pop_front();
        return reply;
      }
      // A route made by Push alone has no fallback: once its queue is used up, it answers 200 with
      // no body, not 404.
      if (!match->handler) return match->fallback.value_or(Reply::Status(200));
      handler = match->handler;
    }
    return handler(rec);
  }

  // Blocks the connection's thread until the client goes or the fake stops. With an unknown
  // descriptor only the stop ends it.
  void hang(const httplib::Request& req) {
    int fd = serverSocket(req);
    std::unique_lock lock(mu);
    ++hanging;
    while (!stopping && !(fd >= 0 && peerGone(fd))) {
      // Nothing signals a client's departure, so it is looked for every 20 ms. The wait releases
      // mu, which lets other requests be served meanwhile.
      changed.wait_for(lock, std::chrono::milliseconds(20));
    }
    --hanging;
    // Wakes WaitForNoHanging, whose condition depends on the count just lowered.
    changed.notify_all();
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    // The raw target is split here because httplib's own path is already decoded. For "/a?x=1" q
    // is 2, giving path "/a" and query "x=1"; without a "?" q is npos and the path takes the whole
    // target.
    std::string_view target = req.target;
    size_t q = target.find('?');
    rec.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) rec.query = std::string(target.substr(q + 1));
    for (const auto& [key, value] : req.headers) {
      // httplib adds these for its own bookkeeping; they were never on the wire.
      if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" ||
          key == "LOCAL_PORT" || key == kSocketHeader) {
        continue;
      }
      rec.headers.emplace_back(key, value);
    }
    rec.body = req.body;
    rec.is_tls = req.ssl != nullptr;
    rec.remote_port = req.remote_port;
    {
      // Recording comes before the choice of reply, so WaitForRequests can return while the reply
      // still hangs, and a handler that calls Requests() finds its own request there.
      std::lock_guard lock(mu);
      requests.push_back(rec);
      changed.notify_all();
    }
    Reply reply = pick(rec);
    switch (reply.kind) {
      case Reply::Kind::kHang:
        hang(req);
        [[fallthrough]];
      case Reply::Kind::kDrop:
        // Shut down, not closed: the connection's loop still owns the descriptor. What httplib
        // tries to write after this return fails, so the client gets no reply. A hang ends here
        // too.
        if (int fd = serverSocket(req); fd >= 0) shutdown(fd, SHUT_RDWR);
        return;
      case Reply::Kind::kRespond:
        break;
    }
    res.status = reply.status;
    // Kept apart from the other headers because httplib's content setters take the type as an
    // argument.
    std::string content_type;
    for (const auto& [key, value] : reply.headers) {
      if (equalFold(key, "Content-Type")) {
        content_type = value;
      } else {
        res.headers.emplace(key, value);
      }
    }
    // Gives an untyped body a type, since the last branch below sends a body only when there is
    // one. Reply::Status(204) has neither and passes all the branches with nothing set.
    if (content_type.empty() && !reply.body.empty()) content_type = "application/octet-stream";
    // httplib calls the content providers after serve has returned, so they share ownership of the
    // body; a reference to `reply` would dangle.
    auto body = std::make_shared<std::string>(std::move(reply.body));
    if (reply.chunked) {
      res.set_chunked_content_provider(content_type,
                                       [body](size_t offset, httplib::DataSink& sink) {
                                         // For a ten-byte body the first call, at offset 0, writes
                                         // all ten; the next, at offset 10, calls done(), which
                                         // ends the chunked body.
                                         if (offset < body->size()) {
                                           sink.write(body->data() + offset, body->size() - offset);
                                         } else {
                                           sink.done();
                                         }
                                         return true;
                                       });
    } else if (reply.announced_length) {
      res.set_content_provider(*reply.announced_length, content_type,
                               [body](size_t offset, size_t length, httplib::DataSink& sink) {
                                 // With 10 announced and a body of "0123", the first call writes 4
                                 // bytes; the second, at offset 4, returns false and httplib gives
                                 // the response up 6 bytes short.
                                 if (offset >= body->size())
                                   return false;  // cut the body short here
                                 // The minimum also keeps a body longer than the announced length
                                 // within it: 3 announced of 10 bytes sends 3.
                                 sink.write(body->data() + offset,
                                            std::min(length, body->size() - offset));
                                 return true;
                               });
    } else if (!content_type.empty()) {
      res.set_content(*body, content_type);
    }
  }
};

FakeCoordinator::FakeCoordinator(std::optional<TlsFiles> tls)
    : FakeCoordinator(std::move(tls), /*tcp_nodelay=*/false) {}

FakeCoordinator::FakeCoordinator(std::optional<TlsFiles> tls, bool tcp_nodelay)
    : impl_(std::make_unique<Impl>()) {
  if (tls) {
    impl_->server =
        std::make_unique<httplib::SSLServer>(tls->cert_file.c_str(), tls->key_file.c_str());
    // The handshake runs under the read timeout: httplib's 5 s default ran out on a loaded
    // machine under the sanitizers, and the client's first request met a closed connection.
    impl_->server->set_read_timeout(60, 0);
    impl_->server->set_write_timeout(60, 0);
    impl_->tls = true;
  } else {
    impl_->server = std::make_unique<PlainServer>();
  }
  // An SSLServer is invalid when, for example, its certificate or key cannot be loaded.
  if (!impl_->server->is_valid()) {
    std::fprintf(stderr, "fake coordinator: invalid server set-up\n");
    std::abort();
  }
  // The raw pointer stays good: Impl lives on the heap at a fixed address, and the destructor
  // joins the server's thread before freeing it.
  auto handler = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) {
    impl->serve(req, res);
  };
  httplib::Server& s = *impl_->server;
  s.set_tcp_nodelay(tcp_nodelay);
  s.Get(".*", handler).Post(".*", handler).Put(".*", handler).Patch(".*", handler);
  s.Delete(".*", handler).Options(".*", handler);
  // Binding before the accept loop starts means the port is known by the time URL() can be called.
  impl_->port = s.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) {
    std::fprintf(stderr, "fake coordinator: cannot listen on 127.0.0.1\n");
    std::abort();
  }
  impl_->thread.Spawn("fake-coord", [&s] { s.listen_after_bind(); });
  // stop() does nothing until the accept loop runs, so a fake destroyed at once would hang.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!s.is_running()) {
    if (std::chrono::steady_clock::now() > give_up) {
      std::fprintf(stderr, "fake coordinator: server did not start\n");
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The order matters. The stopping flag comes first, since the server's shutdown waits for its
// connection threads and a hanging one would otherwise never finish. Then idle connections are
// woken, stop() ends the accept loop, and Wait() joins it before Impl is freed.
FakeCoordinator::~FakeCoordinator() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    impl_->changed.notify_all();
  }
  // The cast holds only without TLS, where the constructor made a PlainServer; the TLS server has
  // no such wake-up.
  if (!impl_->tls) static_cast<PlainServer&>(*impl_->server).EndIdleConnections();
  impl_->server->stop();
  impl_->thread.Wait();
}

std::string FakeCoordinator::URL() const {
  return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(impl_->port);
}

int FakeCoordinator::Port() const { return impl_->port; }

void FakeCoordinator::Push(std::string_view method, std::string_view pattern, Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->route(method, pattern).queue.push_back(std::move(reply));
}

void FakeCoordinator::SetDefault(std::string_view method, std::string_view pattern, Reply reply) {
  std::lock_guard lock(impl_->mu);
  Route& r = impl_->route(method, pattern);
  r.fallback = std::move(reply);
  // pick prefers a handler to the fallback, so an earlier handler must go or this default would
  // never be used.
  r.handler = nullptr;
}

void FakeCoordinator::SetHandler(std::string_view method, std::string_view pattern,
                                 Handler handler) {
  std::lock_guard lock(impl_->mu);
  // Takes the place of any default without erasing it; replies still queued on the route are used
  // up first.
  impl_->route(method, pattern).handler = std::move(handler);
}

std::vector<RecordedRequest> FakeCoordinator::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

// Filters the record by pattern alone, without the route table, so it also finds requests that
// were answered with 404.
std::vector<RecordedRequest> FakeCoordinator::RequestsTo(std::string_view method,
                                                         std::string_view pattern) const {
  std::vector<RecordedRequest> out;
  std::lock_guard lock(impl_->mu);
  for (const RecordedRequest& r : impl_->requests) {
    if (r.method == method && PathMatches(pattern, r.path)) out.push_back(r);
  }
  return out;
}

// `n` is the total since the start or the last ClearRequests, not a number of further requests:
// with 3 recorded, waiting for 4 waits for one more.
bool FakeCoordinator::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

// Returns true at once when nothing is hanging; a request counts only from the moment hang()
// starts.
bool FakeCoordinator::WaitForNoHanging(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->hanging == 0; });
}

void FakeCoordinator::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

bool FakeCoordinator::PathMatches(std::string_view pattern, std::string_view path) {
  while (true) {
    if (pattern == "/**") return true;
    if (pattern.empty() || path.empty()) return pattern.empty() && path.empty();
    // Text without a leading "/", such as the target "*" of an OPTIONS request, is compared
    // literally.
    if (pattern[0] != '/' || path[0] != '/') return pattern == path;
    pattern.remove_prefix(1);
    path.remove_prefix(1);
    size_t pe = pattern.find('/'), se = path.find('/');
    std::string_view pseg = pattern.substr(0, pe), seg = path.substr(0, se);
    if (pseg == "**" && pe == std::string_view::npos) return true;
    if (pseg != "*" && pseg != seg) return false;
    // The rest keeps its leading "/", which the next turn expects. The npos case is handled apart
    // because substr would throw on it.
    pattern = pe == std::string_view::npos ? std::string_view() : pattern.substr(pe);
    path = se == std::string_view::npos ? std::string_view() : path.substr(se);
  }
}

}  // namespace brelmoth::testing
