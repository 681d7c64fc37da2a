#include "internal/http/transport.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "internal/http/conn.h"
#include "internal/http/head.h"
#include "internal/http/tls.h"
#include "internal/rt/fd.h"
#include "internal/rt/task_group.h"
#include "internal/util/strings.h"

namespace brelmoth::http {
namespace {

// A transfer pauses while this many body bytes wait for the caller: enough to ride out a
// reader that is scheduled late.
constexpr size_t kBufferLimit = 2 * 1024 * 1024;
constexpr size_t kReceiveChunk = 256 * 1024;
// Streamed bodies go to the socket in pieces this large: fewer callbacks and wake-ups.
constexpr size_t kStreamChunk = 1024 * 1024;
// A streamed body's writer blocks while this much waits unsent.
constexpr size_t kStreamLimit = 4 * kStreamChunk;
// Close() reads at most this much of a remainder so that the connection stays reusable.
constexpr size_t kDrainLimit = 64 * 1024;
// Easy handles kept for later requests: enough for the requests a client has in flight at once
// (a job request, a job's log and its updates), few enough that their receive buffers stay small.
constexpr size_t kIdleEasyHandles = 4;
// The worker sleeps until a transfer's socket, a timer of libcurl's own or a wake-up needs it,
// with no tick of its own: an idle runner then wakes only for its requests.
constexpr int kNoTimeout = std::numeric_limits<int>::max();

// Drops the consumed front of a buffer read from `pos`, so that a reader that never quite
// catches up does not make it grow without end.
void compact(std::string& buf, size_t& pos) {
  if (pos == 0) return;
  if (pos == buf.size()) {
    buf.clear();
  } else if (pos >= buf.size() / 2) {
    buf.erase(0, pos);
  } else {
    return;
  }
  pos = 0;
}

// libcurl's texts begin in upper case; ours in lower case, but an acronym ("SSL peer
// certificate ...") keeps its letters.
std::string lowerFirst(std::string text) {
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  if (text.size() >= 2 && text[0] >= 'A' && text[0] <= 'Z' && lower(text[1])) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

const rt::Error ErrBodyCutShort("body cut short");

std::string_view FindHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (util::EqualFold(key, name)) return value;
  }
  return {};
}

int CountPemCertificates(std::string_view pem) {
  std::vector<X509*> certs = ParsePemCertificates(pem);
  for (X509* cert : certs) X509_free(cert);
  return static_cast<int>(certs.size());
}

BodySource BodySource::FromString(std::string bytes) {
  auto data = std::make_shared<const std::string>(std::move(bytes));
  BodySource source;
  source.length = static_cast<int64_t>(data->size());
  source.read_at = [data](char* buf, size_t n, int64_t offset) -> rt::Result<size_t> {
    if (offset >= static_cast<int64_t>(data->size())) return 0;
    size_t count = std::min(n, data->size() - static_cast<size_t>(offset));
    std::memcpy(buf, data->data() + offset, count);
    return count;
  };
  source.bytes = std::move(data);
  return source;
}

BodySource BodySource::FromFile(int fd, int64_t length) {
  BodySource source;
  source.length = length;
  source.read_at = [fd, length](char* buf, size_t n, int64_t offset) -> rt::Result<size_t> {
    if (offset >= length) return 0;
    n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), length - offset));
    while (true) {
      ssize_t got = ::pread(fd, buf, n, offset);
      if (got >= 0) {
        if (got == 0) return rt::Fail(rt::Error("file is shorter than its announced size"));
        return static_cast<size_t>(got);
      }
      if (errno != EINTR) return rt::Fail(rt::Wrap(rt::OsError(errno), "read"));
    }
  };
  return source;
}

rt::Error BodyStream::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    std::function<void()> wake;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return abandoned_ || finished_ || buf_.size() - pos_ < kStreamLimit; });
      if (abandoned_) return abandoned_;
      if (finished_) return rt::Error("write after the end of the body");
      compact(buf_, pos_);
      size_t take = std::min(bytes.size(), kStreamLimit - (buf_.size() - pos_));
      buf_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      wake = std::exchange(on_data_, nullptr);
    }
    if (wake) wake();
  }
  return {};
}

