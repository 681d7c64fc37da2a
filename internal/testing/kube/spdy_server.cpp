/*
 * Runs the server end of a SPDY connection over an upgraded TLS connection. The reader thread cuts
 * the incoming bytes into frames, passes control frames to handleControl and data frames to the
 * caller's handler, and reports the end of each open stream when the connection ends. Other
 * threads send through the stream table that the reader fills from SYN_STREAM frames. One mutex
 * covers that table, the closed flag, the deflater and the writes, and it is released before a
 * handler runs so that the handler may call Send.
 */
#include "internal/testing/kube/spdy_server.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "internal/kube/spdy.h"
#include "internal/util/strings.h"

namespace brelmoth::testing::kube {
namespace {

// The preset dictionary is a constant of the protocol, so the fake shares the client's copy;
// everything else of the protocol it reads and writes on its own.
const Bytef* dictionary() {
  return reinterpret_cast<const Bytef*>(::brelmoth::kube::spdy::HeaderDictionary().data());
}
uInt dictionarySize() {
  return static_cast<uInt>(::brelmoth::kube::spdy::HeaderDictionary().size());
}

constexpr uint16_t kVersion = 3;
constexpr uint16_t kSynStream = 1, kSynReply = 2, kRstStream = 3, kSettings = 4, kPing = 6,
                   kGoAway = 7, kHeaders = 8, kWindowUpdate = 9;
constexpr uint8_t kFlagFin = 0x01;
constexpr size_t kMaxData = 32 * 1024;

// The caller makes sure that four bytes exist at `at`. Going through unsigned char stops a byte
// such as 0x80 from being sign-extended over the higher bits.
uint32_t be32(std::string_view s, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

void put32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

// The top bit of the first byte marks a control frame. A PING with a 4-byte body starts 80 03 00
// 06 00 00 00 04: version, type, flags, then a 24-bit length. A longer body would spill into the
// flags.
std::string controlFrame(uint16_t type, uint8_t flags, const std::string& body) {
  std::string out;
  out += static_cast<char>(0x80 | (kVersion >> 8));
  out += static_cast<char>(kVersion & 0xff);
  out += static_cast<char>(type >> 8);
  out += static_cast<char>(type & 0xff);
  put32(out, static_cast<uint32_t>(flags) << 24 | static_cast<uint32_t>(body.size()));
  return out + body;
}

std::string dataFrame(uint32_t stream, uint8_t flags, std::string_view data) {
  std::string out;
  put32(out, stream & 0x7fffffff);
  put32(out, static_cast<uint32_t>(flags) << 24 | static_cast<uint32_t>(data.size()));
  out += data;
  return out;
}

}  // namespace

// Both streams last as long as the session because each header block may refer back to earlier
// ones. The deflater gets its dictionary up front, whereas the inflater can take it only once the
// data asks for it.
struct SpdySession::Zlib {
  z_stream in{};
  z_stream out{};
  Zlib() {
    inflateInit(&in);
    deflateInit(&out, Z_DEFAULT_COMPRESSION);
    deflateSetDictionary(&out, dictionary(), dictionarySize());
  }
  ~Zlib() {
    inflateEnd(&in);
    deflateEnd(&out);
  }
};

SpdySession::SpdySession(TlsConn& conn, std::string leftover, DataHandler on_data,
                         std::function<void()> on_closed)
    : conn_(conn),
      buf_(std::move(leftover)),
      on_data_(std::move(on_data)),
      on_closed_(std::move(on_closed)),
      zlib_(std::make_unique<Zlib>()) {
  // Started last, since the thread uses the members set up above at once.
  reader_.Spawn("kube-spdy-read", [this] { readLoop(); });
}

SpdySession::~SpdySession() {
  // Ending the connection first gets the reader out of a blocking read. Waiting for it then keeps
  // the members alive until it is done with them.
  Close(std::chrono::milliseconds(0));
  reader_.Wait();
}

// Callers hold mu_, which keeps frames from different threads from mixing on the wire.
bool SpdySession::writeFrame(const std::string& frame) { return conn_.Write(frame); }

std::optional<std::vector<std::pair<std::string, std::string>>> SpdySession::inflateHeaders(
    std::string_view block) {
  std::string plain;
  z_stream& z = zlib_->in;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
  z.avail_in = static_cast<uInt>(block.size());
  char chunk[4096];
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    int r = inflate(&z, Z_SYNC_FLUSH);
    // Happens on the first block, whose zlib header names a dictionary. No output has been
    // produced yet, so the loop can simply try again.
    if (r == Z_NEED_DICT) {
      if (inflateSetDictionary(&z, dictionary(), dictionarySize()) != Z_OK) {
        return std::nullopt;
      }
      continue;
    }
    // Z_BUF_ERROR only means that no progress was possible. If a block inflates to exactly 4096
    // bytes, the first pass fills the chunk and the second one ends here with nothing to add.
    if (r != Z_OK && r != Z_BUF_ERROR) return std::nullopt;
    plain.append(chunk, sizeof chunk - z.avail_out);
    if (z.avail_in == 0 && z.avail_out != 0) break;
  }
  std::vector<std::pair<std::string, std::string>> headers;
  if (plain.size() < 4) return std::nullopt;
  uint32_t count = be32(plain, 0);
  size_t at = 4;
  // Each name and value has a 4-byte length before it, so one header "a: b" takes 4 + 5 + 5 = 14
  // bytes. Both checks run before the bytes are touched, so a count or length that is too large
  // ends in nullopt.
  for (uint32_t i = 0; i < count; ++i) {
    std::string parts[2];
    for (std::string& part : parts) {
      if (at + 4 > plain.size()) return std::nullopt;
      uint32_t len = be32(plain, at);
      at += 4;
      if (at + len > plain.size()) return std::nullopt;
      part = plain.substr(at, len);
      at += len;
    }
    headers.emplace_back(util::ToLower(parts[0]), parts[1]);
  }
  return headers;
}

std::string SpdySession::deflateHeaders(
    const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string plain;
  put32(plain, static_cast<uint32_t>(headers.size()));
  for (const auto& [name, value] : headers) {
    put32(plain, static_cast<uint32_t>(name.size()));
    plain += name;
    put32(plain, static_cast<uint32_t>(value.size()));
    plain += value;
  }
  std::string out;
  z_stream& z = zlib_->out;
  z.next_in = reinterpret_cast<Bytef*>(plain.data());
  z.avail_in = static_cast<uInt>(plain.size());
  char chunk[4096];
  do {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    // A sync flush pushes out the whole block, so the client can decode it at once, yet keeps the
    // compression history for the next one. A full chunk means more output may be waiting.
    deflate(&z, Z_SYNC_FLUSH);
    out.append(chunk, sizeof chunk - z.avail_out);
  } while (z.avail_out == 0);
  return out;
}

void SpdySession::readLoop() {
  char chunk[65536];
  // Tops buf_ up to `want` bytes and may read beyond them; the surplus stays for the next frame.
  // Bytes left over from the upgrade are used first.
  auto fill = [&](size_t want) {
    while (buf_.size() < want) {
      size_t n = conn_.Read(chunk, sizeof chunk);
      if (n == 0) return false;
      buf_.append(chunk, n);
    }
    return true;
  };
  while (fill(8)) {
    uint32_t word0 = be32(buf_, 0), word1 = be32(buf_, 4);
    uint8_t flags = static_cast<uint8_t>(word1 >> 24);
    size_t length = word1 & 0xffffff;
    if (!fill(8 + length)) break;
    // Copied out because the erase below shifts the buffer under any view into it.
    std::string body = buf_.substr(8, length);
    buf_.erase(0, 8 + length);
    if (word0 & 0x80000000) {
      if (!handleControl(static_cast<uint16_t>(word0 & 0xffff), flags, body)) break;
      continue;
    }
    uint32_t id = word0 & 0x7fffffff;
    std::string type;
    {
      std::lock_guard lock(mu_);
      for (auto& [t, s] : streams_) {
        if (s.id == id) {
          type = t;
          if (flags & kFlagFin) s.remote_closed = true;
        }
      }
    }
    if (type.empty()) continue;  // data for a stream never opened: dropped
    on_data_(type, body, (flags & kFlagFin) != 0);
    if (!body.empty()) {
      std::lock_guard lock(mu_);
      // Stream 0 stands for the window of the whole connection. Both windows must be returned, or
      // the client would stop sending once one is used up.
      for (uint32_t stream : {id, 0u}) {
        std::string update;
        put32(update, stream);
        put32(update, static_cast<uint32_t>(body.size()));
        writeFrame(controlFrame(kWindowUpdate, 0, update));
      }
    }
  }
  // Streams the client had not finished get a closing call with fin set, so a handler waiting for
  // the end of input is released. The calls come after the lock is dropped, and on_closed_ comes
  // last.
  std::vector<std::string> open;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [t, s] : streams_) {
      if (!s.remote_closed) open.push_back(t);
      s.remote_closed = true;
    }
    cv_.notify_all();
  }
  for (const std::string& t : open) on_data_(t, "", true);
  if (on_closed_) on_closed_();
}

