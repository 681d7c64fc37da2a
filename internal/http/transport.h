// The one HTTP transport of the runner's clients (the coordinator, the Docker Engine, the
// Kubernetes API server). It moves bytes and knows no API.
//
// One HttpTransport owns one libcurl multi handle and the worker thread that drives it, so
// every request of a client shares one connection pool (kept-alive HTTP/1.1 and multiplexed
// HTTP/2 connections, at most 32 kept idle; TCP keep-alive after 30 s of silence). Callers block
// on their own thread: RoundTrip returns once the reply's status line and headers arrived, and
// the reply's body is then pulled with Read, which is fed by the worker through a small bounded
// buffer (the transfer pauses while it is full). The worker sleeps until a request, one of its
// sockets or a timer of libcurl's needs it: an idle client wakes it only for its requests.
//
// Cancellation: each request runs under a scope; when it ends, the worker is woken at once
// (curl_multi_wakeup) and the transfer is removed, so a call never outlives its scope by more
// than a wake-up. No callback of a request runs after RoundTrip or HttpReply::Close returned.
//
// Connections go over TCP (with TLS for https), or all to one unix socket when the options name
// one (the URL's host then only fills the Host header). Upgrade takes a connection over after a
// "101 Switching Protocols" reply and hands it to the caller as a raw bidirectional stream: the
// one thing libcurl cannot do, so its request head is written and its reply head read by the
// transport's own strict HTTP/1.1 reader (head.h), with libcurl's rules for the request.
//
// libcurl adds nothing of its own: no Accept, Content-Type or Expect header, no content
// decoding, no redirects, no cookies, no netrc. A reply whose Content-Length values conflict
// is refused, as RFC 9112 asks. Thread-safe: RoundTrip may be called from any number of
// threads; an HttpReply belongs to one caller.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/rt/error.h"
#include "internal/rt/io.h"
#include "internal/rt/scope.h"

namespace brelmoth::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, names compared without regard to case; empty when absent.
std::string_view FindHeader(const HeaderList& headers, std::string_view name);

// A request body readable at any offset, so that it can be sent again from the start.
struct BodySource {
  int64_t length = 0;
  // Fills up to `n` bytes from `offset`; returns the count (0 only at the end) or an error.
  std::function<rt::Result<size_t>(char* buf, size_t n, int64_t offset)> read_at;
  // The whole body when it is in memory (FromString): then it goes out with the request's
  // header, in one write to the socket, instead of through read_at.
  std::shared_ptr<const std::string> bytes;

  static BodySource FromString(std::string bytes);
  // The first `length` bytes of an open file; the descriptor must stay open for the request.
  static BodySource FromFile(int fd, int64_t length);
};

// A request body of unknown length, sent chunked, that another thread writes while RoundTrip
// waits for the reply. Thread-safe.
class BodyStream : public rt::Writer {
 public:
  BodyStream() = default;
  BodyStream(const BodyStream&) = delete;
  BodyStream& operator=(const BodyStream&) = delete;

  // Queues `bytes`, blocking while too much waits unsent. Fails once the transfer ended (the
  // reply came, the request failed or its scope ended) or Abandon was called.
  rt::Error Write(std::string_view bytes) override;
  // Ends the body: cleanly when `err` is "no error", else the transfer fails with `err`.
  void Finish(rt::Error err = {});
  // Makes every later or blocked Write fail with `reason`; the sender stops taking bytes, and a
  // transfer still sending fails with `reason` (reply bytes already received stay readable).
  void Abandon(rt::Error reason);

 private:
  friend struct BodyStreamAccess;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_;                // guarded by mu_: bytes not yet handed to the sender, from pos_
  size_t pos_ = 0;                 // guarded by mu_
  bool finished_ = false;          // guarded by mu_
  rt::Error finish_error_;         // guarded by mu_
  rt::Error abandoned_;            // guarded by mu_
  std::function<void()> on_data_;  // guarded by mu_: wakes a sender that waits for bytes
};

struct HttpRequest {
  std::string method;
  std::string url;
  HeaderList headers;  // sent as given, in order
  std::optional<BodySource> body;
  std::shared_ptr<BodyStream> body_stream;  // in place of `body`: a chunked body
  bool bypass_proxy = false;                // never use a proxy from the environment
};

class HttpTransfer;
class Resolver;
class TlsMaterial;
struct ConnState;