void BodyStream::Finish(rt::Error err) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (finished_) return;
    finished_ = true;
    finish_error_ = std::move(err);
    wake = std::exchange(on_data_, nullptr);
  }
  cv_.notify_all();
  if (wake) wake();
}

void BodyStream::Abandon(rt::Error reason) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (!abandoned_) abandoned_ = std::move(reason);
    buf_.clear();
    pos_ = 0;
    wake = std::exchange(on_data_, nullptr);
  }
  cv_.notify_all();
  if (wake) wake();  // a sender paused for bytes learns that none will come
}

// The easy handles of ended transfers, reset and kept for the next requests: setting a handle
// up anew, receive buffer included, costs more than a small request on a kept-alive connection.
// Reset handles keep nothing of their request; the connections stay in the multi handle's pool.
// Thread-safe.
class EasyPool {
 public:
  EasyPool() = default;
  EasyPool(const EasyPool&) = delete;
  EasyPool& operator=(const EasyPool&) = delete;
  ~EasyPool() {
    for (CURL* easy : idle_) curl_easy_cleanup(easy);
  }

  // An idle handle, or a new one; null when none can be made.
  CURL* Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURL* easy = idle_.back();
        idle_.pop_back();
        return easy;
      }
    }
    return curl_easy_init();
  }

  // Takes back a handle that no multi handle holds any more.
  void Give(CURL* easy) {
    curl_easy_reset(easy);
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < kIdleEasyHandles) {
        idle_.push_back(easy);
        return;
      }
    }
    curl_easy_cleanup(easy);
  }

 private:
  std::mutex mu_;
  std::vector<CURL*> idle_;  // guarded by mu_
};

// One request's state, shared by the caller and the worker thread.
class HttpTransfer {
 public:
  HttpTransfer(std::optional<BodySource> body, std::shared_ptr<EasyPool> pool)
      : body(std::move(body)), pool(std::move(pool)) {}
  ~HttpTransfer() {
    // The worker has let go of the handle: whoever drops the last reference runs this.
    if (easy != nullptr) pool->Give(easy);
    curl_slist_free_all(header_list);
  }

  // Set up on the caller's thread before the worker sees the transfer; then the worker's.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::optional<BodySource> body;
  std::shared_ptr<EasyPool> pool;
  std::shared_ptr<BodyStream> body_stream;
  std::weak_ptr<HttpTransfer> self;
  int64_t body_offset = 0;
  rt::Error body_error;  // why the body could not be read, when it could not
  HttpTransport::Impl* owner = nullptr;
  rt::Scope scope;
  rt::Scope::Callback on_scope_end;

  std::mutex mu;  // guards everything below; a leaf lock
  std::condition_variable cv;
  HeaderList headers;
  int status = 0;
  int64_t content_length = -1;
  bool headers_done = false;
  std::string buffer;  // body bytes waiting for the caller, from read_pos on
  size_t read_pos = 0;
  bool paused = false;
  bool finished = false;  // the worker let go of the transfer (complete, failed or removed)
  CURLcode result = CURLE_OK;
  long os_errno = 0;
  rt::Error head_error;  // why the reply's head was refused, when it was
  bool scope_ended = false;
  // Worker only: the caller has something new to see. The worker tells it once per pass over
  // the sockets rather than once per callback, so that a small reply whose head and end arrive
  // together wakes the caller once.
  bool changed = false;

  rt::Error failure() const {
    if (result == CURLE_ABORTED_BY_CALLBACK && body_error) return body_error;
    if (head_error) return head_error;
    std::string text = lowerFirst(curl_easy_strerror(result));
    if (os_errno != 0) text += ": " + rt::OsError(static_cast<int>(os_errno)).Message();
    if (result == CURLE_PARTIAL_FILE) return rt::Error::WithCause(text, ErrBodyCutShort);
    return rt::Error(text);
  }
};

