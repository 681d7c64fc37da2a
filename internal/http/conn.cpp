/*
 * Takes a client connection from URL to byte stream. ParseTarget splits the URL, ConnectTcp or
 * ConnectUnix gives a ConnState its socket, StartTls can add TLS, and ReadSome and WriteAll then
 * move data through Step. The sockets are non-blocking: what cannot go on at once waits in WaitOn,
 * which also ends when the scope does or the connection is closed. Open has to succeed before
 * anything binds, signals or waits, because the waiter is used without a test. Host names are
 * looked up on the Resolver's threads, which report back through an eventfd.
 */
#include "internal/http/conn.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include "internal/http/head.h"
#include "internal/http/tls.h"

namespace brelmoth::http {
namespace {

// As libcurl's connections: probes after 30 s of silence, then every 30 s.
constexpr int kKeepAliveSeconds = 30;

}  // namespace

namespace {

using CurlUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// A part of a parsed URL; empty when it is absent.
std::string urlPart(CURLU* u, CURLUPart part, unsigned flags) {
  // libcurl allocates the text, so it is copied and released with curl_free. A missing part comes
  // back as an error code, which is why failure and absence look the same to the caller.
  char* text = nullptr;
  if (curl_url_get(u, part, &text, flags) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

rt::Result<Target> ParseTarget(std::string_view url) {
  CurlUrl u(curl_url(), curl_url_cleanup);
  if (!u) return rt::Fail(rt::Error("out of memory"));
  // A space is allowed so that it can be percent-encoded below, where libcurl's requests refuse
  // it; everything else is read as libcurl reads a request's URL.
  if (curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), CURLU_ALLOW_SPACE) !=
      CURLUE_OK) {
    return rt::Fail(rt::Error("malformed URL"));
  }
  Target t;
  std::string scheme = urlPart(u.get(), CURLUPART_SCHEME, 0);
  if (scheme != "http" && scheme != "https") {
    return rt::Fail(rt::Error("unsupported protocol scheme"));
  }
  t.tls = scheme == "https";
  if (!urlPart(u.get(), CURLUPART_USER, 0).empty() ||
      !urlPart(u.get(), CURLUPART_PASSWORD, 0).empty()) {
    return rt::Fail(rt::Error("user information in a URL"));
  }
  std::string host = urlPart(u.get(), CURLUPART_HOST, 0);
  if (host.empty()) return rt::Fail(rt::Error("no host in URL"));
  t.port = urlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  t.authority = host;
  if (t.port != (t.tls ? "443" : "80")) t.authority += ":" + t.port;
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  t.host = std::move(host);
  std::string target = urlPart(u.get(), CURLUPART_PATH, CURLU_URLENCODE);
  std::string query = urlPart(u.get(), CURLUPART_QUERY, 0);
  if (!query.empty()) target += "?" + query;
  t.path = EncodeRequestTarget(target);
  return t;
}

// Runs before the members are destroyed, so the socket and the context outlive the SSL that uses
// them.
ConnState::~ConnState() {
  if (ssl != nullptr) SSL_free(ssl);
}

rt::Error ConnState::Open() {
  rt::Result<rt::FdWaiter> opened = rt::FdWaiter::Open();
  if (!opened) return opened.error();
  waiter.emplace(std::move(*opened));
  return {};
}

// The scope is held here for Stopped and passed to the waiter for its waits; the two have to
// change together.
void ConnState::Bind(const rt::Scope& s) {
  scope = s;
  waiter->Bind(s);
}

void ConnState::Unbind() {
  scope = rt::Scope();
  waiter->Bind(scope);
}

void ConnState::Signal() { waiter->Wake(); }

// The scope is asked first, so its error wins when the connection was closed as well.
rt::Error ConnState::Stopped() const {
  if (scope.Done()) return scope.Err();
  if (closed) return rt::Error("use of a closed connection");
  return {};
}

rt::Error ConnState::WaitFor(short events) { return WaitOn(fd.Get(), events); }

rt::Error ConnState::WaitOn(int other, short events) {
  while (true) {
    if (rt::Error e = Stopped()) return e;
    pollfd p = {other, events, 0};
    if (rt::Error e = waiter->Wait({&p, 1})) {
      // The wait may have failed because of a stop, and then the caller should get that cause
      // rather than the waiter's error.
      rt::Error stopped = Stopped();
      return stopped ? stopped : e;
    }
    // Any event counts, POLLERR and POLLHUP included, as the next call on the descriptor reports
    // the actual error. Without an event the loop goes back to check for a stop.
    if (p.revents != 0) return {};
  }
}

rt::Result<ssize_t> ConnState::Step(bool reading, char* buf, size_t n, short* want) {
  if (ssl == nullptr) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE could end the
    // process.
    ssize_t got = reading ? ::recv(fd.Get(), buf, n, 0) : ::send(fd.Get(), buf, n, MSG_NOSIGNAL);
    if (got >= 0) return got;
    // Leaves `*want` alone, so callers must preset it to a sensible event.
    if (errno == EINTR) return -1;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      *want = reading ? POLLIN : POLLOUT;
      return -1;
    }
    return rt::Fail(rt::OsError(errno));
  }
  // Held for one non-blocking call and the reading of its result, never during a wait, so an idle
  // reader does not hold up the writer.
  std::lock_guard lock(ssl_mu);
  size_t done = 0;
  int ok = reading ? SSL_read_ex(ssl, buf, n, &done) : SSL_write_ex(ssl, buf, n, &done);
  if (ok == 1) return static_cast<ssize_t>(done);
  // SSL_get_error also looks at the thread's error queue, so it must come before the clearing, and
  // the clearing keeps old entries from spoiling a later call. A TLS read can ask for POLLOUT and
  // a write for POLLIN.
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

// n must not be 0, since a result of 0 means the end of the stream.
rt::Result<size_t> ConnState::ReadSome(char* buf, size_t n) {
  while (true) {
    if (rt::Error e = Stopped()) return rt::Fail(e);
    short want = POLLIN;
    // Reads before it waits: TLS may already hold decrypted bytes, and poll on the socket would
    // not report those.
    auto got = Step(true, buf, n, &want);
    if (!got) return rt::Fail(got.error());
    if (*got >= 0) return static_cast<size_t>(*got);
    if (rt::Error e = WaitFor(want)) return rt::Fail(e);
  }
}

rt::Result<size_t> ConnState::ReadMore() {
  char buf[16 * 1024];
  auto got = ReadSome(buf, sizeof buf);
  if (got) pending.append(buf, *got);
  return got;
}

rt::Error ConnState::WriteAll(std::string_view bytes) {
  while (!bytes.empty()) {
    if (rt::Error e = Stopped()) return e;
    short want = POLLOUT;
    // The cast is harmless because Step only reads from buf when writing. After a -1 the same
    // bytes are offered again, as OpenSSL requires of a repeated write.
    auto put = Step(false, const_cast<char*>(bytes.data()), bytes.size(), &want);
    if (!put) return put.error();
    if (*put > 0) {
      bytes.remove_prefix(static_cast<size_t>(*put));
    } else if (rt::Error e = WaitFor(want)) {
      return e;
    }
  }
  return {};
}

rt::Error ConnectUnix(ConnState& c, const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An equal size is refused too, which leaves room for the closing zero: with Linux's 108 bytes
  // the longest path has 107.
  if (path.size() >= sizeof addr.sun_path) return rt::Error("unix socket path too long");
  std::memcpy(addr.sun_path, path.data(), path.size());
  c.fd.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!c.fd.Valid()) return rt::OsError(errno);
  if (::connect(c.fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return {};
  if (errno != EINPROGRESS && errno != EAGAIN) return rt::OsError(errno);
  if (rt::Error e = c.WaitFor(POLLOUT)) return e;
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(c.fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len);
  return err == 0 ? rt::Error() : rt::OsError(err);
}

// Shared by the waiting caller and the lookup thread, so it lives until both let go. If the caller
// gave up, the destructor frees the list. The names and the eventfd are set before the thread
// starts and need no lock.
struct Resolver::Lookup {
  std::string host;
  std::string port;
  std::mutex mu;
  addrinfo* list = nullptr;  // guarded by mu
  int rc = EAI_SYSTEM;       // guarded by mu
  bool ended = false;        // guarded by mu
  rt::UniqueFd done;         // an eventfd, readable once the lookup ended

  ~Lookup() {
    if (list != nullptr) ::freeaddrinfo(list);
  }

  void Run() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int code = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    {
      std::lock_guard lock(mu);
      rc = code;
      list = code == 0 ? found : nullptr;
      ended = true;
    }
    // Written only after the result is stored, so a caller woken by it finds rc and list complete.
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(done.Get(), &one, sizeof one);
  }
};

namespace {

rt::Error resolveFailed(int rc) {
  return rt::Errorf("could not resolve host: {}", gai_strerror(rc));
}

}  // namespace

rt::Result<addrinfo*> Resolver::Resolve(ConnState& c, const Target& t) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With these flags getaddrinfo only parses, so a host name fails here at once and goes on to the
  // thread.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  // An address needs no lookup and no thread.
  if (::getaddrinfo(t.host.c_str(), t.port.c_str(), &hints, &list) == 0) return list;
  auto lookup = std::make_shared<Lookup>();
  lookup->host = t.host;
  lookup->port = t.port;
  lookup->done.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!lookup->done.Valid()) return rt::Fail(rt::OsError(errno));
  try {
    lookups_.Spawn("http-lookup", [lookup] { lookup->Run(); });
  } catch (const std::system_error&) {
    return rt::Fail(resolveFailed(EAI_SYSTEM));
  }
  if (rt::Error err = c.WaitOn(lookup->done.Get(), POLLIN)) return rt::Fail(err);
  std::lock_guard lock(lookup->mu);
  if (lookup->rc != 0) return rt::Fail(resolveFailed(lookup->rc));
  // Takes the list out of the lookup, whose destructor would otherwise free what the caller now
  // owns.
  return std::exchange(lookup->list, nullptr);
}

