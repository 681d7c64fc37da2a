// The routes of the health and metrics endpoint, apart from any HTTP server:
//
//   GET /healthz   200 "ok\n"
//   GET /readyz    200 "ready\n", or 503 with what is not ready (see ReadinessText)
//   GET /metrics   the registry in the text exposition format, gzip-compressed when the
//                  client accepts gzip; 500 when the registry cannot be gathered
//
// HEAD is answered like GET (the server leaves out the body); other methods on these paths get
// 405 with an Allow header, other paths 404. Paths match exactly (the query is not part of it).
//
// The handler keeps references to the registry and the readiness source, which must outlive it.
// Serve is safe from many threads as long as the readiness source is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/metrics/registry.h"

namespace brelmoth::daemon {

// What readiness knows about one runner.
struct RunnerReadiness {
  std::string name;
  bool verified = false;
  bool disabled = false;
  std::string disabledReason;  // empty when none was stored
};

// Implemented by the daemon from its atomic flags; called on the HTTP server's tasks.
class ReadinessSource {
 public:
  virtual ~ReadinessSource() = default;
  virtual bool ShuttingDown() const = 0;
  // Every runner, in the configuration file's order.
  virtual std::vector<RunnerReadiness> Runners() const = 0;
};

struct HttpRequest {
  std::string method;
  std::string path;            // without the query
  std::string acceptEncoding;  // the Accept-Encoding header; empty when absent
};

struct HttpResponse {
  int status = 200;
  std::string contentType;
  std::string contentEncoding;  // "gzip" or empty
  std::string allow;            // the Allow header of a 405; empty otherwise
  std::string body;
};

// The /readyz answer: 503 "shutting down\n" while the daemon shuts down; else 503 with one line
// per runner that is not ready ("<name>: disabled: <reason>" or "<name>: not verified yet");
// else 200 "ready\n".
HttpResponse ReadinessText(bool shuttingDown, const std::vector<RunnerReadiness>& runners);

// True when an Accept-Encoding value accepts gzip (and not with q=0).
bool AcceptsGzip(std::string_view acceptEncoding);

// gzip of `data` (RFC 1952).
std::string Gzip(std::string_view data);

class HealthHandler {
 public:
  HealthHandler(const metrics::Registry& registry, const ReadinessSource& readiness)
      : registry_(registry), readiness_(readiness) {}

  HttpResponse Serve(const HttpRequest& request) const;

 private:
  HttpResponse metrics(const HttpRequest& request) const;

  const metrics::Registry& registry_;
  const ReadinessSource& readiness_;
};

}  // namespace brelmoth::daemon
