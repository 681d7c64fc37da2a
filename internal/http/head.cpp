/*
 * Writes HTTP/1.1 request heads and takes replies apart, working only on bytes in memory and
 * strict about malformed input. For a reply, FindReplyHead tells how many bytes the head takes,
 * ParseReplyHead turns exactly those bytes into status and headers, and FrameReply derives from
 * them how the body ends. A chunked body then goes through ChunkedDecoder::Feed, which accepts the
 * stream cut at any point and keeps its state between calls. Errors come back as values, and a
 * failed decoder stays failed.
 */
#include "internal/http/head.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "internal/rt/quote.h"
#include "internal/util/strings.h"

namespace brelmoth::http {
namespace {

// A chunk-size line with its extensions; servers send a few hex digits.
constexpr size_t kMaxChunkLine = 4096;
// The largest size left_ can hold; a chunk size beyond it is refused rather than wrapped.
constexpr int64_t kMaxChunkSize = std::numeric_limits<int64_t>::max();

bool isTokenChar(char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 maps upper case to lower case, so one range test covers both. No other ASCII
  // character lands between 'a' and 'z' this way: '@' becomes '`' and '[' becomes '{', just
  // outside it.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  // The empty case needs its own test, because all_of is true for an empty range.
  return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

// Strips spaces and tabs only, unlike TrimHeaderSpace, so a stray CR or LF stays in place for the
// checks to find.
std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isFold(std::string_view line) {
  return !line.empty() && (line.front() == ' ' || line.front() == '\t');
}

// One field line of a reply head or trailer section, without its CRLF, added to `out` when
// given. A line that starts with white space continues the field before it (obs-fold): the
// fold counts as one space in the value. `after_field` says whether a field line came before.
rt::Error parseFieldLine(std::string_view line, bool after_field, HeaderList* out) {
  if (isFold(line)) {
    if (!after_field) return rt::Error("obs-fold before the first reply header");
    std::string_view more = trimOws(line);
    if (more.find('\0') != std::string_view::npos) return rt::Error("NUL in reply header");
    if (out != nullptr && !more.empty()) {
      // back() needs at least one field in `out`. ParseReplyHead ensures that by passing whether
      // its header list is non-empty as `after_field`.
      std::string& value = out->back().second;
      // "X-A: one" followed by the line "  two" gives "one two". With an empty value so far no
      // space is added, and a fold of white space alone changes nothing.
      if (!value.empty()) value.push_back(' ');
      value.append(more);
    }
    return {};
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return rt::Error("reply header line without a colon");
  std::string_view name = line.substr(0, colon);
  // The name is taken untrimmed, so white space before the colon, as in "Name : v", makes it
  // invalid.
  if (!isToken(name)) return rt::Errorf("invalid reply header name {}", rt::Quote(name));
  std::string_view value = trimOws(line.substr(colon + 1));
  if (value.find('\0') != std::string_view::npos) {
    return rt::Errorf("NUL in reply header {}", rt::Quote(name));
  }
  if (out != nullptr) out->emplace_back(std::string(name), std::string(value));
  return {};
}

// The lines of a text cut at each CRLF; a lone CR or LF inside a line fails.
rt::Error checkLine(std::string_view line) {
  if (line.find_first_of("\r\n") != std::string_view::npos) {
    return rt::Error("bare CR or LF in reply head");
  }
  return {};
}

rt::Result<int64_t> parseDecimal(std::string_view text) {
  // The digit test comes first because from_chars would accept a leading minus sign. What can
  // still fail after it is the range: 9223372036854775808 is one more than int64_t holds.
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return rt::Fail(rt::Errorf("invalid Content-Length {}", rt::Quote(text)));
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return rt::Fail(rt::Errorf("Content-Length {} is too large", rt::Quote(text)));
  }
  return n;
}

}  // namespace

// Also strips CR and LF, not just spaces and tabs.
std::string_view TrimHeaderSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A CR or LF would end the header line early, so that a value "a\r\nX: b" went out as two headers;
// a colon in the name would move the point where the value begins. The error quotes only the name,
// which keeps the value out of messages.
rt::Error CheckRequestHeaders(const HeaderList& headers) {
  auto bad = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
  for (const auto& [name, value] : headers) {
    if (name.empty() || std::any_of(name.begin(), name.end(), bad) ||
        name.find(':') != std::string::npos || std::any_of(value.begin(), value.end(), bad)) {
      return rt::Errorf("invalid {} header", rt::Quote(name));
    }
  }
  return {};
}

// Percent-encodes controls, spaces, DEL and all non-ASCII bytes: "a b" becomes "/a%20b" and an
// empty input "/". A '%' passes unchanged, so a path that is already encoded isn't encoded twice.
std::string EncodeRequestTarget(std::string_view path_and_query) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(path_and_query.size() + 1);
  if (!path_and_query.starts_with('/')) out.push_back('/');
  for (char c : path_and_query) {
    // Unsigned, so that bytes from 0x80 up compare as large values and index kHex correctly where
    // char is signed.
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f) {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xf]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A negative `content_length` leaves the field out, while 0 writes "Content-Length: 0". Host
// always comes first, from the caller's headers if they have one and otherwise from `host`.
rt::Result<std::string> WriteRequestHead(std::string_view method, std::string_view target,
                                         std::string_view host, const HeaderList& headers,
                                         int64_t content_length) {
  if (!isToken(method)) return rt::Fail(rt::Errorf("invalid request method {}", rt::Quote(method)));
  // A space or CRLF in the target would end it early and spoil the request line. Whatever
  // EncodeRequestTarget returns passes this test.
  if (target.empty() || std::any_of(target.begin(), target.end(), [](char c) {
        return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
      })) {
    return rt::Fail(rt::Errorf("invalid request target {}", rt::Quote(target)));
  }
  if (rt::Error err = CheckRequestHeaders(headers)) return rt::Fail(err);
  const std::string* own_host = nullptr;
  for (const auto& [name, value] : headers) {
    // The framing has to match the body that follows, so only `content_length` may set it; a
    // second, differing length would leave the end of the request ambiguous.
    if (util::EqualFold(name, "Content-Length") || util::EqualFold(name, "Transfer-Encoding")) {
      return rt::Fail(rt::Errorf("the {} header is set by the transport", rt::Quote(name)));
    }
    if (util::EqualFold(name, "Host")) {
      if (own_host != nullptr) return rt::Fail(rt::Error("more than one \"Host\" header"));
      own_host = &value;
    }
  }
  auto field = [](std::string& out, std::string_view name, std::string_view value) {
    out.append(name).append(value.empty() ? ":" : ": ").append(value).append("\r\n");
  };
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  field(out, "Host", own_host != nullptr ? std::string_view(*own_host) : host);
  for (const auto& [name, value] : headers) {
    // Compares addresses, not text: own_host points at the very string in `headers` that was
    // already written as the first field.
    if (&value != own_host) field(out, name, value);
  }
  if (content_length >= 0) field(out, "Content-Length", std::to_string(content_length));
  out.append("\r\n");
  return out;
}

// Returns the length of the head with its blank line, or 0 while more bytes are needed. For
// "HTTP/1.1 200 OK\r\n\r\n" the second CR is at index 17 with a CRLF just before it, so the result
// is 19. Each call scans from the start again.
rt::Result<size_t> FindReplyHead(std::string_view bytes) {
  // Only the first kMaxReplyHead bytes are looked at, and a CR only when its LF would still fit,
  // so that the verdict does not depend on how much of the reply has come.
  size_t limit = std::min(bytes.size(), kMaxReplyHead);
  for (size_t i = 0; i < limit; ++i) {
    // An LF that follows its CR is skipped at the end of the loop, so one met here has no CR
    // before it.
    if (bytes[i] == '\n') return rt::Fail(rt::Error("bare CR or LF in reply head"));
    if (bytes[i] != '\r') continue;
    if (i + 1 == kMaxReplyHead) break;    // a line ending here passes the limit
    if (i + 1 == bytes.size()) return 0;  // its LF is still to come
    if (bytes[i + 1] != '\n') return rt::Fail(rt::Error("bare CR or LF in reply head"));
    if (i >= 2 && bytes.substr(i - 2, 2) == "\r\n") return i + 2;  // the blank line
    ++i;                                                           // past the LF
  }
  if (bytes.size() >= kMaxReplyHead) return rt::Fail(rt::Error("reply head too large"));
  return 0;
}

rt::Result<ReplyHead> ParseReplyHead(std::string_view head) {
  // Expects exactly the bytes that FindReplyHead measured, without any of the body.
  if (!head.ends_with("\r\n\r\n")) return rt::Fail(rt::Error("incomplete reply head"));
  // One CRLF stays at the end, so each search for a line end below succeeds and the loop finishes
  // with an empty `head`.
  head.remove_suffix(2);  // the blank line; every line now ends in CRLF
  size_t eol = head.find("\r\n");
  std::string_view status_line = head.substr(0, eol);
  head.remove_prefix(eol + 2);
  ReplyHead out;
  // "HTTP/1.1 200 OK"; the reason may be empty, and some servers leave out its space as well.
  bool ok = status_line.size() >= 12 && status_line.starts_with("HTTP/1.") &&
            status_line[7] >= '0' && status_line[7] <= '9' && status_line[8] == ' ' &&
            (status_line.size() == 12 || status_line[12] == ' ') && !checkLine(status_line) &&
            status_line.find('\0') == std::string_view::npos;
  if (ok) {
    std::string_view code = status_line.substr(9, 3);
    auto [end, ec] = std::from_chars(code.data(), code.data() + 3, out.status);
    // Requiring 100 refuses codes such as "099", which three digits alone would allow; the upper
    // end is 999.
    ok = ec == std::errc() && end == code.data() + 3 && out.status >= 100 &&
         std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  if (!ok) return rt::Fail(rt::Error("malformed reply status line"));
  out.minor_version = status_line[7] - '0';
  while (!head.empty()) {
    eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    if (rt::Error err = checkLine(line)) return rt::Fail(err);
    // Doesn't happen with a length from FindReplyHead, which stops at the first blank line; it
    // guards against a caller that passes more.
    if (line.empty()) return rt::Fail(rt::Error("blank line inside reply head"));
    if (rt::Error err = parseFieldLine(line, !out.headers.empty(), &out.headers)) {
      return rt::Fail(err);
    }
  }
  return out;
}

// Gives -1 when the header is absent. Repeated headers and list items must all agree: "5, 5" is 5,
// "5, 6" fails, and so does "5," because its last item is empty.
rt::Result<int64_t> ContentLength(const HeaderList& headers) {
  int64_t length = -1;
  for (const auto& [name, value] : headers) {
    if (!util::EqualFold(name, "Content-Length")) continue;
    std::string_view rest = value;
    // A list of equal values ("5, 5") is what a proxy may make of repeated headers.
    while (true) {
      size_t comma = rest.find(',');
      auto n = parseDecimal(trimOws(rest.substr(0, comma)));
      if (!n) return n;
      if (length >= 0 && *n != length) {
        return rt::Fail(rt::Error("reply has conflicting Content-Length values"));
      }
      length = *n;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return length;
}

// The length is checked before the cases without a body, so a malformed Content-Length fails even
// a HEAD or 304 reply. Such a reply otherwise gets the default framing.
rt::Result<BodyFraming> FrameReply(std::string_view method, const ReplyHead& head) {
  auto length = ContentLength(head.headers);
  if (!length) return rt::Fail(length.error());
  if (method == "HEAD" || head.status < 200 || head.status == 204 || head.status == 304) {
    return BodyFraming{};
  }
  bool has_coding = false;
  // Kept across all Transfer-Encoding lines, so "gzip" and "chunked" in two headers count the same
  // as "gzip, chunked" in one.
  bool chunked = false;
  bool chunked_last = false;
  for (const auto& [name, value] : head.headers) {
    if (!util::EqualFold(name, "Transfer-Encoding")) continue;
    has_coding = true;
    for (size_t start = 0;;) {
      size_t comma = value.find(',', start);
      // For the last item comma is npos, and npos - start is still larger than what remains, so
      // substr runs to the end of the value.
      std::string_view coding = trimOws(std::string_view(value).substr(start, comma - start));
      if (!coding.empty()) {  // empty list elements are allowed
        chunked_last = util::EqualFold(coding, "chunked");
        // Refuses a repeat anywhere in the list, "chunked, gzip, chunked" included, not just two
        // in a row.
        if (chunked && chunked_last) return rt::Fail(rt::Error("chunked applied more than once"));
        chunked = chunked || chunked_last;
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  if (!has_coding) {
    if (*length >= 0) return BodyFraming{.kind = BodyFraming::kLength, .length = *length};
    return BodyFraming{.kind = BodyFraming::kToClose};
  }
  // Two statements about where the body ends could disagree, and picking the wrong one would shift
  // the start of the next reply, so neither is chosen.
  if (*length >= 0) {
    return rt::Fail(rt::Error("reply has both Transfer-Encoding and Content-Length"));
  }
  if (head.minor_version == 0) return rt::Fail(rt::Error("HTTP/1.0 reply with Transfer-Encoding"));
  // Without chunked last (say "chunked, gzip"), only the end of the connection ends the body.
  return BodyFraming{.kind = chunked_last ? BodyFraming::kChunked : BodyFraming::kToClose};
}

size_t ChunkedDecoder::lineLimit() const {
  switch (state_) {
    case State::kSize:
      return kMaxChunkLine;
    case State::kTrailer:
      // The trailer section as a whole shares one budget. Each line adds its text and 2 for the
      // CRLF, which can take trailer_bytes_ slightly past kMaxReplyHead; the min keeps the
      // unsigned subtraction from wrapping, and a limit of 0 then admits only the blank line.
      return kMaxReplyHead - std::min(trailer_bytes_, kMaxReplyHead);
    default:
      return 0;  // the empty line after a chunk's data
  }
}

// Appends decoded data to `out` and returns how many bytes it used, which is fewer than given only
// once the body has ended; the rest is not part of it. "5\r\nhel" and then "lo\r\n0\r\n\r\n"
// yields "hello": the first call leaves left_ at 2, the second ends in kDone. `out` may have
// gained data even when the call fails.
rt::Result<size_t> ChunkedDecoder::Feed(std::string_view bytes, std::string& out) {
  if (state_ == State::kFailed) return rt::Fail(rt::Error("malformed chunked body"));
  // Bytes are judged in order and the first bad one decides, so that the error does not depend
  // on where the stream was cut.
  size_t used = 0;
  rt::Error err;
  while (!err && used < bytes.size() && state_ != State::kDone) {
    std::string_view rest = bytes.substr(used);
    if (state_ == State::kData) {
      size_t take =
          static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(rest.size())));
      out.append(rest.substr(0, take));
      used += take;
      left_ -= static_cast<int64_t>(take);
      if (left_ == 0) state_ = State::kDataEnd;
    } else if (cr_) {  // only the line's LF may follow its CR
      if (rest.front() != '\n') {
        err = rt::Error("bare CR in chunked body");
      } else {
        ++used;
        cr_ = false;
        // Gets a view of line_, which is why the clear comes only afterwards.
        err = line(line_);
        line_.clear();
      }
    } else {
      // Without a CR or LF the min turns npos into the full length, and the partial line is kept
      // in line_ for the next call.
      size_t end = std::min(rest.find_first_of("\r\n"), rest.size());
      // Tested before anything is stored, so line_ never grows beyond its limit. After chunk data
      // the limit is 0, so any byte other than the line end fails here.
      if (line_.size() + end > lineLimit()) {
        err = rt::Error(state_ == State::kSize      ? "chunk size line too long"
                        : state_ == State::kDataEnd ? "chunk data longer than its size"
                                                    : "trailer section too large");
      } else if (end < rest.size() && rest[end] == '\n') {
        err = rt::Error("bare LF in chunked body");
      } else {
        line_.append(rest.substr(0, end));
        used += end;
        if (end < rest.size()) {
          cr_ = true;
          ++used;
        }
      }
    }
  }
  if (err) {
    state_ = State::kFailed;
    return rt::Fail(err);
  }
  return used;
}

rt::Error ChunkedDecoder::line(std::string_view text) {
  switch (state_) {
    case State::kSize: {
      int64_t size = 0;
      size_t digits = 0;
      for (; digits < text.size(); ++digits) {
        char c = text[digits];
        int value = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
        if (value < 0) break;
        // Checked before the shift, which would otherwise overflow: 7fffffffffffffff is accepted,
        // while 8000000000000000 fails at its sixteenth digit. Leading zeros do no harm.
        if (size > (kMaxChunkSize >> 4)) return rt::Error("chunk size too large");
        size = size << 4 | value;
      }
      std::string_view rest = text.substr(digits);
      // Only extensions may follow: white space is allowed before their ";", nowhere else.
      std::string_view extension = trimOws(rest);
      // "1a" and "1a ;x=y" both mean 26, whereas "1a " and "1a x" are refused, as white space has
      // to lead to a ';'.
      if (digits == 0 || (!rest.empty() && !extension.starts_with(';')) ||
          (!rest.empty() && rest.front() != ';' && rest.front() != ' ' && rest.front() != '\t')) {
        return rt::Errorf("invalid chunk size {}", rt::Quote(text));
      }
      if (extension.find('\0') != std::string_view::npos) {
        return rt::Error("NUL in a chunk extension");
      }
      left_ = size;
      // A size of 0 marks the last chunk; it has no data and no CRLF after data, so the trailer
      // section follows directly.
      state_ = size == 0 ? State::kTrailer : State::kData;
      return {};
    }
    case State::kDataEnd:
      state_ = State::kSize;  // the line was empty: its limit is 0
      return {};
    case State::kTrailer:
      if (text.empty()) {
        state_ = State::kDone;
        return {};
      }
      trailer_bytes_ += text.size() + 2;
      // Trailer fields are checked like reply headers but not kept. trailer_field_ lets a folded
      // line follow only after a real one.
      if (rt::Error err = parseFieldLine(text, trailer_field_, nullptr)) return err;
      trailer_field_ = true;
      return {};
    // Not reached from Feed, which collects lines only in the three states above.
    default:
      return rt::Error("malformed chunked body");
  }
}

}  // namespace brelmoth::http
