/*
 * Turns a parsed HTTP request into a complete response value, with no socket work of its own.
 * Serve settles path and method first, then answers liveness directly, hands readiness to
 * ReadinessText, and sends the rest to metrics, which gathers the registry, formats it and may
 * compress it. AcceptsGzip makes that last choice from the request header, using the small parsing
 * helpers at the top. Nothing is stored between calls, so each answer reflects the registry and
 * readiness source as they are at that moment.
 */
#include "internal/daemon/health_handler.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "internal/metrics/exposition.h"

namespace brelmoth::daemon {
namespace {

constexpr char kPlain[] = "text/plain";
constexpr char kPlainUTF8[] = "text/plain; charset=utf-8";

std::string_view trim(std::string_view s) {
  size_t start = s.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(" \t");
  // For " gzip " start is 1 and end is 4, so the length is 4 - 1 + 1 = 4.
  return s.substr(start, end - start + 1);
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  // The four-iterator form yields false for differing lengths instead of reading past the shorter
  // view.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // tolower is undefined for negative values other than EOF, hence the casts.
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// The q value of a coding's parameters ("q=0.5"); 1 when absent, 0 when malformed.
double qualityOf(std::string_view params) {
  while (!params.empty()) {
    size_t semi = params.find(';');
    std::string_view param = trim(params.substr(0, semi));
    // Advance before the checks below, so that `continue` moves on to the next parameter and the
    // loop ends.
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (param.size() < 2 || !equalsIgnoreCase(param.substr(0, 2), "q=")) continue;
    std::string_view value = param.substr(2);
    double q = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), q);
    // Trailing characters count as malformed: "0.5x" parses 0.5 but stops early, giving 0, which
    // refuses the coding.
    if (ec != std::errc() || end != value.data() + value.size()) return 0;
    return q;
  }
  return 1;
}

HttpResponse text(int status, std::string contentType, std::string body) {
  return HttpResponse{
      .status = status, .contentType = std::move(contentType), .body = std::move(body)};
}

}  // namespace

HttpResponse ReadinessText(bool shuttingDown, const std::vector<RunnerReadiness>& runners) {
  if (shuttingDown) return text(503, kPlain, "shutting down\n");
  std::string lines;
  for (const RunnerReadiness& r : runners) {
    // Disabled is tested first, so a runner that is also unverified gets one line, with the
    // reason.
    if (r.disabled) {
      lines += fmt::format("{}: disabled: {}\n", r.name, r.disabledReason);
    } else if (!r.verified) {
      lines += fmt::format("{}: not verified yet\n", r.name);
    }
  }
  // An empty runner list leaves no lines and so counts as ready.
  if (!lines.empty()) return text(503, kPlain, std::move(lines));
  return text(200, kPlain, "ready\n");
}

bool AcceptsGzip(std::string_view acceptEncoding) {
  while (!acceptEncoding.empty()) {
    size_t comma = acceptEncoding.find(',');
    std::string_view item = acceptEncoding.substr(0, comma);
    acceptEncoding =
        comma == std::string_view::npos ? std::string_view() : acceptEncoding.substr(comma + 1);
    size_t semi = item.find(';');
    std::string_view coding = trim(item.substr(0, semi));
    if (!equalsIgnoreCase(coding, "gzip")) continue;
    // The first gzip entry decides. For "br, gzip;q=0.5", "br" is skipped, then 0.5 > 0 gives
    // true.
    return semi == std::string_view::npos || qualityOf(item.substr(semi + 1)) > 0;
  }
  return false;
}

std::string Gzip(std::string_view data) {
  z_stream zs{};
  // Scrapes favour speed over size. 15 window bits plus 16: a gzip header and trailer.
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::bad_alloc();
  }
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  // Cut the bound down to the bytes written. rc is checked after deflateEnd, so the stream's
  // memory is freed on failure too.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  // deflateBound leaves room for everything in one call.
  if (rc != Z_STREAM_END) throw std::logic_error("gzip: output buffer too small");
  return out;
}

HttpResponse HealthHandler::Serve(const HttpRequest& request) const {
  const std::string& path = request.path;
  // Checked before the method, so a POST to an unknown path gets 404, not 405.
  if (path != "/healthz" && path != "/readyz" && path != "/metrics") {
    return text(404, kPlainUTF8, "404 page not found\n");
  }
  if (request.method != "GET" && request.method != "HEAD") {
    HttpResponse r = text(405, kPlainUTF8, "Method Not Allowed\n");
    r.allow = "GET, HEAD";
    return r;
  }
  if (path == "/healthz") return text(200, kPlain, "ok\n");
  if (path == "/readyz") return ReadinessText(readiness_.ShuttingDown(), readiness_.Runners());
  return metrics(request);
}

HttpResponse HealthHandler::metrics(const HttpRequest& request) const {
  rt::Result<std::vector<metrics::FamilySnapshot>> families = registry_.Gather();
  if (!families) {
    return text(500, kPlainUTF8,
                fmt::format("An error has occurred while serving metrics:\n\n{}\n",
                            families.error().Message()));
  }
  HttpResponse r = text(200, metrics::kTextContentType, metrics::FormatText(*families));
  if (AcceptsGzip(request.acceptEncoding)) {
    r.body = Gzip(r.body);
    r.contentEncoding = "gzip";
  }
  return r;
}

}  // namespace brelmoth::daemon