namespace {

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<HttpTransfer*>(user);
  std::string_view line(data, size * n);
  std::lock_guard lock(t->mu);
  if (line.starts_with("HTTP/")) {
    t->headers.clear();  // a new block: the final reply follows any 1xx ones
  } else if (TrimHeaderSpace(line).empty()) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {
      // libcurl takes the last of conflicting values; they leave the body's end unknown.
      auto length = ContentLength(t->headers);
      if (!length) {
        t->head_error = length.error();
        return 0;  // fails the transfer
      }
      curl_off_t announced = -1;  // libcurl's: 0 where a status allows no body
      curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
      t->status = static_cast<int>(code);
      t->content_length = announced;
      t->headers_done = true;
      t->changed = true;
    }
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    t->headers.emplace_back(std::string(TrimHeaderSpace(line.substr(0, colon))),
                            std::string(TrimHeaderSpace(line.substr(colon + 1))));
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<HttpTransfer*>(user);
  std::lock_guard lock(t->mu);
  if (t->buffer.size() - t->read_pos >= kBufferLimit) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  compact(t->buffer, t->read_pos);
  t->buffer.append(data, size * n);
  t->changed = true;
  return size * n;
}

size_t onRead(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<HttpTransfer*>(user);
  auto got = t->body->read_at(buf, size * n, t->body_offset);
  if (!got) {
    t->body_error = got.error();
    return CURL_READFUNC_ABORT;
  }
  t->body_offset += static_cast<int64_t>(*got);
  return *got;
}

}  // namespace

// The sending side of a BodyStream, on the worker thread: never blocks; pauses the transfer
// when no bytes wait and has the next Write or Finish resume it.
struct BodyStreamAccess {
  static std::function<void()> resumer(HttpTransfer& t);

  static size_t read(HttpTransfer& t, char* buf, size_t n) {
    BodyStream& b = *t.body_stream;
    std::lock_guard lock(b.mu_);
    if (b.abandoned_) {
      t.body_error = b.abandoned_;
      return CURL_READFUNC_ABORT;
    }
    if (b.pos_ < b.buf_.size()) {
      size_t count = std::min(n, b.buf_.size() - b.pos_);
      std::memcpy(buf, b.buf_.data() + b.pos_, count);
      b.pos_ += count;
      b.cv_.notify_all();
      return count;
    }
    if (b.finished_) {
      if (!b.finish_error_) return 0;
      t.body_error = b.finish_error_;
      return CURL_READFUNC_ABORT;
    }
    b.on_data_ = resumer(t);
    return CURL_READFUNC_PAUSE;
  }
};

namespace {

size_t onStreamRead(char* buf, size_t size, size_t n, void* user);

int onSeek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<HttpTransfer*>(user);
  if (origin != SEEK_SET || offset < 0 || offset > t->body->length) return CURL_SEEKFUNC_FAIL;
  t->body_offset = offset;
  return CURL_SEEKFUNC_OK;
}

CURLcode onSslContext(CURL*, void* ssl_ctx, void* user) {
  const auto* tls = static_cast<const TlsMaterial*>(user);
  return tls->Apply(static_cast<SSL_CTX*>(ssl_ctx)) ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

}  // namespace

CURLM* newMulti() {
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return nullptr;
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 32L);
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
  return multi;
}

struct HttpTransport::Impl {
  TransportOptions options;
  std::shared_ptr<const TlsMaterial> tls;
  std::shared_ptr<EasyPool> easy_pool = std::make_shared<EasyPool>();
  Resolver resolver;     // for upgrades, which connect by themselves
  rt::TaskGroup worker;  // the one task that drives `multi`

  // Readable while the worker has something to look at; cheaper to signal than libcurl's own
  // wake-up socket pair.
  rt::UniqueFd wakeup;

  std::mutex mu;  // guards `multi` (replaced only by the worker), the queues and the flags
  CURLM* multi = nullptr;
  std::deque<std::shared_ptr<HttpTransfer>> to_add, to_remove, to_resume;
  bool stopping = false;
  bool close_idle = false;

  ~Impl() {
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  // A template rather than a std::function: a request's post would allocate its capture.
  template <class Change>
  void wake(Change change) {
    {
      std::lock_guard lock(mu);
      change();
    }
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeup.Get(), &one, sizeof one);
  }