// A reply whose body is still to be read. Destroying it closes it.
class HttpReply : public rt::Reader {
 public:
  ~HttpReply() override;
  HttpReply(const HttpReply&) = delete;
  HttpReply& operator=(const HttpReply&) = delete;

  int status() const { return status_; }
  const HeaderList& headers() const { return headers_; }
  std::string_view Header(std::string_view name) const { return FindHeader(headers_, name); }
  // The announced Content-Length, or -1; 0 for a reply whose status allows no body.
  int64_t content_length() const { return content_length_; }

  // Reads up to `n` body bytes: 0 at the end of the body; an error when the transfer failed
  // (the cause's text never holds the URL) or the request's scope ended.
  rt::Result<size_t> Read(char* buf, size_t n) override;
  // Reads and discards at most 64 KiB of what is left, so that a short remainder keeps the
  // connection reusable, then ends the transfer (closing the connection if more was left).
  void Close();

 private:
  friend class HttpTransport;
  HttpReply(std::shared_ptr<HttpTransfer> transfer, int status, HeaderList headers,
            int64_t content_length);
  std::shared_ptr<HttpTransfer> transfer_;
  int status_;
  HeaderList headers_;
  int64_t content_length_;
  bool closed_ = false;
};

// A connection taken over after an upgrade: raw bytes both ways. One thread may Read while
// another Writes or calls CloseWrite; Close may be called from any thread and wakes both.
// Reads and writes fail with the scope's error once the Upgrade call's scope ended.
class UpgradedConn : public rt::Reader {
 public:
  UpgradedConn(const UpgradedConn&) = delete;
  UpgradedConn& operator=(const UpgradedConn&) = delete;
  ~UpgradedConn() override;

  // 0 when the peer closed its sending side.
  rt::Result<size_t> Read(char* buf, size_t n) override;
  rt::Error Write(std::string_view bytes);
  // Closes the sending side only (a TCP half-close; with TLS a close_notify alert).
  rt::Error CloseWrite();
  void Close();

 private:
  friend class HttpTransport;
  explicit UpgradedConn(std::unique_ptr<ConnState> impl);
  std::unique_ptr<ConnState> impl_;
};

// What an Upgrade call got: the connection when the status was 101; otherwise the reply's
// status, headers and at most 64 KiB of its body, and no connection.
struct UpgradeResult {
  int status = 0;
  HeaderList headers;
  std::string body;
  std::unique_ptr<UpgradedConn> conn;
};

struct TransportOptions {
  // Extra trusted authorities (PEM) added to the system roots; empty for none.
  std::string extra_ca_pem;
  // When set: the only trusted authorities (PEM); the system roots are not used.
  std::string root_ca_pem;
  // The client's certificate chain and private key (PEM), both or neither.
  std::string client_cert_pem;
  std::string client_key_pem;
  // Every request connects to this unix socket; empty for TCP.
  std::string unix_socket_path;
};

class HttpTransport {
 public:
  // Fails when the engine cannot be set up or `extra_ca_pem` holds no certificate.
  static rt::Result<std::unique_ptr<HttpTransport>> New(TransportOptions options);
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // Sends the request under `scope` (which also bounds the body reads) and waits for the
  // reply's headers. A failure is the scope's error (ErrCanceled or ErrDeadlineExceeded) when
  // the scope ended, else the engine's failure as "<lower-case reason>[: <os error>]".
  rt::Result<std::unique_ptr<HttpReply>> RoundTrip(const rt::Scope& scope, HttpRequest request);

  // Sends an HTTP/1.1 request on a connection of its own (with `body` only as a whole string)
  // and waits for the reply's headers. A 101 reply hands the connection over; the request
  // should carry "Connection: Upgrade" and an "Upgrade" header. Failures as for RoundTrip.
  rt::Result<UpgradeResult> Upgrade(const rt::Scope& scope, HttpRequest request);

  // Closes pooled connections that no transfer uses now.
  void CloseIdleConnections();

 private:
  friend class HttpTransfer;
  friend class HttpReply;
  friend struct BodyStreamAccess;
  struct Impl;
  const TransportOptions& options() const;
  const TlsMaterial& tls() const;
  Resolver& resolver();
  explicit HttpTransport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// In the chain of a body read that failed because the connection ended before the announced
// length arrived.
extern const rt::Error ErrBodyCutShort;

// Counts the certificates of a PEM text; used to refuse a CA file that adds none.
int CountPemCertificates(std::string_view pem);

}  // namespace brelmoth::http
