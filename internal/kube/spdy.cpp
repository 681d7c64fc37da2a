/*
 * Translates between Frame records and the bytes of SPDY frames, in both directions. The encoder
 * appends each finished frame to the caller's string; the decoder collects bytes through Feed and
 * hands out whole frames through Next. Header blocks pass through one zlib stream that lives as
 * long as its encoder or decoder, so later blocks lean on earlier ones: frames must be sent in the
 * order they were encoded and fed in the order they came. A zlib failure is therefore final for
 * the object it happens in.
 */
#include "internal/kube/spdy.h"

#include <zlib.h>

#include <cstring>

namespace brelmoth::kube::spdy {

namespace {

// Big-endian, highest byte first: 0x01020304 becomes the bytes 01 02 03 04.
void put32(std::string& out, uint32_t v) {
  char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
               static_cast<char>(v)};
  out.append(b, 4);
}

uint32_t get32(std::string_view b, size_t at) {
  // The step through unsigned char keeps a byte such as 0xff from being sign-extended to
  // 0xffffffff where char is signed. Nothing here checks the range; callers make sure that four
  // bytes are there.
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])); };
  return (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
}

constexpr uint32_t kStreamMask = 0x7fffffff;

// The 8-byte head of a control frame followed by its body.
void controlFrame(std::string& out, FrameType type, uint8_t flags, std::string_view body) {
  // The top bit marks a control frame; the next 15 bits hold the version and the low 16 the type.
  put32(out, 0x80000000u | (uint32_t{kVersion} << 16) | static_cast<uint16_t>(type));
  // The length shares its word with the flags and has only 24 bits, which is why Encode checks the
  // size before calling.
  put32(out, (uint32_t{flags} << 24) | static_cast<uint32_t>(body.size()));
  out.append(body);
}

// Writes the count, then each name and value with its length before it, in the order given and
// uncompressed. One pair "a", "b" takes 4 + 5 + 5 = 14 bytes.
void appendHeaderBlock(std::string& out, const Headers& headers) {
  put32(out, static_cast<uint32_t>(headers.size()));
  for (const auto& [name, value] : headers) {
    put32(out, static_cast<uint32_t>(name.size()));
    out.append(name);
    put32(out, static_cast<uint32_t>(value.size()));
    out.append(value);
  }
}

rt::Error protocolError(std::string_view what) { return rt::Errorf("spdy: {}", what); }

}  // namespace

// --- encoder ----------------------------------------------------------------------------------

struct FrameEncoder::Zlib {
  z_stream z{};
  bool ok = false;
  Zlib() {
    if (deflateInit(&z, Z_DEFAULT_COMPRESSION) != Z_OK) return;
    auto dict = HeaderDictionary();
    // The dictionary must be set before the first deflate call, and the peer must prime its
    // inflater with the same bytes.
    ok = deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dict.data()),
                              static_cast<uInt>(dict.size())) == Z_OK;
  }
  ~Zlib() { deflateEnd(&z); }

  rt::Error compress(std::string_view in, std::string& out) {
    if (!ok) return protocolError("the header compressor failed");
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    char chunk[4096];
    do {
      z.next_out = reinterpret_cast<Bytef*>(chunk);
      z.avail_out = sizeof(chunk);
      // A sync flush brings out all the input so far at a byte boundary but keeps the stream open,
      // so the peer can read this block at once and the next one can still refer back to it. A
      // full chunk means that more may be waiting; if nothing was, the next call gives
      // Z_BUF_ERROR, which is no failure.
      int rc = deflate(&z, Z_SYNC_FLUSH);
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        ok = false;
        return protocolError("the header compressor failed");
      }
      out.append(chunk, sizeof(chunk) - z.avail_out);
    } while (z.avail_out == 0);
    return {};
  }
};

FrameEncoder::FrameEncoder() : z_(std::make_unique<Zlib>()) {}
FrameEncoder::~FrameEncoder() = default;

