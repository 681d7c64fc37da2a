// A small HTTPS/1.1 server on 127.0.0.1 for the cluster test bed.
//
// Unlike a general server library it lets a handler take the connection over after an upgrade
// answer (the command-execution streams need that), stream a body in chunks for as long as it
// likes, or drop the connection without answering. One thread per connection runs the
// handler; the server owns and joins every thread. Destroying the server shuts every
// connection down (blocked reads and writes return) and waits for the handlers to return.
// Starting a server makes the process ignore SIGPIPE: a client that hangs up must not end it.
//
// TlsConn is safe for one reader and any number of writers at once: OpenSSL calls are made
// under the connection's lock on a non-blocking socket, and waits happen outside it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

typedef struct ssl_st SSL;

namespace brelmoth::testing::kube {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of header `name` (compared without regard to case); empty when absent.
std::string HeaderValue(const Headers& headers, std::string_view name);
// Every value of header `name`, comma-separated values split apart and trimmed.
std::vector<std::string> HeaderValues(const Headers& headers, std::string_view name);

class TlsConn {
 public:
  TlsConn(int fd, SSL* ssl);
  ~TlsConn();
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  // Reads up to `n` bytes; 0 at the end of the stream, on an error or after Shutdown.
  size_t Read(char* buf, size_t n);
  // Writes all of `data`; false when the connection failed or was shut down.
  bool Write(std::string_view data);
  // Sends TLS close_notify and ends the sending side; reads still work.
  void CloseWrite();
  // Ends both directions at the socket: blocked calls return. Safe from any thread.
  void Shutdown();
  bool IsShutdown() const { return shut_.load(); }
  // True when the peer has closed or reset the connection (nothing is consumed).
  bool PeerGone();

 private:
  bool waitFor(short events);
  int fd_;
  SSL* ssl_;
  std::mutex mu_;  // guards every call on ssl_
  std::atomic<bool> shut_{false};
};

struct HttpRequest {
  std::string method;
  std::string path;   // percent-decoded, without the query
  std::string query;  // raw, without "?"
  Headers headers;
  std::string body;

  std::string Header(std::string_view name) const { return HeaderValue(headers, name); }
  // The decoded value of query parameter `name`, the first one; empty when absent.
  std::string Param(std::string_view name) const;
  bool HasParam(std::string_view name) const;
  // Every decoded value of `name`, in order (command=sh&command=-c).
  std::vector<std::string> Params(std::string_view name) const;
};

// How a handler answers. Exactly one of Respond, StartChunked (then WriteChunk/EndChunked),
// Upgrade or Drop is used per request.
class ResponseWriter {
 public:
  explicit ResponseWriter(TlsConn& conn) : conn_(conn) {}
  void Respond(int status, const Headers& headers, std::string_view body);
  bool StartChunked(int status, const Headers& headers);
  bool WriteChunk(std::string_view data);
  void EndChunked();
  // Sends the 101 answer; the handler then owns the connection's bytes (`Leftover` holds the
  // ones already read past the request) until it returns, and the connection is then closed.
  bool Upgrade(const Headers& headers);
  // Closes the connection without an answer, or after a chunked body cut short.
  void Drop() { dropped_ = true; }

  TlsConn& Conn() { return conn_; }
  std::string& Leftover() { return leftover_; }
  bool Answered() const { return answered_; }
  // The code answered; 0 when none (yet) or dropped.
  int Status() const { return dropped_ ? 0 : status_; }
  bool KeepsConnection() const { return !dropped_ && !upgraded_ && !chunk_error_; }

 private:
  friend class HttpServer;
  TlsConn& conn_;
  std::string leftover_;
  bool answered_ = false;
  int status_ = 0;
  bool dropped_ = false;
  bool upgraded_ = false;
  bool chunk_error_ = false;
};

using HttpHandler = std::function<void(const HttpRequest&, ResponseWriter&)>;

class HttpServer {
 public:
  // Listens on 127.0.0.1 (an ephemeral port) with this certificate chain and key. Aborts the
  // process when it cannot, since no test can go on without it.
  HttpServer(const std::string& cert_file, const std::string& key_file, HttpHandler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int Port() const { return port_; }
  // True once the server is being destroyed: long-running handlers return.
  bool Stopping() const { return stopping_.load(); }
  // Sleeps for `d` or until the server stops; false when it stopped.
  bool SleepFor(std::chrono::milliseconds d);

 private:
  struct Impl;
  void acceptLoop();
  void serve(std::shared_ptr<TlsConn> conn);
  std::unique_ptr<Impl> impl_;
  HttpHandler handler_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
};

}  // namespace brelmoth::testing::kube
