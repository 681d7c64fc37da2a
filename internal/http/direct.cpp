/*
 * Sends an HTTP/1.1 request and reads its reply on the calling thread, keeping finished
 * connections for reuse. RoundTrip takes a matching idle connection or opens one, writes the
 * request, reads the head and hands the connection to a DirectBody, which delimits the body by
 * length, by chunks or by the end of the stream. Bytes read past a head or a chunk line wait in
 * the connection's pending buffer, so body reads must empty that before the socket. Close decides
 * whether the connection goes back to the idle list. That list and the TLS context are shared
 * between threads under mu_, while a connection in use belongs to one request alone.
 */
#include "internal/http/direct.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "internal/http/conn.h"
#include "internal/http/tls.h"
#include "internal/util/strings.h"

namespace brelmoth::http {
namespace {

using Clock = std::chrono::steady_clock;

// Enough for the calls of many concurrent jobs (updates, log pieces) to find one waiting.
constexpr size_t kMaxIdle = 16;
// As long as libcurl keeps an idle connection: servers close theirs after a while, and a
// connection idle that long is more likely gone than not.
constexpr Clock::duration kMaxIdleAge = std::chrono::seconds(90);
// Covers the TCP connect and the TLS handshake together, not each one separately.
constexpr rt::Duration kConnectTimeout = std::chrono::seconds(15);
// Tested only while the end of the head has not been found, so it stops a head that goes on
// without end rather than measuring a complete one.
constexpr size_t kMaxReplyHead = 100 * 1024;
constexpr size_t kMaxChunkLine = 16 * 1024;
// A body up to this size goes out in one write with the head; a larger one (a log piece) is
// written from where it is rather than copied.
constexpr size_t kInlineBody = 64 * 1024;

// The texts libcurl gives the same failures, so that both paths read alike in logs.
constexpr std::string_view kSendFailed = "failed sending data to the peer";
// Also the text for a stream that ends partway through a reply head; one that ends before the
// first byte gets kGotNothing instead.
constexpr std::string_view kReceiveFailed = "failure when receiving data from the peer";
constexpr std::string_view kGotNothing = "server returned nothing (no headers, no data)";
constexpr std::string_view kWeirdReply = "weird server reply";
constexpr std::string_view kPartialFile = "transferred a partial file";
constexpr std::string_view kTimedOut = "timeout was reached";

// A variable that is set but empty counts as unset. The constructor calls this once, so a later
// change of the environment has no effect on a client that already exists.
bool proxyInEnvironment() {
  // libcurl's names: http_proxy only in lower case, the others in either.
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

std::string connectionKey(const Target& t) {
  return (t.tls ? "https://" : "http://") + t.host + "\n" + t.port;
}

bool hasHeader(const HttpRequest& request, std::string_view name) {
  for (const auto& header : request.headers) {
    if (util::EqualFold(header.first, name)) return true;
  }
  return false;
}

// The request head as libcurl writes it: request line, Host, the caller's headers in order (an
// empty value as "Name:"), then Content-Length when there is a body.
std::string requestHead(const HttpRequest& request, const Target& t, const std::string* body) {
  // POST, PUT and PATCH announce a length even without a body, as "Content-Length: 0"; a GET
  // without a body sends no such line.
  bool announce = body != nullptr || request.method == "POST" || request.method == "PUT" ||
                  request.method == "PATCH";
  // An estimate for one allocation: 4 per header is its ": " and CRLF, and 64 leaves room for the
  // fixed parts. A small body is counted too because RoundTrip appends it to this same string.
  size_t size = request.method.size() + t.path.size() + t.authority.size() + 64;
  for (const auto& [name, value] : request.headers) size += name.size() + value.size() + 4;
  if (body != nullptr && body->size() <= kInlineBody) size += body->size();
  std::string out;
  out.reserve(size);
  out.append(request.method).append(" ").append(t.path).append(" HTTP/1.1\r\n");
  // A Host header from the caller replaces the derived one and goes out in the loop below, in the
  // caller's order.
  if (!hasHeader(request, "Host")) {
    out.append("Host: ");
    // The port is named only when it isn't the scheme's own: https on 8443 gives "Host:
    // name:8443", https on 443 just "Host: name". An IPv6 host needs its brackets so that its
    // colons are not read as the start of the port.
    bool default_port = t.port == (t.tls ? "443" : "80");
    bool ipv6 = t.host.find(':') != std::string::npos;
    if (ipv6) out.append("[");
    out.append(t.host);
    if (ipv6) out.append("]");
    if (!default_port) out.append(":").append(t.port);
    out.append("\r\n");
  }
  for (const auto& [name, value] : request.headers) {
    out.append(name).append(value.empty() ? ":" : ": ").append(value).append("\r\n");
  }
  if (announce) {
    out.append("Content-Length: ").append(std::to_string(body != nullptr ? body->size() : 0));
    out.append("\r\n");
  }
  out.append("\r\n");
  return out;
}

// The whole text has to be one number that fits int64_t; "12x", "5, 5", "-1" and an empty text
// give nullopt, which RoundTrip turns into a failed request.
std::optional<int64_t> parseLength(std::string_view text) {
  int64_t n = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 0) {
    return std::nullopt;
  }
  return n;
}

// Only the last coding matters, since it is the outermost one on the wire: "gzip, chunked" is
// true, "chunked, gzip" is false.
bool lastCodingIsChunked(std::string_view codings) {
  size_t comma = codings.rfind(',');
  std::string_view last = comma == std::string_view::npos ? codings : codings.substr(comma + 1);
  return util::EqualFold(TrimHeaderSpace(last), "chunked");
}

// Goes through every Connection header and each comma-separated item in it, ignoring case, so
// "keep-alive, Close" counts.
bool asksToClose(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (!util::EqualFold(name, "Connection")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      // Without a further comma this is npos, and substr(0, npos) then takes the whole remainder
      // as the last item.
      size_t comma = rest.find(',');
      if (util::EqualFold(TrimHeaderSpace(rest.substr(0, comma)), "close")) return true;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return false;
}

// How a reply's body is delimited (a HEAD reply, 1xx, 204 and 304 have none).
DirectBody::Framing framingOf(std::string_view method, int status, std::string_view coding,
                              const std::optional<int64_t>& length) {
  // Tested before the headers because such a reply may still carry a Content-Length, as a HEAD
  // reply does; waiting for that many bytes would block on a body that never comes.
  if (method == "HEAD" || status < 200 || status == 204 || status == 304) {
    return DirectBody::Framing::kNone;
  }
  // A transfer coding overrides the length. If chunked is not the outermost coding, nothing in the
  // stream marks the end, so the body runs until the server closes.
  if (!coding.empty()) {
    return lastCodingIsChunked(coding) ? DirectBody::Framing::kChunked
                                       : DirectBody::Framing::kToClose;
  }
  return length ? DirectBody::Framing::kLength : DirectBody::Framing::kToClose;
}

// An error of the exchange: the scope's when it ended, else `text` with the cause's message.
rt::Error exchangeError(const ConnState& c, std::string_view text, const rt::Error& cause) {
  // The scope comes first so that a caller who cancelled or ran out of time sees that, and not the
  // socket error it brought about.
  if (c.scope.Done()) return c.scope.Err();
  if (!cause) return rt::Error(std::string(text));
  return rt::Error::WithCause(fmt::format("{}: {}", text, cause.Message()), cause);
}

struct Head {
  int status = 0;
  int minor = 1;
  HeaderList headers;
  // RoundTrip sends a request again only while this is still 0, which is why 1xx replies count as
  // well.
  size_t received = 0;  // bytes of the reply read so far, head and 1xx replies included
};

// Reads replies until a final one (a 1xx is skipped); bytes past its head stay in c.pending.
rt::Error readHead(ConnState& c, Head& head) {
  std::string& buf = c.pending;
  size_t scanned = 0;
  while (true) {
    size_t end = buf.find("\r\n\r\n", scanned);
    if (end == std::string::npos) {
      if (buf.size() > kMaxReplyHead) return rt::Error("reply headers too large");
      // The four-byte terminator may be split between two reads, so the next search starts three
      // bytes back: with "\r\n\r" at the end of the buffer, the coming "\n" completes a match that
      // begins there.
      scanned = buf.size() >= 3 ? buf.size() - 3 : 0;
      // Just after the request nothing has come yet: wait first rather than try a read that
      // is bound to come back empty. (TLS may hold bytes already read, so it reads first.)
      if (head.received == 0 && c.ssl == nullptr) {
        if (rt::Error err = c.WaitFor(POLLIN)) return exchangeError(c, kReceiveFailed, err);
      }
      auto got = c.ReadMore();
      if (!got) return exchangeError(c, kReceiveFailed, got.error());
      if (*got == 0) {
        // A read of 0 is the end of the stream. There is no cause to add, so the empty error
        // leaves the plain text.
        return exchangeError(c, head.received == 0 ? kGotNothing : kReceiveFailed, {});
      }
      head.received += *got;
      continue;
    }
    // A view into buf, so the head has to be parsed before the erase below moves the bytes.
    std::string_view text(buf.data(), end);
    if (rt::Error err = ParseReplyHead(text, &head.status, &head.minor, &head.headers)) {
      return rt::Error(std::string(kWeirdReply));
    }
    buf.erase(0, end + 4);
    scanned = 0;
    // 101 is the one status under 200 that ends the loop: after it the connection no longer
    // carries HTTP replies, so waiting for another head would be wrong. RoundTrip never marks such
    // a connection reusable.
    if (head.status >= 200 || head.status == 101) return {};
  }
}

}  // namespace

DirectClient::DirectClient(const TransportOptions& options, std::shared_ptr<const TlsMaterial> tls)
    : unix_socket_(!options.unix_socket_path.empty()),
      proxy_in_environment_(proxyInEnvironment()),
      tls_(std::move(tls)) {}

DirectClient::~DirectClient() = default;

bool DirectClient::Takes(const HttpRequest& request) const {
  if (unix_socket_ || request.body_stream) return false;
  if (request.body && !request.body->bytes) return false;
  if (proxy_in_environment_ && !request.bypass_proxy) return false;
  return request.url.starts_with("http://") || request.url.starts_with("https://");
}

void DirectClient::CloseIdleConnections() {
  // Declared before the lock so that it is destroyed after the unlock: the connections close
  // without holding up other threads that need mu_.
  std::vector<Idle> closing;
  std::lock_guard lock(mu_);
  closing.swap(idle_);
}

// Each pass removes one candidate from the list and tests it outside the lock. One that fails the
// test is closed when conn goes out of scope, and the loop tries the next.
std::unique_ptr<ConnState> DirectClient::takeIdle(const std::string& key) {
  while (true) {
    std::unique_ptr<ConnState> conn;
    {
      std::lock_guard lock(mu_);
      // Searches from the newest end, where a connection is least likely to have been closed by
      // the server. If the newest match is already too old, the other matches are older still, so
      // the null conn ends the search.
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if (it->key != key) continue;
        bool fresh = Clock::now() - it->since < kMaxIdleAge;
        conn = std::move(it->conn);
        // base() of a reverse iterator points one past its element, so next(it).base() is the
        // element itself. The erase invalidates the iterators, hence the break that follows.
        idle_.erase(std::next(it).base());
        if (!fresh) conn.reset();
        break;
      }
    }
    if (conn == nullptr) return nullptr;
    // A connection the server closed, or wrote to unasked, reads as ready; TLS may also have
    // a session ticket waiting, which leaves it usable.
    pollfd p = {conn->fd.Get(), POLLIN, 0};
    // A timeout of 0 only asks and doesn't wait. Nothing to read is the healthy state of an idle
    // connection.
    if (::poll(&p, 1, 0) == 0) return conn;
    char byte;
    short want = 0;
    auto got = conn->Step(true, &byte, 1, &want);
    // A negative count means that the read found no application data yet, so what made the TLS
    // socket readable was the protocol's own. A byte received, an end of stream or an error rules
    // the connection out, and so does any readiness on a plain one.
    if (got && *got < 0 && conn->ssl != nullptr) return conn;
  }
}

rt::Result<std::unique_ptr<ConnState>> DirectClient::open(const rt::Scope& scope,
                                                          const Target& target) {
  auto conn = std::make_unique<ConnState>();
  if (rt::Error err = conn->Open()) return rt::Fail(err);
  // Bound only while connecting; Unbind below detaches it, and RoundTrip then binds the caller's
  // scope for the exchange, so the 15 seconds don't limit the reply.
  rt::Scope connecting = scope.WithTimeout(kConnectTimeout);
  conn->Bind(connecting);
  rt::Error err = ConnectTcp(*conn, target);
  if (!err && target.tls) {
    std::shared_ptr<SSL_CTX> ctx;
    {
      std::lock_guard lock(mu_);
      // Built under the lock so that concurrent first requests make just one context. A failure
      // isn't stored, so the next https request tries again.
      if (tls_context_ == nullptr) {
        auto made = NewTlsContext(*tls_, /*http1=*/true);
        if (!made) return rt::Fail(made.error());
        tls_context_ = std::move(*made);
      }
      ctx = tls_context_;
    }
    err = StartTls(*conn, target, std::move(ctx));
  }
  conn->Unbind();
  if (err) {
    // The caller's scope is asked before the connect timeout: its end also ends the scope derived
    // from it, and would otherwise be reported as a timeout.
    if (scope.Done()) return rt::Fail(scope.Err());
    if (connecting.Done()) return rt::Fail(rt::Error(std::string(kTimedOut)));
    return rt::Fail(err);
  }
  return conn;
}

void DirectClient::giveBack(std::string key, std::unique_ptr<ConnState> conn) {
  conn->Unbind();
  // Declared before the lock, so the evicted connection is closed after mu_ is released.
  std::unique_ptr<ConnState> dropped;
  std::lock_guard lock(mu_);
  // The front entry has waited longest. Appending at the back keeps the list in order of age,
  // which takeIdle relies on.
  if (idle_.size() >= kMaxIdle) {
    dropped = std::move(idle_.front().conn);
    idle_.erase(idle_.begin());
  }
  idle_.push_back({std::move(key), std::move(conn), Clock::now()});
}

rt::Result<std::unique_ptr<HttpReply>> DirectClient::RoundTrip(const rt::Scope& scope,
                                                               const HttpRequest& request) {
  if (rt::Error err = CheckRequestHeaders(request.headers)) return rt::Fail(err);
  auto target = ParseTarget(request.url);
  if (!target) return rt::Fail(target.error());
  if (scope.Done()) return rt::Fail(scope.Err());
  const std::string key = connectionKey(*target);
  // Points into the request, which therefore has to stay alive until the body is written, a second
  // attempt included.
  const std::string* body = request.body ? request.body->bytes.get() : nullptr;
  std::string head_bytes = requestHead(request, *target, body);
  const bool body_apart = body != nullptr && body->size() > kInlineBody;
  if (body != nullptr && !body_apart) head_bytes.append(*body);

  // Runs at most twice: only a connection from the idle list can lead to `continue`, and the
  // second attempt always opens a new one.
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<ConnState> conn = attempt == 0 ? takeIdle(key) : nullptr;
    const bool reused = conn != nullptr;
    if (!reused) {
      auto opened = open(scope, *target);
      if (!opened) return rt::Fail(opened.error());
      conn = std::move(*opened);
    }
    conn->Bind(scope);
    Head head;
    rt::Error err = conn->WriteAll(head_bytes);
    if (!err && body_apart) err = conn->WriteAll(*body);
    if (err) {
      err = exchangeError(*conn, kSendFailed, err);
    } else {
      err = readHead(*conn, head);
    }
    if (err) {
      conn->Unbind();
      // A kept connection the server closed meanwhile: nothing came back, so the request goes
      // once more on a new connection, as libcurl sends it again.
      if (reused && head.received == 0 && !scope.Done()) continue;
      if (scope.Done()) return rt::Fail(scope.Err());
      return rt::Fail(err);
    }

    std::string_view length_text = FindHeader(head.headers, "Content-Length");
    std::optional<int64_t> length;
    if (!length_text.empty() && !(length = parseLength(length_text))) {
      conn->Unbind();
      return rt::Fail(rt::Error(std::string(kWeirdReply)));
    }
    std::string_view coding = FindHeader(head.headers, "Transfer-Encoding");
    DirectBody::Framing framing = framingOf(request.method, head.status, coding, length);
    // HTTP/1.0 replies are never kept, whatever their Connection header says. A body that runs to
    // the close uses up the connection by definition.
    bool reusable = head.minor >= 1 && !asksToClose(head.headers) &&
                    framing != DirectBody::Framing::kToClose && head.status != 101;
    // The length the caller is told, or -1 when unknown. With a transfer coding, Content-Length
    // doesn't describe the bytes that Read yields. A HEAD reply does report its length although
    // its body is empty.
    int64_t reported = coding.empty() && length ? *length : -1;
    auto reply_body = std::make_unique<DirectBody>(this, key, std::move(conn), framing,
                                                   length.value_or(0), reusable);
    return std::unique_ptr<HttpReply>(
        new HttpReply(std::move(reply_body), head.status, std::move(head.headers), reported));
  }
}