// On failure `out` stays untouched, because a frame is checked, and a control frame's body built,
// before anything is appended to it.
rt::Error FrameEncoder::Encode(const Frame& f, std::string& out) {
  // A data frame is known by the 0 in the top bit of its first word, so a 32-bit stream ID there
  // would read as a control frame.
  if (f.stream_id > kStreamMask || f.associated_id > kStreamMask || f.delta > kStreamMask) {
    return protocolError("a stream ID or window delta over 31 bits");
  }
  std::string body;
  switch (f.type) {
    case FrameType::kData:
      if (f.data.size() > kMaxFrameLength) return protocolError("a data frame over 16 MiB");
      put32(out, f.stream_id);
      put32(out, (uint32_t{f.flags} << 24) | static_cast<uint32_t>(f.data.size()));
      out.append(f.data);
      return {};
    case FrameType::kSynStream:
      put32(body, f.stream_id);
      put32(body, f.associated_id);
      // Priority sits in the top three bits of its byte: 5 becomes 0xa0, and the decoder shifts it
      // back down.
      body.push_back(static_cast<char>((f.priority & 7) << 5));
      body.push_back(static_cast<char>(f.slot));
      break;
    case FrameType::kSynReply:
    case FrameType::kHeaders:
      put32(body, f.stream_id);
      break;
    case FrameType::kRstStream:
      put32(body, f.stream_id);
      put32(body, f.status);
      break;
    case FrameType::kSettings:
      put32(body, static_cast<uint32_t>(f.settings.size()));
      for (const Setting& s : f.settings) {
        put32(body, (uint32_t{s.flags} << 24) | (s.id & 0xffffff));
        put32(body, s.value);
      }
      break;
    case FrameType::kPing:
      put32(body, f.ping_id);
      break;
    case FrameType::kGoAway:
      put32(body, f.stream_id);
      put32(body, f.status);
      break;
    case FrameType::kWindowUpdate:
      put32(body, f.stream_id);
      put32(body, f.delta);
      break;
  }
  if (f.type == FrameType::kSynStream || f.type == FrameType::kSynReply ||
      f.type == FrameType::kHeaders) {
    std::string block;
    appendHeaderBlock(block, f.headers);
    if (auto err = z_->compress(block, body)) return err;
  }
  if (body.size() > kMaxFrameLength) return protocolError("a control frame over 16 MiB");
  controlFrame(out, f.type, f.flags, body);
  return {};
}

// --- decoder ----------------------------------------------------------------------------------

struct FrameDecoder::Zlib {
  z_stream z{};
  bool ok = false;
  Zlib() { ok = inflateInit(&z) == Z_OK; }
  ~Zlib() { inflateEnd(&z); }

  rt::Error inflateBlock(std::string_view in, std::string& out) {
    if (!ok) return protocolError("the header decompressor failed");
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    char chunk[4096];
    for (;;) {
      z.next_out = reinterpret_cast<Bytef*>(chunk);
      z.avail_out = sizeof(chunk);
      int rc = inflate(&z, Z_SYNC_FLUSH);
      // The stream asks for its dictionary at the start, before it gives any output, so nothing is
      // lost when the loop goes round without appending the chunk.
      if (rc == Z_NEED_DICT) {
        auto dict = HeaderDictionary();
        if (inflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dict.data()),
                                 static_cast<uInt>(dict.size())) != Z_OK) {
          ok = false;
          return protocolError("a header block uses another dictionary");
        }
        continue;
      }
      // Z_STREAM_END lands here too: a peer that closes its stream leaves nothing for later blocks
      // to continue from.
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        ok = false;
        return protocolError("a header block is not valid zlib data");
      }
      out.append(chunk, sizeof(chunk) - z.avail_out);
      // Tested after each chunk of at most 4096 bytes, so a small input that expands hugely is
      // stopped early instead of filling memory.
      if (out.size() > kMaxHeaderBlock) {
        ok = false;
        return protocolError("a header block expands past 1 MiB");
      }
      if (z.avail_out != 0) break;  // everything the input gives is out
    }
    if (z.avail_in != 0) {
      ok = false;
      return protocolError("a header block is not valid zlib data");
    }
    return {};
  }
};

FrameDecoder::FrameDecoder() : z_(std::make_unique<Zlib>()) {}
FrameDecoder::~FrameDecoder() = default;

// Consumed bytes are dropped when nothing else is left, or when they exceed both 64 KiB and half
// the buffer. Waiting that long keeps the cost of moving the remaining bytes small against the
// bytes consumed.
void FrameDecoder::Feed(std::string_view bytes) {
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > (1u << 16) && pos_ * 2 > buf_.size()) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(bytes);
}

// Gives a frame, an empty optional when more bytes are needed, or an error. One Feed may bring
// several frames, so call it until it comes back empty. An error is kept in failed_ and returned
// by each later call, since decoding can't pick up again in the middle of a broken stream.
rt::Result<std::optional<Frame>> FrameDecoder::Next() {
  for (;;) {
    if (failed_) return rt::Fail(failed_);
    std::string_view rest(buf_.data() + pos_, buf_.size() - pos_);
    if (rest.size() < 8) return std::optional<Frame>();
    uint32_t first = get32(rest, 0);
    uint32_t second = get32(rest, 4);
    uint8_t flags = static_cast<uint8_t>(second >> 24);
    size_t length = second & 0xffffff;
    // Judged from the head alone, before the body has arrived, so that an oversized frame isn't
    // collected first.
    if (length > max_frame) {
      failed_ = protocolError("a frame is larger than allowed");
      continue;
    }
    if (rest.size() < 8 + length) return std::optional<Frame>();
    std::string_view body = rest.substr(8, length);
    pos_ += 8 + length;
    if ((first & 0x80000000u) == 0) {
      Frame f;
      f.type = FrameType::kData;
      f.stream_id = first & kStreamMask;
      f.flags = flags;
      f.data.assign(body);
      return std::optional<Frame>(std::move(f));
    }
    uint16_t version = static_cast<uint16_t>((first >> 16) & 0x7fff);
    if (version != kVersion) {
      failed_ = protocolError("a frame of another protocol version");
      continue;
    }
    auto frame = control(static_cast<uint16_t>(first & 0xffff), flags, body);
    if (!frame) {
      failed_ = frame.error();
      continue;
    }
    if (*frame) return frame;  // unknown types come back empty and are skipped
  }
}

