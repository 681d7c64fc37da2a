// A client connection driven on its caller's thread (internal to module http): a TCP or unix
// socket, with TLS through OpenSSL. Every wait is a poll on the socket and on an eventfd that
// the end of the bound scope or Close signals, so a wait never outlives either and nothing
// wakes up periodically. Serves Upgrade, the one thing libcurl cannot do: hand a connection over.
//
// Threads: one reader and one writer may use a connection at once (TLS calls are serialised by
// ssl_mu); Bind and Unbind only while no one else uses it.
#pragma once

#include <netdb.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/http/transport.h"
#include "internal/rt/error.h"
#include "internal/rt/fd.h"
#include "internal/rt/fd_wait.h"
#include "internal/rt/scope.h"
#include "internal/rt/task_group.h"

namespace brelmoth::http {

class TlsMaterial;

// Where a URL points.
struct Target {
  bool tls = false;
  std::string host;       // without brackets
  std::string port;       // decimal
  std::string authority;  // the Host value: the host, and the port unless it is the default
  std::string path;       // the request target: path and query, at least "/", percent-encoded
};

// Accepts http and https URLs without user information. The URL is read by libcurl's own URL
// parser, as the transport's other requests are, so that both go to the same target.
rt::Result<Target> ParseTarget(std::string_view url);

struct ConnState {
  rt::UniqueFd fd;
  std::optional<rt::FdWaiter> waiter;  // its waits end once Close was called or the scope ended
  SSL* ssl = nullptr;
  std::shared_ptr<SSL_CTX> ctx;
  std::mutex ssl_mu;    // serialises calls on `ssl` (a reader and a writer may run at once)
  std::string pending;  // bytes read but not yet consumed; the reader's
  std::atomic<bool> closed = false;
  rt::Scope scope;

  ConnState() = default;
  ConnState(const ConnState&) = delete;
  ConnState& operator=(const ConnState&) = delete;
  ~ConnState();

  // Makes the waiter; fails only when the system refuses an event descriptor.
  rt::Error Open();
  // From now on waits end when `scope` ends.
  void Bind(const rt::Scope& scope);
  // Lets go of the scope and clears a wake-up it left, so the connection can serve another.
  void Unbind();
  // Ends the current wait (and the next, when none runs); any thread.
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

// Name lookups that may outlast the call that asked for them: getaddrinfo cannot be
// interrupted, so each lookup runs on a thread of the resolver's, the caller stops waiting when
// its scope ends, and the thread frees what it found. Finished threads are joined by the next
// lookup, the rest by the destructor (which so waits for a hanging lookup to give up, within the
// system resolver's own time limits). Thread-safe.
class Resolver {
 public:
  Resolver() = default;
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // The addresses of `t`'s host and port (an address literal needs no thread), waiting on `c`'s
  // scope and Close; the caller frees the list with freeaddrinfo.
  rt::Result<addrinfo*> Resolve(ConnState& c, const Target& t);

 private:
  struct Lookup;

  rt::TaskGroup lookups_;  // one task per lookup still running or not yet joined
};

rt::Error ConnectUnix(ConnState& c, const std::string& path);
// Resolves the host and connects to its first address that answers; TCP_NODELAY is set, and TCP
// keep-alive probes start after 30 s of silence (an upgraded stream may be quiet for long).
rt::Error ConnectTcp(ConnState& c, const Target& t, Resolver& resolver);
// A client TLS context: TLS 1.2 or later, the peer verified against the system roots and
// `tls`; no ALPN (an upgrade is HTTP/1.1's).
rt::Result<std::shared_ptr<SSL_CTX>> NewTlsContext(const TlsMaterial& tls);
// The handshake, checking the certificate's name (or address) against the target's host.
rt::Error StartTls(ConnState& c, const Target& t, std::shared_ptr<SSL_CTX> ctx);

}  // namespace brelmoth::http