  // Waits for a socket, a timer of libcurl's own or a wake-up; clears the wake-up before the
  // queues are looked at again, so that none is lost.
  void waitForWork() {
    curl_waitfd fd{.fd = wakeup.Get(), .events = CURL_WAIT_POLLIN, .revents = 0};
    curl_multi_poll(multi, &fd, 1, kNoTimeout, nullptr);
    if (fd.revents != 0) {
      uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(wakeup.Get(), &count, sizeof count);
    }
  }

  // Tells each caller whose transfer moved on in the last pass.
  static void notifyChanged(
      const std::unordered_map<CURL*, std::shared_ptr<HttpTransfer>>& active) {
    for (const auto& [easy, t] : active) {
      // The change was made under the transfer's lock, so a waiter has either seen it or waits.
      if (std::exchange(t->changed, false)) t->cv.notify_all();
    }
  }

  void post(std::deque<std::shared_ptr<HttpTransfer>> Impl::*queue,
            std::shared_ptr<HttpTransfer> t) {
    wake([&] { (this->*queue).push_back(std::move(t)); });
  }

  static void finish(HttpTransfer& t, CURLcode result, long os_errno) {
    {
      std::lock_guard lock(t.mu);
      if (t.finished) return;
      t.finished = true;
      t.result = result;
      t.os_errno = os_errno;
    }
    // Outside the lock: the caller it wakes does not wait for the lock as well.
    t.cv.notify_all();
    if (t.body_stream) t.body_stream->Abandon(rt::Error("the request ended"));
  }

  // With no transfer running every pooled connection is idle: a new multi handle drops them.
  // Returns whether it did.
  bool closeIdle(bool idle) {
    CURLM* old = nullptr;
    {
      std::lock_guard lock(mu);
      if (!close_idle || !idle) return false;
      close_idle = false;
      CURLM* fresh = newMulti();
      if (fresh == nullptr) return false;
      old = std::exchange(multi, fresh);
    }
    curl_multi_cleanup(old);
    return true;
  }

  void run() {
    std::unordered_map<CURL*, std::shared_ptr<HttpTransfer>> active;
    // Swapped with the queues on every pass, so that neither side allocates anew each time.
    std::deque<std::shared_ptr<HttpTransfer>> add, remove, resume;
    while (true) {
      add.clear();
      remove.clear();
      resume.clear();
      // Before the new transfers: a close asked for before a request comes before it.
      closeIdle(active.empty());
      {
        std::lock_guard lock(mu);
        if (stopping) break;
        add.swap(to_add);
        remove.swap(to_remove);
        resume.swap(to_resume);
      }
      for (auto& t : add) {
        if (curl_multi_add_handle(multi, t->easy) == CURLM_OK) {
          active.emplace(t->easy, t);
        } else {
          finish(*t, CURLE_FAILED_INIT, 0);
        }
      }
      for (auto& t : remove) {
        if (active.erase(t->easy) > 0) curl_multi_remove_handle(multi, t->easy);
        finish(*t, CURLE_ABORTED_BY_CALLBACK, 0);
      }
      for (auto& t : resume) {
        if (active.contains(t->easy)) curl_easy_pause(t->easy, CURLPAUSE_CONT);
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active.find(msg->easy_handle);
        if (it == active.end()) continue;
        std::shared_ptr<HttpTransfer> t = std::move(it->second);
        active.erase(it);
        long os_errno = 0;
        curl_easy_getinfo(t->easy, CURLINFO_OS_ERRNO, &os_errno);
        CURLcode result = msg->data.result;
        curl_multi_remove_handle(multi, t->easy);
        finish(*t, result, result == CURLE_OK ? 0 : os_errno);
      }
      notifyChanged(active);
      // And after the transfers that just ended, so that a close they held up waits for no
      // wake-up.
      if (closeIdle(active.empty())) continue;
      waitForWork();
    }
    for (auto& [easy, t] : active) {
      curl_multi_remove_handle(multi, easy);
      finish(*t, CURLE_ABORTED_BY_CALLBACK, 0);
    }
  }

