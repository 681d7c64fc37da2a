// The HTTP engine under the coordinator client (internal to module api).
//
// One HttpTransport owns one libcurl multi handle and the worker thread that drives it, so
// every request of a client shares one connection pool (kept-alive HTTP/1.1 and multiplexed
// HTTP/2 connections). Callers block on their own thread: RoundTrip returns once the reply's
// status line and headers arrived, and the reply's body is then pulled with Read, which is
// fed by the worker through a small bounded buffer (the transfer pauses while it is full).
//
// Cancellation: each request runs under a scope; when it ends, the worker is woken at once
// (curl_multi_wakeup) and the transfer is removed, so a call never outlives its scope by more
// than a wake-up. No callback of a request runs after RoundTrip or HttpReply::Close returned.
//
// libcurl adds nothing of its own: no Accept, Content-Type or Expect header, no content
// decoding, no redirects, no cookies, no netrc. Thread-safe: RoundTrip may be called from
// any number of threads; an HttpReply belongs to one caller.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/rt/error.h"
#include "internal/rt/scope.h"

namespace brelmoth::api {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, names compared without regard to case; empty when absent.
std::string_view FindHeader(const HeaderList& headers, std::string_view name);

// A request body readable at any offset, so that it can be sent again from the start.
struct BodySource {
  int64_t length = 0;
  // Fills up to `n` bytes from `offset`; returns the count (0 only at the end) or an error.
  std::function<rt::Result<size_t>(char* buf, size_t n, int64_t offset)> read_at;

  static BodySource FromString(std::string bytes);
  // The first `length` bytes of an open file; the descriptor must stay open for the request.
  static BodySource FromFile(int fd, int64_t length);
};

struct HttpRequest {
  std::string method;
  std::string url;
  HeaderList headers;  // sent as given, in order
  std::optional<BodySource> body;
  bool bypass_proxy = false;  // never use a proxy from the environment
};

class HttpTransfer;

// A reply whose body is still to be read. Destroying it closes it.
class HttpReply {
 public:
  ~HttpReply();
  HttpReply(const HttpReply&) = delete;
  HttpReply& operator=(const HttpReply&) = delete;

  int status() const { return status_; }
  const HeaderList& headers() const { return headers_; }
  std::string_view Header(std::string_view name) const { return FindHeader(headers_, name); }
  // The announced Content-Length, or -1.
  int64_t content_length() const { return content_length_; }

  // Reads up to `n` body bytes: 0 at the end of the body; an error when the transfer failed
  // (the cause's text never holds the URL) or the request's scope ended.
  rt::Result<size_t> Read(char* buf, size_t n);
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

struct TransportOptions {
  // Extra trusted authorities (PEM) added to the system roots; empty for none.
  std::string extra_ca_pem;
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

 private:
  friend class HttpTransfer;
  friend class HttpReply;
  struct Impl;
  explicit HttpTransport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// In the chain of a body read that failed because the connection ended before the announced
// length arrived.
extern const rt::Error ErrBodyCutShort;

// Counts the certificates of a PEM text; used to refuse a CA file that adds none.
int CountPemCertificates(std::string_view pem);

}  // namespace brelmoth::api
