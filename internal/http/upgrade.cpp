// Upgrade: an HTTP/1.1 request on a connection of its own, which the caller takes over after a
// 101 reply. libcurl cannot hand a connection over, so this path opens the socket itself (unix
// or TCP, TLS through OpenSSL with the transport's TlsMaterial; see conn.h).
#include <sys/socket.h>

#include <charconv>
#include <cstring>

#include "internal/http/conn.h"
#include "internal/http/tls.h"
#include "internal/http/transport.h"
#include "internal/util/strings.h"

namespace brelmoth::http {
namespace {

constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr size_t kMaxErrorBody = 64 * 1024;

// Reads until the blank line after the headers; what follows stays in `c.pending`.
rt::Error readHead(ConnState& c, UpgradeResult& out) {
  std::string head;
  size_t end;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    if (head.size() > kMaxHeaderBytes) return rt::Error("reply headers too large");
    char buf[4096];
    auto got = c.ReadSome(buf, sizeof buf);
    if (!got) return got.error();
    if (*got == 0) return rt::Error("no reply from server");
    head.append(buf, *got);
  }
  c.pending = head.substr(end + 4);
  head.resize(end);
  int minor = 0;
  return ParseReplyHead(head, &out.status, &minor, &out.headers);
}

// Reads up to `limit` bytes of the raw rest of the connection after the headers.
std::string readRest(ConnState& c, size_t limit) {
  std::string body = std::move(c.pending);
  char buf[4096];
  while (body.size() < limit) {
    auto got = c.ReadSome(buf, sizeof buf);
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
    if (rt::Error e = c.Stopped()) return rt::Fail(e);
    size_t count = std::min(n, c.pending.size());
    std::memcpy(buf, c.pending.data(), count);
    c.pending.erase(0, count);
    return count;
  }
  return c.ReadSome(buf, n);
}

rt::Error UpgradedConn::Write(std::string_view bytes) { return impl_->WriteAll(bytes); }

rt::Error UpgradedConn::CloseWrite() {
  ConnState& c = *impl_;
  if (rt::Error e = c.Stopped()) return e;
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
    if (rt::Error e = c.WaitFor(want)) return e;
  }
}

void UpgradedConn::Close() {
  if (!impl_->closed.exchange(true)) impl_->Signal();
}

rt::Result<UpgradeResult> HttpTransport::Upgrade(const rt::Scope& scope, HttpRequest request) {
  auto target = ParseTarget(request.url);
  if (!target) return rt::Fail(target.error());
  if (rt::Error err = CheckRequestHeaders(request.headers)) return rt::Fail(err);
  auto c = std::make_unique<ConnState>();
  if (rt::Error err = c->Open()) return rt::Fail(err);
  c->Bind(scope);

  const std::string& socket_path = options().unix_socket_path;
  rt::Error err = socket_path.empty() ? ConnectTcp(*c, *target) : ConnectUnix(*c, socket_path);
  if (!err && target->tls) {
    auto ctx = NewTlsContext(tls(), /*http1=*/false);
    err = ctx ? StartTls(*c, *target, std::move(*ctx)) : ctx.error();
  }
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
    err = c->WriteAll(head + "\r\n" + body);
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
