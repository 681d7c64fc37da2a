// Upgrade: an HTTP/1.1 request on a connection of its own, which the caller takes over after a
// 101 reply. libcurl cannot hand a connection over, so this path opens the socket itself (unix
// or TCP, TLS through OpenSSL with the transport's TlsMaterial). Every wait is a poll on the
// socket and on an eventfd that Close and the end of the scope signal: no periodic wake-ups.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <mutex>

#include "internal/http/tls.h"
#include "internal/http/transport.h"
#include "internal/rt/fd.h"
#include "internal/rt/quote.h"
#include "internal/util/strings.h"

namespace brelmoth::http {
namespace {

constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr size_t kMaxErrorBody = 64 * 1024;

struct Target {
  bool tls = false;
  std::string host;       // without brackets
  std::string port;       // decimal
  std::string authority;  // for the Host header, as the URL wrote it
  std::string path;       // path and query, at least "/"
};

rt::Result<Target> parseTarget(std::string_view url) {
  Target t;
  if (url.starts_with("https://")) {
    t.tls = true;
    url.remove_prefix(8);
  } else if (url.starts_with("http://")) {
    url.remove_prefix(7);
  } else {
    return rt::Fail(rt::Error("unsupported protocol scheme"));
  }
  size_t slash = url.find('/');
  t.authority = std::string(url.substr(0, slash));
  t.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  std::string_view hostport = t.authority;
  if (hostport.find('@') != std::string_view::npos) {
    return rt::Fail(rt::Error("user information in an upgrade URL"));
  }
  size_t colon = hostport.rfind(':');
  size_t bracket = hostport.rfind(']');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    t.port = std::string(hostport.substr(colon + 1));
    hostport = hostport.substr(0, colon);
  } else {
    t.port = t.tls ? "443" : "80";
  }
  if (hostport.starts_with('[') && hostport.ends_with(']')) {
    hostport = hostport.substr(1, hostport.size() - 2);
  }
  t.host = std::string(hostport);
  if (t.host.empty()) return rt::Fail(rt::Error("no host in URL"));
  return t;
}

}  // namespace

struct ConnState {
  rt::UniqueFd fd;
  rt::UniqueFd wake;  // an eventfd: readable once Close was called or the scope ended
  SSL* ssl = nullptr;
  std::shared_ptr<SSL_CTX> ctx;
  std::mutex ssl_mu;    // serialises calls on `ssl` (a reader and a writer may run at once)
  std::string pending;  // bytes read past the reply's headers; the reader's
  std::atomic<bool> closed = false;
  rt::Scope scope;
  rt::Scope::Callback on_scope_end;

  ~ConnState() {
    on_scope_end.Reset();
    if (ssl != nullptr) SSL_free(ssl);
  }