rt::Error ConnectTcp(ConnState& c, const Target& t, Resolver& resolver) {
  auto resolved = resolver.Resolve(c, t);
  if (!resolved) return resolved.error();
  addrinfo* list = *resolved;
  rt::Error last = rt::Error("no address");
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    c.fd.Reset(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!c.fd.Valid()) {
      last = rt::OsError(errno);
      continue;
    }
    int err = 0;
    if (::connect(c.fd.Get(), a->ai_addr, a->ai_addrlen) != 0) {
      // A connect in progress is waited for. If that wait fails, the whole attempt ends instead of
      // moving on to the next address, since a stop applies to those too.
      if (errno != EINPROGRESS) {
        err = errno;
      } else if (rt::Error e = c.WaitFor(POLLOUT)) {
        ::freeaddrinfo(list);
        return e;
      } else {
        // Writable only means that the attempt is over; SO_ERROR tells how it ended, with 0 for
        // success.
        socklen_t len = sizeof err;
        ::getsockopt(c.fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
    if (err == 0) {
      int one = 1;
      int idle = kKeepAliveSeconds;
      ::setsockopt(c.fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(c.fd.Get(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
      ::setsockopt(c.fd.Get(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
      ::setsockopt(c.fd.Get(), IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
      ::freeaddrinfo(list);
      return {};
    }
    last = rt::OsError(err);
  }
  ::freeaddrinfo(list);
  // Drops the socket of the last failed attempt, so that c is left without one.
  c.fd.Reset();
  return rt::Wrap(last, "couldn't connect to server");
}

rt::Result<std::shared_ptr<SSL_CTX>> NewTlsContext(const TlsMaterial& tls) {
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (raw == nullptr) return rt::Fail(rt::Error("cannot set up TLS"));
  // Takes ownership right away, so the early return below frees the context.
  std::shared_ptr<SSL_CTX> ctx(raw, SSL_CTX_free);
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  if (tls.UsesSystemRoots()) SSL_CTX_set_default_verify_paths(raw);
  if (!tls.Apply(raw)) return rt::Fail(rt::Error("cannot use the client certificate"));
  return ctx;
}

// Takes no ssl_mu, so the handshake has to end before a reader and a writer share the connection.
rt::Error StartTls(ConnState& c, const Target& t, std::shared_ptr<SSL_CTX> ctx) {
  c.ctx = std::move(ctx);
  c.ssl = SSL_new(c.ctx.get());
  if (c.ssl == nullptr) return rt::Error("cannot set up TLS");
  SSL_set_fd(c.ssl, c.fd.Get());
  in6_addr ip6;
  in_addr ip4;
  bool is_ip = inet_pton(AF_INET, t.host.c_str(), &ip4) == 1 ||
               inet_pton(AF_INET6, t.host.c_str(), &ip6) == 1;
  X509_VERIFY_PARAM* param = SSL_get0_param(c.ssl);
  // The server name extension carries DNS names only, so for an address none is sent and the
  // certificate is checked against its IP entries instead.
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
      if (rt::Error e = c.WaitFor(code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) return e;
      continue;
    }
    // Tells a refused certificate from other handshake failures. If no certificate was checked the
    // result stays X509_V_OK, and the general message below applies.
    if (verify != X509_V_OK) {
      return rt::Errorf("the server's certificate is not trusted: {}",
                        X509_verify_cert_error_string(verify));
    }
    return rt::Error("TLS handshake failed");
  }
}

}  // namespace brelmoth::http
