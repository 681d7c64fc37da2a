/*
 * Serves HTTPS/1.1 on loopback with OpenSSL over non-blocking sockets. The accept loop wraps each
 * new socket in a TlsConn and spawns a task that runs serve: readRequest parses one request, the
 * handler answers through a ResponseWriter, and the loop goes on while the connection can be kept.
 * Bytes read past a request move into the writer's leftover and back, so a pipelined request or an
 * upgraded stream loses none. Stopping needs both a flag, which ends the loops, and a shutdown of
 * the sockets, which wakes blocked calls.
 */
#include "internal/testing/kube/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <thread>

#include "internal/api/errors.h"
#include "internal/rt/task_group.h"
#include "internal/util/strings.h"

namespace brelmoth::testing::kube {
namespace {

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX and, when asked, "+" as a space: "a%20b+c" gives "a b c" with the flag and "a b+c"
// without. An incomplete or non-hex escape such as "%4" or "%zz" is copied unchanged.
std::string percentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else if (plus_is_space && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Leaves out the blank line that ends the head, because callers still have to append it, and
// mostly a framing header before it.
std::string head(int status, const Headers& headers) {
  std::string_view text = api::StatusText(status);
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " +
                    std::string(text.empty() ? "Status" : text) + "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  return out;
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "fake kubernetes server: %s failed\n", what);
  std::abort();
}

// Reads one request from `conn`, `buf` holding bytes read before. False when the connection
// ended or the request is malformed.
bool readRequest(TlsConn& conn, std::string& buf, HttpRequest& req) {
  char chunk[16384];
  size_t end;
  // The head may arrive in pieces; more than 1 MiB without a blank line ends the connection.
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > (1 << 20)) return false;
    size_t n = conn.Read(chunk, sizeof chunk);
    if (n == 0) return false;
    buf.append(chunk, n);
  }
  std::string_view head_text(buf.data(), end);
  size_t line_end = head_text.find("\r\n");
  std::string_view line = head_text.substr(0, line_end);
  // Splits at the first and last space: "GET /a%20b?x=1 HTTP/1.1" gives method GET, path "/a b"
  // and query "x=1". The query stays encoded, as decoding it here would turn an escaped & or =
  // into a separator.
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 <= sp1) return false;
  req.method = std::string(line.substr(0, sp1));
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t q = target.find('?');
  req.path = percentDecode(target.substr(0, q), false);
  req.query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  req.headers.clear();
  // pos rests on the CRLF before each header line, so the line starts 2 further on. Without
  // headers line_end is npos and the loop does not run.
  for (size_t pos = line_end; pos != std::string_view::npos && pos < head_text.size();) {
    size_t next = head_text.find("\r\n", pos + 2);
    std::string_view h = head_text.substr(
        pos + 2, next == std::string_view::npos ? std::string_view::npos : next - pos - 2);
    size_t colon = h.find(':');
    if (colon != std::string_view::npos) {
      req.headers.emplace_back(std::string(h.substr(0, colon)),
                               std::string(util::TrimSpace(h.substr(colon + 1))));
    }
    pos = next;
  }
  // head_text and the views cut from it point into buf and are invalid after this erase, so all
  // that is needed has been copied into req by now.
  buf.erase(0, end + 4);
  req.body.clear();
  auto fill = [&](size_t want) {
    while (buf.size() < want) {
      size_t n = conn.Read(chunk, sizeof chunk);
      if (n == 0) return false;
      buf.append(chunk, n);
    }
    return true;
  };
  if (equalFold(req.Header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      size_t le;
      while ((le = buf.find("\r\n")) == std::string::npos) {
        if (!fill(buf.size() + 1)) return false;
      }
      size_t size = std::strtoul(buf.substr(0, le).c_str(), nullptr, 16);
      // A chunk takes its size line, CRLF, data and CRLF. For "5\r\nhello\r\n" le is 1, so 1 + 2 +
      // 5 + 2 = 10 bytes are awaited and then removed.
      if (!fill(le + 2 + size + 2)) return false;
      req.body.append(buf, le + 2, size);
      buf.erase(0, le + 2 + size + 2);
      if (size == 0) break;
    }
  } else if (std::string length = req.Header("Content-Length"); !length.empty()) {
    size_t size = std::strtoul(length.c_str(), nullptr, 10);
    // A declared length above 64 MiB is refused before any more is read.
    if (size > (64u << 20) || !fill(size)) return false;
    req.body = buf.substr(0, size);
    buf.erase(0, size);
  }
  return true;
}

}  // namespace

std::string HeaderValue(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equalFold(key, name)) return value;
  }
  return "";
}

std::vector<std::string> HeaderValues(const Headers& headers, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [key, value] : headers) {
    if (!equalFold(key, name)) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view part = util::TrimSpace(rest.substr(0, comma));
      if (!part.empty()) out.emplace_back(part);
      rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
    }
  }
  return out;
}