  void signal() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake.Get(), &one, sizeof one);
  }

  rt::Error stopped() const {
    if (scope.Done()) return scope.Err();
    if (closed) return rt::Error("use of a closed connection");
    return {};
  }

  // Waits until the socket is ready for `events`, Close was called or the scope ended.
  rt::Error waitFor(short events) {
    while (true) {
      if (rt::Error e = stopped()) return e;
      pollfd fds[2] = {{fd.Get(), events, 0}, {wake.Get(), POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return rt::OsError(errno);
      if (fds[1].revents != 0) {
        if (rt::Error e = stopped()) return e;
      }
      if (fds[0].revents != 0) return {};
    }
  }

  // One read or write step, TLS or plain: >0 bytes, 0 end of stream, -1 retry after waiting
  // for `*want`, or an error.
  rt::Result<ssize_t> step(bool reading, char* buf, size_t n, short* want) {
    if (ssl == nullptr) {
      ssize_t got = reading ? ::recv(fd.Get(), buf, n, 0) : ::send(fd.Get(), buf, n, MSG_NOSIGNAL);
      if (got >= 0) return got;
      if (errno == EINTR) return -1;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        *want = reading ? POLLIN : POLLOUT;
        return -1;
      }
      return rt::Fail(rt::OsError(errno));
    }
    std::lock_guard lock(ssl_mu);
    size_t done = 0;
    int ok = reading ? SSL_read_ex(ssl, buf, n, &done) : SSL_write_ex(ssl, buf, n, &done);
    if (ok == 1) return static_cast<ssize_t>(done);
    int code = SSL_get_error(ssl, ok);
    ERR_clear_error();
    switch (code) {
      case SSL_ERROR_WANT_READ:
        *want = POLLIN;
        return -1;
      case SSL_ERROR_WANT_WRITE:
        *want = POLLOUT;
        return -1;
      case SSL_ERROR_ZERO_RETURN:
        return 0;
      case SSL_ERROR_SYSCALL:
        if (!reading) return rt::Fail(rt::Error("connection closed"));
        if (errno == 0) return 0;
        return rt::Fail(rt::OsError(errno));
      default:
        return rt::Fail(rt::Error("TLS failure"));
    }
  }

  rt::Result<size_t> readSome(char* buf, size_t n) {
    while (true) {
      if (rt::Error e = stopped()) return rt::Fail(e);
      short want = POLLIN;
      auto got = step(true, buf, n, &want);
      if (!got) return rt::Fail(got.error());
      if (*got >= 0) return static_cast<size_t>(*got);
      if (rt::Error e = waitFor(want)) return rt::Fail(e);
    }
  }

  rt::Error writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
      if (rt::Error e = stopped()) return e;
      short want = POLLOUT;
      auto put = step(false, const_cast<char*>(bytes.data()), bytes.size(), &want);
      if (!put) return put.error();
      if (*put > 0) {
        bytes.remove_prefix(static_cast<size_t>(*put));
      } else if (rt::Error e = waitFor(want)) {
        return e;
      }
    }
    return {};
  }
};