DirectBody::DirectBody(DirectClient* client, std::string key, std::unique_ptr<ConnState> conn,
                       Framing framing, int64_t length, bool reusable)
    : client_(client),
      key_(std::move(key)),
      conn_(std::move(conn)),
      framing_(framing),
      left_(framing == Framing::kLength ? length : 0),
      reusable_(reusable) {
  // A body that is empty from the start is done without a read, so Close can give the connection
  // back at once.
  if (framing_ == Framing::kNone || (framing_ == Framing::kLength && left_ == 0)) done_ = true;
}

// A body dropped without Close never returns its connection to the idle list; the connection is
// closed along with it.
DirectBody::~DirectBody() {
  if (conn_ != nullptr) conn_->Unbind();
}

// The error is remembered, so later Reads return it again without touching the connection.
rt::Error DirectBody::failure(const rt::Error& cause) {
  reusable_ = false;
  failed_ = exchangeError(*conn_, kReceiveFailed, cause);
  return failed_;
}

rt::Result<bool> DirectBody::fill() {
  auto got = conn_->ReadMore();
  if (!got) return rt::Fail(failure(got.error()));
  return *got > 0;
}

rt::Error DirectBody::more() {
  auto got = fill();
  if (!got) return got.error();
  return *got ? rt::Error() : cutShort();
}