  // Ends the transfer and waits until the worker no longer touches it.
  void abort(const std::shared_ptr<HttpTransfer>& t) {
    {
      std::lock_guard lock(t->mu);
      if (t->finished) return;
    }
    post(&Impl::to_remove, t);
    std::unique_lock lock(t->mu);
    t->cv.wait(lock, [&] { return t->finished; });
  }
};

HttpReply::HttpReply(std::shared_ptr<HttpTransfer> transfer, int status, HeaderList headers,
                     int64_t content_length)
    : transfer_(std::move(transfer)),
      status_(status),
      headers_(std::move(headers)),
      content_length_(content_length) {}

HttpReply::~HttpReply() { Close(); }

rt::Result<size_t> HttpReply::Read(char* buf, size_t n) {
  HttpTransfer& t = *transfer_;
  size_t count = 0;
  bool resume = false;
  {
    std::unique_lock lock(t.mu);
    t.cv.wait(lock, [&] { return t.read_pos < t.buffer.size() || t.finished || t.scope_ended; });
    if (t.scope_ended) {
      lock.unlock();
      t.owner->abort(transfer_);
      return rt::Fail(t.scope.Err());
    }
    if (t.read_pos < t.buffer.size()) {
      count = std::min(n, t.buffer.size() - t.read_pos);
      std::memcpy(buf, t.buffer.data() + t.read_pos, count);
      t.read_pos += count;
      if (t.read_pos == t.buffer.size() && t.paused) {
        t.paused = false;
        resume = true;
      }
    } else if (t.result != CURLE_OK) {
      return rt::Fail(t.failure());
    }
  }
  if (resume) t.owner->post(&HttpTransport::Impl::to_resume, transfer_);
  return count;
}

void HttpReply::Close() {
  if (closed_) return;
  closed_ = true;
  char buf[16 * 1024];
  for (size_t drained = 0; drained < kDrainLimit;) {
    auto got = Read(buf, std::min(sizeof buf, kDrainLimit - drained));
    if (!got || *got == 0) break;
    drained += *got;
  }
  transfer_->owner->abort(transfer_);
  transfer_->on_scope_end.Reset();
}

namespace {

rt::Error setHeaders(HttpTransfer& t, const HttpRequest& request);

rt::Error setupEasy(HttpTransfer& t, const HttpRequest& request, const TransportOptions& options,
                    const TlsMaterial& tls) {
  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 15000L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 90L);
  // Bodies arrive in large pieces: fewer callbacks and fewer wake-ups of the reader.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(kReceiveChunk));
  if (request.bypass_proxy) curl_easy_setopt(e, CURLOPT_PROXY, "");
  if (!options.unix_socket_path.empty()) {
    curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, options.unix_socket_path.c_str());
  }
  if (tls.Any()) {
    // The roots and identity go into each new TLS context; a cached store would be shared.
    curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &tls);
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

  const std::string& method = request.method;
  if (t.body_stream) {
    // Unknown length: HTTP/1.1 sends it chunked.
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kStreamChunk));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, onStreamRead);
    curl_easy_setopt(e, CURLOPT_READDATA, &t);
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    return setHeaders(t, request);
  }
  bool has_body = t.body.has_value();
  if (!has_body && (method == "POST" || method == "PUT" || method == "PATCH")) {
    // Like other HTTP clients, announce an empty body rather than none for these methods.
    t.body = BodySource::FromString("");
    has_body = true;
  }
  if (has_body) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body->length));
    if (t.body->bytes) {
      // t.body, and so the bytes, live as long as the transfer.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.body->bytes->data());
    } else {
      curl_easy_setopt(e, CURLOPT_READFUNCTION, onRead);
      curl_easy_setopt(e, CURLOPT_READDATA, &t);
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, onSeek);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
    }
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  return setHeaders(t, request);
}

rt::Error setHeaders(HttpTransfer& t, const HttpRequest& request) {
  if (rt::Error err = CheckRequestHeaders(request.headers)) return err;
  for (const auto& [name, value] : request.headers) {
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    t.header_list = curl_slist_append(t.header_list, line.c_str());
  }
  // Remove what libcurl would add of its own.
  for (std::string_view name : {"Accept", "Content-Type", "Expect"}) {
    if (std::none_of(request.headers.begin(), request.headers.end(),
                     [&](const auto& h) { return util::EqualFold(h.first, name); })) {
      std::string line = std::string(name) + ":";
      t.header_list = curl_slist_append(t.header_list, line.c_str());
    }
  }
  curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, t.header_list);
  return {};
}

}  // namespace

