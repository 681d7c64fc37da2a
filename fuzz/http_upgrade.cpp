// The reply to an upgrade request as a peer sends it: the head (internal/http/head.h), its
// framing, and a chunked body fed whole and in pieces.
#include <string>

#include "fuzz/fuzz_util.h"
#include "internal/http/head.h"

namespace {

using namespace brelmoth;

struct Decoded {
  std::string body, error;
  size_t used = 0;
  bool done = false;
};

// Feeds the decoder until it is done or fails, adding up the bytes it used. On failure the body
// may be partial.
Decoded dechunk(std::string_view in, size_t step) {
  Decoded d;
  http::ChunkedDecoder decoder;
  // Stopping at Done leaves whatever follows the body unfed, so used marks where the body ends.
  for (size_t i = 0; i < in.size() && !decoder.Done(); i += step) {
    std::string_view piece = in.substr(i, step);
    auto used = decoder.Feed(piece, d.body);
    if (!used) {
      d.error = used.error().Message();
      return d;
    }
    fuzz::Check(*used <= piece.size(), "the decoder used more than it was given");
    d.used += *used;
    // Feed may leave bytes unused only because the body ended inside this piece; otherwise they
    // would be lost, as the next piece starts after them.
    if (*used < piece.size()) fuzz::Check(decoder.Done(), "bytes left over before the end");
  }
  d.done = decoder.Done();
  return d;
}

void checkBody(std::string_view rest) {
  Decoded whole = dechunk(rest, rest.size() + 1);
  Decoded pieces = dechunk(rest, fuzz::PieceSize(rest));
  fuzz::Check(whole.error == pieces.error, "where the body was cut changed its error");
  // After an error only the messages must agree; how much body was decoded by then is not
  // compared.
  if (!whole.error.empty()) return;
  fuzz::Check(whole.body == pieces.body, "where the body was cut changed its bytes");
  fuzz::Check(whole.done == pieces.done && whole.used == pieces.used,
              "where the body was cut changed where it ends");
  // Chunk framing only adds bytes around the data, so decoding can never grow it.
  fuzz::Check(whole.body.size() <= rest.size(), "a body longer than its encoding");
}

// The head's verdict on a part of the input: wait for more, or what the whole input gets.
void checkHeadCuts(std::string_view in, const rt::Result<size_t>& whole) {
  // Tries seven prefixes, in eighths of the input: 80 bytes are cut at 10, 20 and so on up to 70.
  for (size_t k = 1; k < 8; ++k) {
    auto part = http::FindReplyHead(in.substr(0, in.size() * k / 8));
    // Zero means the head is not complete yet, which is allowed for any prefix. With a 35-byte
    // head in those 80 bytes, the cuts at 10 to 30 may wait, but one at 40 that answers must say
    // 35.
    if (part && *part == 0) continue;
    fuzz::Check(part.has_value() == whole.has_value(),
                "where the head was cut changed whether it was read");
    if (part) {
      fuzz::Check(*part == *whole, "where the head was cut changed its length");
    } else {
      fuzz::Check(part.error().Message() == whole.error().Message(),
                  "where the head was cut changed its error");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::Bytes(data, size);
  auto length = http::FindReplyHead(in);
  checkHeadCuts(in, length);
  // A refused or unfinished head has nothing more to parse, though its cuts were already compared
  // above.
  if (!length || *length == 0) return 0;
  fuzz::Check(*length <= in.size(), "a head longer than the input");
  fuzz::Check(*length <= http::kMaxReplyHead, "a head longer than its limit");
  auto head = http::ParseReplyHead(in.substr(0, *length));
  if (!head) return 0;
  fuzz::Check(head->status >= 100 && head->status <= 999, "a status outside three digits");
  for (const auto& [name, value] : head->headers) {
    fuzz::Check(!name.empty(), "an empty header name");
    // The explicit length 3 keeps the NUL in the search set; a plain literal would end before it.
    fuzz::Check(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos,
                "CR, LF or NUL in a header value");
  }
  // Framing depends on the request's method as well as the head, since a reply to HEAD carries no
  // body whatever its headers say.
  for (std::string_view method : {"GET", "HEAD", "POST"}) {
    auto framing = http::FrameReply(method, *head);
    if (!framing) continue;
    if (framing->kind == http::BodyFraming::kLength) {
      fuzz::Check(framing->length >= 0, "a negative length");
    }
    if (framing->kind == http::BodyFraming::kChunked) checkBody(in.substr(*length));
  }
  return 0;
}