rt::Error DirectBody::cutShort() {
  reusable_ = false;
  failed_ = rt::Error::WithCause(std::string(kPartialFile), ErrBodyCutShort);
  return failed_;
}

// Returns one line without its CRLF and leaves whatever follows in pending. The size limit applies
// only while no CRLF has been found.
rt::Result<std::string> DirectBody::line() {
  std::string& buf = conn_->pending;
  size_t eol;
  while ((eol = buf.find("\r\n")) == std::string::npos) {
    if (buf.size() > kMaxChunkLine) return rt::Fail(failure(rt::Error("invalid chunked encoding")));
    if (rt::Error err = more()) return rt::Fail(err);
  }
  std::string text = buf.substr(0, eol);
  buf.erase(0, eol + 2);
  return text;
}

// Takes "5\r\nhello\r\n0\r\n\r\n" like this: the line "5" sets left_ to 5, the data brings it to 0
// and sets need_crlf_, the next call reads the empty line and clears the flag, and "0" with the
// blank line after it sets done_. Returns 0 only at that end.
rt::Result<size_t> DirectBody::readChunked(char* buf, size_t n) {
  while (left_ == 0) {
    auto size_line = line();
    if (!size_line) return rt::Fail(size_line.error());
    std::string_view text = *size_line;
    if (text.empty() && need_crlf_) {
      need_crlf_ = false;
      continue;
    }
    // Drops a chunk extension: "1a;name=x" leaves "1a", which is 26 bytes.
    text = TrimHeaderSpace(text.substr(0, text.find(';')));
    uint64_t size = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size, 16);
    // A need_crlf_ still set here means that text stood where the CRLF after the data belongs, so
    // the chunk was longer than its announced size. An empty line where a size is due fails as
    // well.
    if (text.empty() || need_crlf_ || ec != std::errc() || end != text.data() + text.size() ||
        size > static_cast<uint64_t>(INT64_MAX)) {
      return rt::Fail(failure(rt::Error("invalid chunked encoding")));
    }
    if (size == 0) {
      while (true) {  // trailers, up to the blank line
        auto trailer = line();
        if (!trailer) return rt::Fail(trailer.error());
        if (trailer->empty()) break;
      }
      done_ = true;
      return 0;
    }
    left_ = static_cast<int64_t>(size);
  }
  std::string& pending = conn_->pending;
  if (pending.empty()) {
    if (rt::Error err = more()) return rt::Fail(err);
  }
  // At least 1, as n, pending and left_ are all above 0 here; a result of 0 would tell the caller
  // that the body had ended.
  size_t count = std::min({n, pending.size(), static_cast<size_t>(left_)});
  std::memcpy(buf, pending.data(), count);
  pending.erase(0, count);
  left_ -= static_cast<int64_t>(count);
  if (left_ == 0) need_crlf_ = true;
  return count;
}