// Returning false makes readLoop stop and end the session.
bool SpdySession::handleControl(uint16_t type, uint8_t flags, std::string_view body) {
  switch (type) {
    case kSynStream: {
      // Ten fixed bytes come before the header block: stream id, associated stream id, priority
      // and slot.
      if (body.size() < 10) return false;
      uint32_t id = be32(body, 0) & 0x7fffffff;
      auto headers = inflateHeaders(body.substr(10));
      if (!headers) return false;
      std::string stream_type;
      for (const auto& [name, value] : *headers) {
        if (name == "streamtype") stream_type = value;
      }
      // The reply is written under the same lock that adds the stream. Send finds a stream only
      // through that table, so its data cannot overtake the SYN_REPLY.
      std::lock_guard lock(mu_);
      std::string reply;
      put32(reply, id);
      reply += deflateHeaders({});
      writeFrame(controlFrame(kSynReply, 0, reply));
      Stream& s = streams_[stream_type];
      s.id = id;
      s.remote_closed = (flags & kFlagFin) != 0;
      cv_.notify_all();
      return true;
    }
    case kRstStream: {
      if (body.size() < 8) return false;
      uint32_t id = be32(body, 0) & 0x7fffffff;
      std::string gone;
      {
        std::lock_guard lock(mu_);
        for (auto& [t, s] : streams_) {
          // A stream whose client side has already ended is passed over, so its handler gets no
          // second fin from here.
          if (s.id == id && !s.remote_closed) {
            s.remote_closed = s.local_closed = true;
            gone = t;
          }
        }
      }
      if (!gone.empty()) on_data_(gone, "", true);
      return true;
    }
    case kPing: {
      std::lock_guard lock(mu_);
      writeFrame(controlFrame(kPing, 0, std::string(body)));
      return true;
    }
    case kGoAway:
      return false;
    case kSynReply:
    case kSettings:
    case kHeaders:
    case kWindowUpdate:
    default:
      return true;
  }
}