namespace {

rt::Error connectUnix(ConnState& c, const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return rt::Error("unix socket path too long");
  std::memcpy(addr.sun_path, path.data(), path.size());
  c.fd.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!c.fd.Valid()) return rt::OsError(errno);
  if (::connect(c.fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return {};
  if (errno != EINPROGRESS && errno != EAGAIN) return rt::OsError(errno);
  if (rt::Error e = c.waitFor(POLLOUT)) return e;
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(c.fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len);
  return err == 0 ? rt::Error() : rt::OsError(err);
}

rt::Error connectTcp(ConnState& c, const Target& t) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(t.host.c_str(), t.port.c_str(), &hints, &list); rc != 0) {
    return rt::Errorf("could not resolve host: {}", gai_strerror(rc));
  }
  rt::Error last = rt::Error("no address");
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    c.fd.Reset(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!c.fd.Valid()) {
      last = rt::OsError(errno);
      continue;
    }
    int err = 0;
    if (::connect(c.fd.Get(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        err = errno;
      } else if (rt::Error e = c.waitFor(POLLOUT)) {
        ::freeaddrinfo(list);
        return e;
      } else {
        socklen_t len = sizeof err;
        ::getsockopt(c.fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
    if (err == 0) {
      int one = 1;
      ::setsockopt(c.fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::freeaddrinfo(list);
      return {};
    }
    last = rt::OsError(err);
  }
  ::freeaddrinfo(list);
  c.fd.Reset();
  return rt::Wrap(last, "couldn't connect to server");
}

rt::Error startTls(ConnState& c, const Target& t, const TlsMaterial& tls) {
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (raw == nullptr) return rt::Error("cannot set up TLS");
  c.ctx.reset(raw, SSL_CTX_free);
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  if (tls.UsesSystemRoots()) SSL_CTX_set_default_verify_paths(raw);
  if (!tls.Apply(raw)) return rt::Error("cannot use the client certificate");
  c.ssl = SSL_new(raw);
  if (c.ssl == nullptr) return rt::Error("cannot set up TLS");
  SSL_set_fd(c.ssl, c.fd.Get());
  in6_addr ip6;
  in_addr ip4;
  bool is_ip = inet_pton(AF_INET, t.host.c_str(), &ip4) == 1 ||
               inet_pton(AF_INET6, t.host.c_str(), &ip6) == 1;
  X509_VERIFY_PARAM* param = SSL_get0_param(c.ssl);
  if (is_ip) {
    X509_VERIFY_PARAM_set1_ip_asc(param, t.host.c_str());
  } else {
    SSL_set_tlsext_host_name(c.ssl, t.host.c_str());
    X509_VERIFY_PARAM_set1_host(param, t.host.c_str(), 0);
  }
  while (true) {
    int ok = SSL_connect(c.ssl);
    if (ok == 1) return {};
    int code = SSL_get_error(c.ssl, ok);
    long verify = SSL_get_verify_result(c.ssl);
    ERR_clear_error();
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
      if (rt::Error e = c.waitFor(code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) return e;
      continue;
    }
    if (verify != X509_V_OK) {
      return rt::Errorf("the server's certificate is not trusted: {}",
                        X509_verify_cert_error_string(verify));
    }
    return rt::Error("TLS handshake failed");
  }
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Reads until the blank line after the headers; what follows stays in `c.pending`.
rt::Error readHead(ConnState& c, UpgradeResult& out) {
  std::string head;
  size_t end;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    if (head.size() > kMaxHeaderBytes) return rt::Error("reply headers too large");
    char buf[4096];
    auto got = c.readSome(buf, sizeof buf);
    if (!got) return got.error();
    if (*got == 0) return rt::Error("no reply from server");
    head.append(buf, *got);
  }
  c.pending = head.substr(end + 4);
  head.resize(end);
  std::string_view rest = head;
  size_t eol = rest.find("\r\n");
  std::string_view status_line = rest.substr(0, eol);
  rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
  // "HTTP/1.1 101 Switching Protocols"
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12) {
    return rt::Error("malformed reply status line");
  }
  std::string_view code = status_line.substr(9, 3);
  if (std::from_chars(code.data(), code.data() + 3, out.status).ec != std::errc()) {
    return rt::Error("malformed reply status line");
  }
  while (!rest.empty()) {
    eol = rest.find("\r\n");
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    out.headers.emplace_back(std::string(trimSpace(line.substr(0, colon))),
                             std::string(trimSpace(line.substr(colon + 1))));
  }
  return {};
}

// Reads up to `limit` bytes of the raw rest of the connection after the headers.
std::string readRest(ConnState& c, size_t limit) {
  std::string body = std::move(c.pending);
  char buf[4096];
  while (body.size() < limit) {
    auto got = c.readSome(buf, sizeof buf);
    if (!got || *got == 0) break;
    body.append(buf, *got);
  }
  return body;
}

// The body of a reply that was not an upgrade: by Content-Length, chunked, or to the close.
std::string readErrorBody(ConnState& c, const HeaderList& headers) {
  std::string_view length = FindHeader(headers, "Content-Length");
  size_t want = kMaxErrorBody;
  if (!length.empty()) {
    size_t n = 0;
    if (std::from_chars(length.data(), length.data() + length.size(), n).ec == std::errc()) {
      want = std::min(n, kMaxErrorBody);
    }
    std::string body = readRest(c, want);
    body.resize(std::min(body.size(), want));
    return body;
  }
  std::string raw = readRest(c, kMaxErrorBody);
  if (!util::EqualFold(FindHeader(headers, "Transfer-Encoding"), "chunked")) return raw;
  std::string body;
  std::string_view in = raw;
  while (true) {
    size_t eol = in.find("\r\n");
    if (eol == std::string_view::npos) break;
    size_t n = 0;
    std::from_chars(in.data(), in.data() + eol, n, 16);
    in.remove_prefix(eol + 2);
    if (n == 0 || n > in.size()) break;
    body.append(in.substr(0, n));
    in.remove_prefix(std::min(in.size(), n + 2));
  }
  return body;
}

std::string requestHead(const HttpRequest& request, const Target& t) {
  std::string head = request.method + " " + t.path + " HTTP/1.1\r\nHost: " + t.authority + "\r\n";
  for (const auto& [name, value] : request.headers) head += name + ": " + value + "\r\n";
  return head;
}

}  // namespace

UpgradedConn::UpgradedConn(std::unique_ptr<ConnState> impl) : impl_(std::move(impl)) {}
UpgradedConn::~UpgradedConn() = default;

rt::Result<size_t> UpgradedConn::Read(char* buf, size_t n) {
  ConnState& c = *impl_;
  if (!c.pending.empty()) {
    if (rt::Error e = c.stopped()) return rt::Fail(e);
    size_t count = std::min(n, c.pending.size());
    std::memcpy(buf, c.pending.data(), count);
    c.pending.erase(0, count);
    return count;
  }
  return c.readSome(buf, n);
}

rt::Error UpgradedConn::Write(std::string_view bytes) { return impl_->writeAll(bytes); }

rt::Error UpgradedConn::CloseWrite() {
  ConnState& c = *impl_;
  if (rt::Error e = c.stopped()) return e;
  if (c.ssl == nullptr) {
    return ::shutdown(c.fd.Get(), SHUT_WR) == 0 ? rt::Error() : rt::OsError(errno);
  }
  // close_notify ends the peer's reading side; this side may still read.
  while (true) {
    short want = POLLOUT;
    {
      std::lock_guard lock(c.ssl_mu);
      int ok = SSL_shutdown(c.ssl);
      if (ok >= 0) return {};
      int code = SSL_get_error(c.ssl, ok);
      ERR_clear_error();
      if (code == SSL_ERROR_WANT_READ) {
        want = POLLIN;
      } else if (code != SSL_ERROR_WANT_WRITE) {
        return rt::Error("TLS failure");
      }
    }
    if (rt::Error e = c.waitFor(want)) return e;
  }
}

void UpgradedConn::Close() {
  if (!impl_->closed.exchange(true)) impl_->signal();
}

rt::Result<UpgradeResult> HttpTransport::Upgrade(const rt::Scope& scope, HttpRequest request) {
  auto target = parseTarget(request.url);
  if (!target) return rt::Fail(target.error());
  for (const auto& [name, value] : request.headers) {
    auto bad = [](char ch) { return ch == '\r' || ch == '\n' || ch == '\0'; };
    if (name.empty() || std::any_of(name.begin(), name.end(), bad) ||
        name.find(':') != std::string::npos || std::any_of(value.begin(), value.end(), bad)) {
      return rt::Fail(rt::Errorf("invalid {} header", rt::Quote(name)));
    }
  }
  auto c = std::make_unique<ConnState>();
  c->scope = scope;
  c->wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!c->wake.Valid()) return rt::Fail(rt::OsError(errno));
  ConnState* raw = c.get();
  c->on_scope_end = scope.OnDone([raw] { raw->signal(); });

  const std::string& socket_path = options().unix_socket_path;
  rt::Error err = socket_path.empty() ? connectTcp(*c, *target) : connectUnix(*c, socket_path);
  if (!err && target->tls) err = startTls(*c, *target, tls());
  std::string head = requestHead(request, *target);
  std::string body;
  if (!err && request.body) {
    body.resize(static_cast<size_t>(request.body->length));
    size_t filled = 0;
    while (!err && filled < body.size()) {
      auto got = request.body->read_at(body.data() + filled, body.size() - filled,
                                       static_cast<int64_t>(filled));
      if (!got)
        err = got.error();
      else if (*got == 0)
        err = rt::Error("request body shorter than its length");
      else
        filled += *got;
    }
  }
  if (!err) {
    if (request.body || request.method == "POST" || request.method == "PUT") {
      head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    err = c->writeAll(head + "\r\n" + body);
  }
  UpgradeResult result;
  if (!err) err = readHead(*c, result);
  if (err) {
    if (scope.Done()) return rt::Fail(scope.Err());
    return rt::Fail(err);
  }
  if (result.status != 101) {
    result.body = readErrorBody(*c, result.headers);
    return result;
  }
  result.conn.reset(new UpgradedConn(std::move(c)));
  return result;
}

}  // namespace brelmoth::http