rt::Result<size_t> DirectBody::Read(char* buf, size_t n) {
  if (failed_) return rt::Fail(failed_);
  if (done_ || n == 0) return 0;
  if (rt::Error stopped = conn_->Stopped()) return rt::Fail(failure(stopped));
  if (framing_ == Framing::kChunked) return readChunked(buf, n);
  size_t want = n;
  // Never asks the socket for more than the rest of the body, so this read can't swallow bytes
  // that come after it.
  if (framing_ == Framing::kLength) want = static_cast<size_t>(std::min<int64_t>(left_, n));
  size_t count = 0;
  std::string& pending = conn_->pending;
  if (!pending.empty()) {
    count = std::min(want, pending.size());
    std::memcpy(buf, pending.data(), count);
    pending.erase(0, count);
  } else {
    auto got = conn_->ReadSome(buf, want);
    if (!got) return rt::Fail(failure(got.error()));
    count = *got;
  }
  // want is at least 1 here, so 0 means the stream ended. That is the proper end for kToClose, but
  // for kLength it means left_ bytes never came.
  if (count == 0) {
    if (framing_ == Framing::kToClose) {
      done_ = true;
      return 0;
    }
    return rt::Fail(cutShort());
  }
  if (framing_ == Framing::kLength) {
    left_ -= static_cast<int64_t>(count);
    if (left_ == 0) done_ = true;
  }
  return count;
}

void DirectBody::Close(size_t drain_limit) {
  // A second Close does nothing, as the first one has moved the connection out.
  if (conn_ == nullptr) return;
  char buf[16 * 1024];
  // done_ must be reached within the limit. With 100 bytes left and a limit of 100, a
  // length-delimited body finishes, but a chunked one stops before its closing "0" line and the
  // connection is closed rather than kept.
  for (size_t drained = 0; !done_ && !failed_ && drained < drain_limit;) {
    auto got = Read(buf, std::min(sizeof buf, drain_limit - drained));
    if (!got || *got == 0) break;
    drained += *got;
  }
  std::unique_ptr<ConnState> conn = std::move(conn_);
  // Bytes past the body would be taken for the next reply.
  if (done_ && !failed_ && reusable_ && conn->pending.empty() && !conn->scope.Done()) {
    client_->giveBack(std::move(key_), std::move(conn));
  } else {
    conn->Unbind();
  }
}

}  // namespace brelmoth::http