bool SpdySession::WaitForStreams(const std::vector<std::string>& types,
                                 std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // A closed session also ends the wait, and the last test turns that case into false.
  return cv_.wait_for(lock, timeout, [&] {
    return closed_ || std::all_of(types.begin(), types.end(),
                                  [&](const std::string& t) { return streams_.contains(t); });
  }) && !closed_;
}

bool SpdySession::HasStream(const std::string& type) const {
  std::lock_guard lock(mu_);
  return streams_.contains(type);
}

bool SpdySession::Send(const std::string& type, std::string_view data, bool fin) {
  std::lock_guard lock(mu_);
  auto it = streams_.find(type);
  if (it == streams_.end() || it->second.local_closed) return false;
  uint32_t id = it->second.id;
  // The body runs at least once so that a FIN can go out without data. With fin, 70000 bytes
  // become frames of 32768, 32768 and 4464 bytes, the last one carrying the FIN. Empty data
  // without fin writes nothing and returns true.
  do {
    std::string_view part = data.substr(0, kMaxData);
    data.remove_prefix(part.size());
    bool last = data.empty() && fin;
    if (!part.empty() || last) {
      if (!writeFrame(dataFrame(id, last ? kFlagFin : 0, part))) return false;
    }
  } while (!data.empty());
  if (fin) it->second.local_closed = true;
  return true;
}

void SpdySession::Close(std::chrono::milliseconds linger) {
  std::unique_lock lock(mu_);
  // A repeated call, or one after the client has left, skips the farewell and goes straight to
  // Shutdown.
  if (!conn_.IsShutdown() && !closed_) {
    std::string body;
    put32(body, 0);
    put32(body, 0);
    writeFrame(controlFrame(kGoAway, 0, body));
    // Half-close and let the client read the rest and hang up: closing with its late frames
    // unread would reset the connection and could cost it our last data.
    conn_.CloseWrite();
    // The wait releases mu_, which the reader needs in order to set closed_.
    cv_.wait_for(lock, linger, [&] { return closed_; });
  }
  closed_ = true;
  cv_.notify_all();
  conn_.Shutdown();
}

bool SpdySession::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace brelmoth::testing::kube