namespace {

size_t onStreamRead(char* buf, size_t size, size_t n, void* user) {
  return BodyStreamAccess::read(*static_cast<HttpTransfer*>(user), buf, size * n);
}

}  // namespace

std::function<void()> BodyStreamAccess::resumer(HttpTransfer& t) {
  HttpTransport::Impl* owner = t.owner;
  return [owner, weak = t.self] {
    if (auto t = weak.lock()) owner->post(&HttpTransport::Impl::to_resume, std::move(t));
  };
}

HttpTransport::HttpTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpTransport::~HttpTransport() {
  impl_->wake([this] { impl_->stopping = true; });
  impl_->worker.Wait();
}

const TransportOptions& HttpTransport::options() const { return impl_->options; }
const TlsMaterial& HttpTransport::tls() const { return *impl_->tls; }
Resolver& HttpTransport::resolver() { return impl_->resolver; }

void HttpTransport::CloseIdleConnections() {
  impl_->wake([this] { impl_->close_idle = true; });
}

rt::Result<std::unique_ptr<HttpTransport>> HttpTransport::New(TransportOptions options) {
  initCurlOnce();
  auto impl = std::make_unique<Impl>();
  auto tls = TlsMaterial::Parse(options.extra_ca_pem, options.root_ca_pem, options.client_cert_pem,
                                options.client_key_pem);
  if (!tls) return rt::Fail(tls.error());
  impl->tls = std::move(*tls);
  impl->options = std::move(options);
  impl->multi = newMulti();
  impl->wakeup.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (impl->multi == nullptr || !impl->wakeup.Valid()) {
    return rt::Fail(rt::Error("cannot set up the HTTP client"));
  }
  Impl* raw = impl.get();
  impl->worker.Spawn("http-worker", [raw] { raw->run(); });
  return std::unique_ptr<HttpTransport>(new HttpTransport(std::move(impl)));
}

rt::Result<std::unique_ptr<HttpReply>> HttpTransport::RoundTrip(const rt::Scope& scope,
                                                                HttpRequest request) {
  auto t = std::make_shared<HttpTransfer>(std::move(request.body), impl_->easy_pool);
  t->body_stream = request.body_stream;
  t->self = t;
  t->owner = impl_.get();
  t->scope = scope;
  t->easy = impl_->easy_pool->Take();
  if (t->easy == nullptr) return rt::Fail(rt::Error("cannot set up the HTTP request"));
  if (rt::Error err = setupEasy(*t, request, impl_->options, *impl_->tls)) return rt::Fail(err);

  impl_->post(&Impl::to_add, t);
  Impl* owner = impl_.get();
  t->on_scope_end = scope.OnDone([weak = std::weak_ptr<HttpTransfer>(t), owner] {
    std::shared_ptr<HttpTransfer> t = weak.lock();
    if (!t) return;
    {
      std::lock_guard lock(t->mu);
      t->scope_ended = true;
      t->cv.notify_all();
    }
    owner->post(&Impl::to_remove, t);
  });

  std::unique_lock lock(t->mu);
  t->cv.wait(lock, [&] { return t->headers_done || t->finished || t->scope_ended; });
  if (t->scope_ended) {
    lock.unlock();
    owner->abort(t);
    t->on_scope_end.Reset();
    return rt::Fail(scope.Err());
  }
  if (!t->headers_done) {
    rt::Error err = t->result == CURLE_OK ? rt::Error("no reply from server") : t->failure();
    lock.unlock();
    t->on_scope_end.Reset();
    return rt::Fail(err);
  }
  int status = t->status;
  HeaderList headers = t->headers;
  int64_t length = t->content_length;
  lock.unlock();
  return std::unique_ptr<HttpReply>(
      new HttpReply(std::move(t), status, std::move(headers), length));
}

}  // namespace brelmoth::http
