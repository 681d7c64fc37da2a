// Requests driven on the caller's thread (internal to module http): HTTP/1.1 over kept-alive
// connections (conn.h) that the calling thread writes and reads itself. An idle runner's job
// request then wakes one thread and makes a few system calls, where the libcurl worker costs
// a hand-over each way and several times the instructions, on caches gone cold between polls.
//
// Only for requests whose body is in memory (or absent) and that no proxy carries; the
// transport sends the rest through libcurl. The bytes on the wire are those libcurl sends for
// the same request.
//
// Thread-safe: each request takes an idle connection to its host, or opens one, and gives it
// back when its reply was read to the end; at most kMaxIdle connections wait idle. A reused
// connection that the server had closed meanwhile (nothing came back) is replaced once.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/http/transport.h"
#include "internal/rt/error.h"
#include "internal/rt/scope.h"

namespace brelmoth::http {

class TlsMaterial;
struct ConnState;
struct Target;

class DirectClient {
 public:
  DirectClient(const TransportOptions& options, std::shared_ptr<const TlsMaterial> tls);
  ~DirectClient();
  DirectClient(const DirectClient&) = delete;
  DirectClient& operator=(const DirectClient&) = delete;

  // Whether `request` goes this way: http or https over TCP, no body stream, a body in memory
  // or none, and no proxy from the environment (read once, at construction) to honour.
  bool Takes(const HttpRequest& request) const;

  // As HttpTransport::RoundTrip.
  rt::Result<std::unique_ptr<HttpReply>> RoundTrip(const rt::Scope& scope,
                                                   const HttpRequest& request);

  void CloseIdleConnections();

 private:
  friend class DirectBody;
  struct Idle {
    std::string key;  // scheme, host and port
    std::unique_ptr<ConnState> conn;
    std::chrono::steady_clock::time_point since;
  };

  // An idle connection to `key` that is still open, or none.
  std::unique_ptr<ConnState> takeIdle(const std::string& key);
  rt::Result<std::unique_ptr<ConnState>> open(const rt::Scope& scope, const Target& target);
  // Keeps a connection whose last reply was read to its end.
  void giveBack(std::string key, std::unique_ptr<ConnState> conn);

  const bool unix_socket_;
  const bool proxy_in_environment_;
  std::shared_ptr<const TlsMaterial> tls_;
  std::mutex mu_;
  std::vector<Idle> idle_;                // guarded by mu_; oldest first
  std::shared_ptr<SSL_CTX> tls_context_;  // guarded by mu_; made on the first https request
};

// The body of a reply that came over a DirectClient connection. Owned by its HttpReply; the
// client must outlive it.
class DirectBody {
 public:
  enum class Framing { kNone, kLength, kChunked, kToClose };
  DirectBody(DirectClient* client, std::string key, std::unique_ptr<ConnState> conn,
             Framing framing, int64_t length, bool reusable);
  ~DirectBody();

  rt::Result<size_t> Read(char* buf, size_t n);
  // Reads and discards at most `drain_limit` bytes of the rest; gives the connection back when
  // the body ended there and the server keeps it open, else closes it.
  void Close(size_t drain_limit);

 private:
  rt::Result<size_t> readChunked(char* buf, size_t n);
  // Fills conn_->pending with at least one more byte; false at the end of the stream.
  rt::Result<bool> fill();
  // As fill, but the end of the stream cuts the body short.
  rt::Error more();
  rt::Error cutShort();
  rt::Result<std::string> line();
  rt::Error failure(const rt::Error& cause);

  DirectClient* client_;
  std::string key_;
  std::unique_ptr<ConnState> conn_;
  Framing framing_;
  int64_t left_;  // kLength: bytes still to come; kChunked: of the current chunk
  bool reusable_;
  bool done_ = false;
  bool need_crlf_ = false;  // kChunked: the CRLF after a chunk's data is still to come
  rt::Error failed_;
};

}  // namespace brelmoth::http