rt::Result<Headers> FrameDecoder::headerBlock(std::string_view compressed) {
  std::string block;
  if (auto err = z_->inflateBlock(compressed, block)) return rt::Fail(err);
  auto bad = [] { return rt::Fail(protocolError("a malformed header block")); };
  if (block.size() < 4) return bad();
  uint32_t count = get32(block, 0);
  size_t at = 4;
  Headers headers;
  for (uint32_t i = 0; i < count; ++i) {
    std::string_view parts[2];
    for (auto& part : parts) {
      // `at` never passes the block's size, so these subtractions can't wrap. They also bound a
      // huge count: the loop stops at the first pair that isn't there.
      if (block.size() - at < 4) return bad();
      uint32_t len = get32(block, at);
      at += 4;
      if (block.size() - at < len) return bad();
      part = std::string_view(block).substr(at, len);
      at += len;
    }
    if (parts[0].empty()) return bad();
    headers.emplace_back(parts[0], parts[1]);
  }
  if (at != block.size()) return bad();
  return headers;
}

rt::Result<std::optional<Frame>> FrameDecoder::control(uint16_t type, uint8_t flags,
                                                       std::string_view body) {
  Frame f;
  f.flags = flags;
  // Guards the fixed fields, which get32 and the direct indexing below read without a range check.
  auto need = [&](size_t n) -> rt::Error {
    if (body.size() < n) return protocolError("a control frame is too short");
    return {};
  };
  switch (static_cast<FrameType>(type)) {
    case FrameType::kSynStream: {
      if (auto err = need(10)) return rt::Fail(err);
      f.type = FrameType::kSynStream;
      f.stream_id = get32(body, 0) & kStreamMask;
      f.associated_id = get32(body, 4) & kStreamMask;
      f.priority = static_cast<uint8_t>(static_cast<unsigned char>(body[8]) >> 5);
      f.slot = static_cast<uint8_t>(body[9]);
      auto h = headerBlock(body.substr(10));
      if (!h) return rt::Fail(h.error());
      f.headers = std::move(*h);
      break;
    }
    case FrameType::kSynReply:
    case FrameType::kHeaders: {
      if (auto err = need(4)) return rt::Fail(err);
      f.type = static_cast<FrameType>(type);
      f.stream_id = get32(body, 0) & kStreamMask;
      auto h = headerBlock(body.substr(4));
      if (!h) return rt::Fail(h.error());
      f.headers = std::move(*h);
      break;
    }
    case FrameType::kRstStream:
    case FrameType::kGoAway:
    case FrameType::kWindowUpdate:
      if (auto err = need(8)) return rt::Fail(err);
      f.type = static_cast<FrameType>(type);
      f.stream_id = get32(body, 0) & kStreamMask;
      if (f.type == FrameType::kWindowUpdate) {
        f.delta = get32(body, 4) & kStreamMask;
      } else {
        f.status = get32(body, 4);
      }
      break;
    case FrameType::kSettings: {
      if (auto err = need(4)) return rt::Fail(err);
      f.type = FrameType::kSettings;
      uint32_t count = get32(body, 0);
      // Dividing the size avoids the overflow that 8 * count could have: a 20-byte body has room
      // for (20 - 4) / 8 = 2 entries.
      if ((body.size() - 4) / 8 < count) return rt::Fail(protocolError("a short SETTINGS frame"));
      for (uint32_t i = 0; i < count; ++i) {
        uint32_t head = get32(body, 4 + 8 * i);
        f.settings.push_back(
            Setting{static_cast<uint8_t>(head >> 24), head & 0xffffff, get32(body, 8 + 8 * i)});
      }
      break;
    }
    case FrameType::kPing:
      if (auto err = need(4)) return rt::Fail(err);
      f.type = FrameType::kPing;
      f.ping_id = get32(body, 0);
      break;
    default:
      return std::optional<Frame>();
  }
  return std::optional<Frame>(std::move(f));
}

}  // namespace brelmoth::kube::spdy
