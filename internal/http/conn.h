// A client connection driven on its caller's thread (internal to module http): a TCP or unix
// socket, with TLS through OpenSSL. Every wait is a poll on the socket and on an eventfd that
// the end of the bound scope or Close signals, so a wait never outlives either and nothing
// wakes up periodically. Serves Upgrade and the caller-driven HTTP/1.1 requests (direct.h).
//
// Threads: one reader and one writer may use a connection at once (TLS calls are serialised by
// ssl_mu); Bind and Unbind only while no one else uses it.
#pragma once

#include <openssl/ssl.h>
#include <poll.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/http/transport.h"
#include "internal/rt/error.h"
#include "internal/rt/fd.h"
#include "internal/rt/scope.h"

namespace brelmoth::http {

class TlsMaterial;

// Where a URL points.
struct Target {
  bool tls = false;
  std::string host;       // without brackets
  std::string port;       // decimal
  std::string authority;  // host and port as the URL wrote them
  std::string path;       // path and query, at least "/"
};

// Accepts http and https URLs without user information.
rt::Result<Target> ParseTarget(std::string_view url);

struct ConnState {
  rt::UniqueFd fd;
  rt::UniqueFd wake;  // an eventfd: readable once Close was called or the scope ended
  SSL* ssl = nullptr;
  std::shared_ptr<SSL_CTX> ctx;
  std::mutex ssl_mu;    // serialises calls on `ssl` (a reader and a writer may run at once)
  std::string pending;  // bytes read but not yet consumed; the reader's
  std::atomic<bool> closed = false;
  std::atomic<bool> signaled = false;  // `wake` may be readable
  rt::Scope scope;
  rt::Scope::Callback on_scope_end;

  ConnState() = default;
  ConnState(const ConnState&) = delete;
  ConnState& operator=(const ConnState&) = delete;
  ~ConnState();

  // Makes the eventfd; fails only when the system refuses one.
  rt::Error Open();
  // From now on waits end when `scope` ends.
  void Bind(const rt::Scope& scope);
  // Lets go of the scope and clears a signal it left, so the connection can serve another.
  void Unbind();
  void Signal();

  rt::Error Stopped() const;
  // Waits until the socket is ready for `events`, Close was called or the scope ended.
  rt::Error WaitFor(short events);
  // The same for another descriptor.
  rt::Error WaitOn(int other, short events);
  // One read or write step, TLS or plain: >0 bytes, 0 end of stream, -1 retry after waiting
  // for `*want`, or an error.
  rt::Result<ssize_t> Step(bool reading, char* buf, size_t n, short* want);
  // At least one byte, or 0 at the end of the stream.
  rt::Result<size_t> ReadSome(char* buf, size_t n);
  // ReadSome of up to 16 KiB, appended to `pending`.
  rt::Result<size_t> ReadMore();
  rt::Error WriteAll(std::string_view bytes);
};

rt::Error ConnectUnix(ConnState& c, const std::string& path);
// Resolves the host (a name on a thread of its own, so that the wait ends with the scope) and
// connects to its first address that answers; TCP_NODELAY is set.
rt::Error ConnectTcp(ConnState& c, const Target& t);
// A client TLS context: TLS 1.2 or later, the peer verified against the system roots and
// `tls`. With `http1`, ALPN offers HTTP/1.1 alone.
rt::Result<std::shared_ptr<SSL_CTX>> NewTlsContext(const TlsMaterial& tls, bool http1);
// The handshake, checking the certificate's name (or address) against the target's host.
rt::Error StartTls(ConnState& c, const Target& t, std::shared_ptr<SSL_CTX> ctx);

// Spaces, tabs, CR and LF cut from both ends of a header name or value.
std::string_view TrimHeaderSpace(std::string_view s);

// Fails with `invalid "<name>" header` when a request header could end the head early or add
// another: a name that is empty or holds ':', CR, LF or NUL, or a value that holds CR, LF or NUL.
rt::Error CheckRequestHeaders(const HeaderList& headers);

// Splits a reply head (without its blank line) into the status and the headers. Fails when the
// status line is not "HTTP/1.x NNN[ reason]".
rt::Error ParseReplyHead(std::string_view head, int* status, int* minor_version,
                         HeaderList* headers);

}  // namespace brelmoth::http
