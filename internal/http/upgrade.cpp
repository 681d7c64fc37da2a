// Upgrade: an HTTP/1.1 request on a connection of its own, which the caller takes over after a
// 101 reply. libcurl cannot hand a connection over, so this path opens the socket itself (unix
// or TCP, TLS through OpenSSL with the transport's TlsMaterial; see conn.h).
#include <openssl/err.h>
#include <sys/socket.h>

#include <cstring>

#include "internal/http/conn.h"
#include "internal/http/head.h"
#include "internal/http/tls.h"
#include "internal/http/transport.h"

namespace brelmoth::http {
namespace {

constexpr size_t kMaxErrorBody = 64 * 1024;

// Reads the final reply head (skipping interim ones such as "100 Continue"); what follows it
// stays in `c.pending`.
rt::Result<ReplyHead> readHead(ConnState& c) {
  while (true) {
    auto end = FindReplyHead(c.pending);
    if (!end) return rt::Fail(end.error());
    if (*end == 0) {
      auto got = c.ReadMore();
      if (!got) return rt::Fail(got.error());
      if (*got > 0) continue;
      if (c.pending.empty()) return rt::Fail(rt::Error("no reply from server"));
      return rt::Fail(rt::Error("the connection ended inside the reply head"));
    }
    auto head = ParseReplyHead(std::string_view(c.pending).substr(0, *end));
    c.pending.erase(0, *end);
    if (!head) return rt::Fail(head.error());
    if (head->status >= 200 || head->status == 101) return head;
  }
}

// At most `limit` bytes of the body of a reply that was not an upgrade. A connection that ends
// early gives what came; a body that cannot be framed, or whose chunks are malformed, fails.
rt::Result<std::string> readErrorBody(ConnState& c, std::string_view method, const ReplyHead& head,
                                      size_t limit) {
  auto framing = FrameReply(method, head);
  if (!framing) return rt::Fail(framing.error());
  std::string raw = std::move(c.pending);
  std::string body;
  ChunkedDecoder chunks;
  while (true) {
    switch (framing->kind) {
      case BodyFraming::kNone:
        return body;
      case BodyFraming::kLength:
        body.append(raw, 0, static_cast<size_t>(framing->length) - body.size());
        if (body.size() >= limit || body.size() == static_cast<size_t>(framing->length)) {
          body.resize(std::min(body.size(), limit));
          return body;
        }
        break;
      case BodyFraming::kChunked: {
        auto used = chunks.Feed(raw, body);
        if (!used) return rt::Fail(used.error());
        if (chunks.Done() || body.size() >= limit) {
          body.resize(std::min(body.size(), limit));
          return body;
        }
        break;
      }
      case BodyFraming::kToClose:
        body.append(raw, 0, limit - std::min(limit, body.size()));
        if (body.size() >= limit) return body;
        break;
    }
    raw.clear();
    char buf[4096];
    auto got = c.ReadSome(buf, sizeof buf);
    if (!got || *got == 0) return body;
    raw.assign(buf, *got);
  }
}

// The request's body, whole: an upgrade request's is small.
rt::Result<std::string> readBody(const HttpRequest& request) {
  std::string body;
  if (!request.body) return body;
  body.resize(static_cast<size_t>(request.body->length));
  size_t filled = 0;
  while (filled < body.size()) {
    auto got = request.body->read_at(body.data() + filled, body.size() - filled,
                                     static_cast<int64_t>(filled));
    if (!got) return rt::Fail(got.error());
    if (*got == 0) return rt::Fail(rt::Error("request body shorter than its length"));
    filled += *got;
  }
  return body;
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
  auto body = readBody(request);
  if (!body) return rt::Fail(body.error());
  // As for libcurl's requests: these methods announce an empty body rather than none.
  const std::string& method = request.method;
  bool announce = request.body || method == "POST" || method == "PUT" || method == "PATCH";
  auto head = WriteRequestHead(method, target->path, target->authority, request.headers,
                               announce ? static_cast<int64_t>(body->size()) : -1);
  if (!head) return rt::Fail(head.error());
  auto c = std::make_unique<ConnState>();
  if (rt::Error err = c->Open()) return rt::Fail(err);
  c->Bind(scope);

  const std::string& socket_path = options().unix_socket_path;
  rt::Error err =
      socket_path.empty() ? ConnectTcp(*c, *target, resolver()) : ConnectUnix(*c, socket_path);
  if (!err && target->tls) {
    auto ctx = NewTlsContext(tls());
    err = ctx ? StartTls(*c, *target, std::move(*ctx)) : ctx.error();
  }
  if (!err) err = c->WriteAll(*head + *body);
  auto reply = err ? rt::Result<ReplyHead>(rt::Fail(err)) : readHead(*c);
  if (!reply) return rt::Fail(scope.Done() ? scope.Err() : reply.error());
  UpgradeResult result{.status = reply->status};
  if (result.status == 101) {
    result.conn.reset(new UpgradedConn(std::move(c)));
  } else {
    auto text = readErrorBody(*c, method, *reply, kMaxErrorBody);
    if (!text) return rt::Fail(scope.Done() ? scope.Err() : text.error());
    result.body = std::move(*text);
  }
  result.headers = std::move(reply->headers);
  return result;
}

}  // namespace brelmoth::http