// Names are decoded before comparing. A parameter without "=" yields an empty value, so HasParam
// can tell it from an absent one where Param cannot.
std::vector<std::string> HttpRequest::Params(std::string_view name) const {
  std::vector<std::string> out;
  std::string_view rest = query;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    size_t eq = pair.find('=');
    if (percentDecode(pair.substr(0, eq), true) == name) {
      out.push_back(eq == std::string_view::npos ? "" : percentDecode(pair.substr(eq + 1), true));
    }
    rest = amp == std::string_view::npos ? "" : rest.substr(amp + 1);
  }
  return out;
}

std::string HttpRequest::Param(std::string_view name) const {
  auto values = Params(name);
  return values.empty() ? "" : values.front();
}

bool HttpRequest::HasParam(std::string_view name) const { return !Params(name).empty(); }

TlsConn::TlsConn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

// SSL_free does not close a descriptor given through SSL_set_fd, so that is done here, afterwards.
TlsConn::~TlsConn() {
  SSL_free(ssl_);
  close(fd_);
}

// Runs without mu_, so other threads can use the connection meanwhile. poll returns at least every
// 200 ms to look at shut_ again. True only means that the SSL call is worth repeating.
bool TlsConn::waitFor(short events) {
  while (!shut_.load()) {
    pollfd p{.fd = fd_, .events = events, .revents = 0};
    int r = poll(&p, 1, 200);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
  return false;
}

size_t TlsConn::Read(char* buf, size_t n) {
  for (;;) {
    if (shut_.load()) return 0;
    int err;
    {
      std::lock_guard lock(mu_);
      // SSL_get_error also looks at this thread's error queue, so an old entry could make a plain
      // WANT_READ look like a failure.
      ERR_clear_error();
      int r = SSL_read(ssl_, buf, static_cast<int>(n));
      if (r > 0) return static_cast<size_t>(r);
      err = SSL_get_error(ssl_, r);
    }
    // Either direction can be asked for: a read may first have to send handshake data.
    if (err == SSL_ERROR_WANT_READ) {
      if (!waitFor(POLLIN)) return 0;
    } else if (err == SSL_ERROR_WANT_WRITE) {
      if (!waitFor(POLLOUT)) return 0;
    } else {
      return 0;
    }
  }
}

bool TlsConn::Write(std::string_view data) {
  while (!data.empty()) {
    if (shut_.load()) return false;
    int err;
    {
      std::lock_guard lock(mu_);
      ERR_clear_error();
      int r =
          SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
      if (r > 0) {
        data.remove_prefix(static_cast<size_t>(r));
        continue;
      }
      err = SSL_get_error(ssl_, r);
    }
    if (err == SSL_ERROR_WANT_WRITE) {
      if (!waitFor(POLLOUT)) return false;
    } else if (err == SSL_ERROR_WANT_READ) {
      if (!waitFor(POLLIN)) return false;
    } else {
      return false;
    }
  }
  return true;
}

void TlsConn::CloseWrite() {
  std::lock_guard lock(mu_);
  SSL_shutdown(ssl_);
  shutdown(fd_, SHUT_WR);
}

void TlsConn::Shutdown() {
  // Takes no lock, so it need not wait for a reader or writer. The flag goes first, so a thread
  // woken by the socket shutdown finds it set.
  shut_.store(true);
  shutdown(fd_, SHUT_RDWR);
}

bool TlsConn::PeerGone() {
  pollfd p{.fd = fd_, .events = POLLIN | POLLRDHUP, .revents = 0};
  if (poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void ResponseWriter::Respond(int status, const Headers& headers, std::string_view body) {
  answered_ = true;
  status_ = status;
  std::string out = head(status, headers);
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  // A failed plain answer sets chunk_error_ as well, because KeepsConnection reads it to end the
  // connection.
  if (!conn_.Write(out)) chunk_error_ = true;
}

bool ResponseWriter::StartChunked(int status, const Headers& headers) {
  answered_ = true;
  status_ = status;
  if (!conn_.Write(head(status, headers) + "Transfer-Encoding: chunked\r\n\r\n")) {
    chunk_error_ = true;
  }
  return !chunk_error_;
}

bool ResponseWriter::WriteChunk(std::string_view data) {
  if (chunk_error_) return false;
  // An empty chunk would be written as size 0, which ends the body.
  if (data.empty()) return true;
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string out = size;
  out += data;
  out += "\r\n";
  if (!conn_.Write(out)) chunk_error_ = true;
  return !chunk_error_;
}

void ResponseWriter::EndChunked() {
  if (!chunk_error_ && !conn_.Write("0\r\n\r\n")) chunk_error_ = true;
}

bool ResponseWriter::Upgrade(const Headers& headers) {
  answered_ = true;
  status_ = 101;
  upgraded_ = true;
  return conn_.Write(head(101, headers) + "\r\n");
}

struct HttpServer::Impl {
  SSL_CTX* ctx = nullptr;
  int listen_fd = -1;
  rt::TaskGroup acceptor;
  std::mutex mu;  // guards entries
  std::condition_variable stopped;
  struct Entry {
    std::shared_ptr<TlsConn> conn;
    bool done = false;  // its task ended; the entry may go
  };
  // A list, because each task holds a reference to its entry, which must survive other entries
  // being added or erased and the swap in the destructor.
  std::list<Entry> entries;
  rt::TaskGroup connections;  // one task per connection, each marking its entry done last
};

HttpServer::HttpServer(const std::string& cert_file, const std::string& key_file,
                       HttpHandler handler)
    : impl_(std::make_unique<Impl>()), handler_(std::move(handler)) {
  // OpenSSL writes with write(2): a client that hung up must not end the test process.
  signal(SIGPIPE, SIG_IGN);
  impl_->ctx = SSL_CTX_new(TLS_server_method());
  if (impl_->ctx == nullptr ||
      SSL_CTX_use_certificate_chain_file(impl_->ctx, cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(impl_->ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    die("TLS set-up");
  }
  // With partial writes SSL_write can report progress before all is sent, which Write then removes
  // from the front; the second mode lets a retry pass the data from another address.
  SSL_CTX_set_mode(impl_->ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  impl_->listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 in addr lets the system choose one, and getsockname reads the choice back into addr.
  if (impl_->listen_fd < 0 ||
      bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      listen(impl_->listen_fd, 64) != 0 ||
      getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    die("listen");
  }
  port_ = ntohs(addr.sin_port);
  impl_->acceptor.Spawn("kube-accept", [this] { acceptLoop(); });
}

// The order matters. Shutting the listener down makes accept4 fail, and once the acceptor has
// ended no entry can be added. Then every connection is shut down so that blocked handlers return.
// The entries move to a local list that outlives connections.Wait(), as tasks still set done
// through their references, and mu is released first because each task takes it.
HttpServer::~HttpServer() {
  stopping_.store(true);
  impl_->stopped.notify_all();
  shutdown(impl_->listen_fd, SHUT_RDWR);
  impl_->acceptor.Wait();
  close(impl_->listen_fd);
  std::list<Impl::Entry> entries;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& e : impl_->entries) e.conn->Shutdown();
    entries.swap(impl_->entries);
  }
  impl_->connections.Wait();
  SSL_CTX_free(impl_->ctx);
}

bool HttpServer::SleepFor(std::chrono::milliseconds d) {
  std::unique_lock lock(impl_->mu);
  return !impl_->stopped.wait_for(lock, d, [this] { return stopping_.load(); });
}

void HttpServer::acceptLoop() {
  while (!stopping_.load()) {
    int fd = accept4(impl_->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Read and Write call OpenSSL under a lock, so on a blocking socket a waiting reader would
    // keep writers out.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    SSL* ssl = SSL_new(impl_->ctx);
    SSL_set_fd(ssl, fd);
    // Only sets the role. The handshake runs in the connection's own task at its first read, so a
    // slow client does not hold up accept4.
    SSL_set_accept_state(ssl);
    auto conn = std::make_shared<TlsConn>(fd, ssl);
    std::lock_guard lock(impl_->mu);
    // Finished entries are swept when a new connection comes in; a descriptor closes once the last
    // shared_ptr to its TlsConn is gone.
    for (auto it = impl_->entries.begin(); it != impl_->entries.end();) {
      if (it->done) {
        it = impl_->entries.erase(it);
      } else {
        ++it;
      }
    }
    if (stopping_.load()) conn->Shutdown();
    auto& entry = impl_->entries.emplace_back();
    entry.conn = conn;
    impl_->connections.Spawn("kube-conn", [this, conn, &entry] {
      serve(conn);
      conn->Shutdown();
      // Marking the entry comes last: once the lock is released the accept loop may erase it, and
      // the reference is dead.
      std::lock_guard lock(impl_->mu);
      entry.done = true;
    });
  }
}

void HttpServer::serve(std::shared_ptr<TlsConn> conn) {
  std::string buf;
  for (;;) {
    HttpRequest req;
    if (!readRequest(*conn, buf, req)) return;
    ResponseWriter w(*conn);
    w.leftover_ = std::move(buf);
    buf.clear();
    handler_(req, w);
    // A handler that returns without answering leaves the client a 500, unless it dropped the
    // connection on purpose.
    if (!w.Answered() && !w.dropped_) w.Respond(500, {}, "no answer");
    if (!w.KeepsConnection() || stopping_.load()) return;
    buf = std::move(w.leftover_);
  }
}

}  // namespace brelmoth::testing::kube
