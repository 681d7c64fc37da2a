// HTTP/1.1 heads as bytes (internal to module http): the request head an upgrade writes and the
// reply head and body framing it reads back. Pure functions and a byte-fed decoder, with no
// socket and no state beyond their arguments, so that every rule can be driven from a table or
// a fuzzer.
//
// Requests are written by the rules libcurl follows for the transport's other requests, so a
// server sees one client: request line, one Host (the caller's value in its place when given),
// the caller's headers in order (an empty value as "Name:"), then Content-Length when there is
// a body.
//
// Replies are read by RFC 9112, strictly: lines end in CRLF (a bare CR or LF is refused), an
// obs-fold becomes one space in the value it continues, no white space between a field name and
// its colon, no NUL, CR or LF in a value, at most one Content-Length value (repeats of one value
// are the same value), chunked at most once, a body whose final transfer coding is not chunked
// read to the end of the connection, never Content-Length beside Transfer-Encoding, strict
// hexadecimal chunk sizes within 63 bits. A reply that could be framed two ways is refused,
// never guessed at. A verdict depends only on the bytes, never on where the stream was cut.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/http/transport.h"
#include "internal/rt/error.h"

namespace brelmoth::http {

// The longest reply head read; a longer one is refused.
inline constexpr size_t kMaxReplyHead = 64 * 1024;

// Spaces, tabs, CR and LF cut from both ends of a header name or value.
std::string_view TrimHeaderSpace(std::string_view s);

// Fails with `invalid "<name>" header` when a request header could end the head early or add
// another: a name that is empty or holds ':', CR, LF or NUL, or a value that holds CR, LF or NUL.
rt::Error CheckRequestHeaders(const HeaderList& headers);

// The request target of a path and query as libcurl puts it on the request line: every byte
// that cannot stand there (a control, a space, DEL or a byte over 0x7f) percent-encoded; every
// other byte, "%" included, as it is. An empty path becomes "/".
std::string EncodeRequestTarget(std::string_view path_and_query);

// The request head, blank line included. `host` is the Host value the URL gives (used when the
// caller sets none); `content_length` is -1 for no body. Fails as CheckRequestHeaders does, and
// when the caller sets Content-Length or Transfer-Encoding itself (the writer frames the body).
rt::Result<std::string> WriteRequestHead(std::string_view method, std::string_view target,
                                         std::string_view host, const HeaderList& headers,
                                         int64_t content_length);

// The length of the reply head at the start of `bytes`, its blank line included (at most
// kMaxReplyHead); 0 while it is incomplete. Fails when what is there already breaks the line
// rules or cannot end within kMaxReplyHead.
rt::Result<size_t> FindReplyHead(std::string_view bytes);

struct ReplyHead {
  int status = 0;
  int minor_version = 1;  // HTTP/1.x
  HeaderList headers;     // names as sent, values without surrounding white space
};

// Parses a whole reply head (as FindReplyHead measured it).
rt::Result<ReplyHead> ParseReplyHead(std::string_view head);

// How a reply's body is delimited.
struct BodyFraming {
  enum Kind { kNone, kLength, kChunked, kToClose };
  Kind kind = kNone;
  int64_t length = 0;  // kLength
};

// The framing of a reply to a request of `method`: none for HEAD and for 1xx, 204 and 304
// replies; else by Transfer-Encoding, Content-Length or the end of the connection. Fails on a
// reply that could be framed two ways or not at all.
rt::Result<BodyFraming> FrameReply(std::string_view method, const ReplyHead& head);

// The one Content-Length value of a list of headers, or -1 when there is none. Fails on values
// that are not decimal digits, too large, or that differ.
rt::Result<int64_t> ContentLength(const HeaderList& headers);

// Decodes a chunked body fed in pieces cut anywhere. Trailer fields are checked as header lines
// and dropped. Not thread-safe.
class ChunkedDecoder {
 public:
  // Appends the data of `bytes` to `out` and returns how many bytes of `bytes` it used: all of
  // them, unless the body ended inside them (the rest is not the body's). Fails on a malformed
  // chunk; the decoder is unusable afterwards.
  rt::Result<size_t> Feed(std::string_view bytes, std::string& out);
  // The last chunk and the trailer section have been read.
  bool Done() const { return state_ == State::kDone; }

 private:
  enum class State { kSize, kData, kDataEnd, kTrailer, kDone, kFailed };
  rt::Error line(std::string_view text);
  size_t lineLimit() const;  // the longest current line, without its CRLF

  State state_ = State::kSize;
  std::string line_;            // the current size or trailer line, without its CRLF
  bool cr_ = false;             // the current line's CR has come; only its LF may follow
  int64_t left_ = 0;            // kData: bytes of the current chunk still to come
  size_t trailer_bytes_ = 0;    // the trailer lines so far, CRLFs included
  bool trailer_field_ = false;  // a trailer field line has come (an obs-fold may follow)
};

}  // namespace brelmoth::http
