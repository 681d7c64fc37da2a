/*
 * Runs table-driven checks of reply reading, chunked decoding and request writing on plain byte
 * strings, with no connection. A reply goes through the same order of calls as on a live stream:
 * look for the head in the bytes so far, parse it, choose the framing, then take the body piece by
 * piece. The outcome is flattened into one string, so a table row is just input and expected text.
 * Replies are also read again with cuts at different places, and the string must not change.
 */
#include "internal/http/head.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brelmoth::http {
namespace {

using namespace std::string_literals;

// What a reply comes to when it arrives cut at `cuts` (ascending offsets), read as the upgrade
// path reads it: the head looked for in what has come so far, then the body piece by piece.
// "<status> <body>" or the error.
std::string readReply(std::string_view method, std::string_view bytes,
                      const std::vector<size_t>& cuts) {
  // The offsets must ascend and stay within `bytes`, since `from` carries over from one cut to the
  // next. No cuts give one piece holding the whole reply; cuts {3, 5} give bytes 0-2, 3-4 and the
  // rest.
  std::vector<std::string_view> pieces;
  size_t from = 0;
  for (size_t cut : cuts) {
    pieces.push_back(bytes.substr(from, cut - from));
    from = cut;
  }
  pieces.push_back(bytes.substr(from));

  std::string pending;
  size_t next = 0;
  size_t end = 0;
  // A head length of 0 means the blank line has not come yet, so the search runs again over
  // everything gathered so far, not just the new piece. Running out of pieces first is reported as
  // "incomplete".
  while (end == 0) {
    if (next == pieces.size()) return "incomplete";
    pending.append(pieces[next++]);
    auto found = FindReplyHead(pending);
    if (!found) return "error: " + found.error().Message();
    end = *found;
  }
  auto head = ParseReplyHead(std::string_view(pending).substr(0, end));
  if (!head) return "error: " + head.error().Message();
  auto framing = FrameReply(method, *head);
  if (!framing) return "error: " + framing.error().Message();
  // The piece that completed the head may also carry the start of the body, so what is left in
  // `pending` goes first and the untouched pieces, from `next` on, follow. The views point into
  // `pending`, which must not change from here on.
  std::vector<std::string_view> body_pieces = {std::string_view(pending).substr(end)};
  body_pieces.insert(body_pieces.end(), pieces.begin() + static_cast<ptrdiff_t>(next),
                     pieces.end());
  std::string body, after;
  ChunkedDecoder decoder;
  for (std::string_view piece : body_pieces) {
    switch (framing->kind) {
      case BodyFraming::kNone:
        break;
      case BodyFraming::kLength:
        body.append(piece);
        break;
      case BodyFraming::kToClose:
        body.append(piece);
        break;
      case BodyFraming::kChunked: {
        // Once the last chunk and trailers are read, later pieces belong to whatever follows the
        // reply. They are gathered in `after` rather than fed to the decoder.
        if (decoder.Done()) {
          after.append(piece);
          break;
        }
        auto used = decoder.Feed(piece, body);
        if (!used) return "error: " + used.error().Message();
        // Feed uses less than the whole piece only when the body ended inside it; the remainder is
        // kept so that the result shows exactly where the body stopped.
        after.append(piece.substr(*used));
        break;
      }
    }
  }
  switch (framing->kind) {
    case BodyFraming::kNone:
      body.clear();
      break;
    case BodyFraming::kLength:
      // Body pieces were appended without counting, so the length is applied here: fewer bytes is
      // "short", and more are cut off, as "okEXTRA" with length 2 becomes "ok".
      if (body.size() < static_cast<size_t>(framing->length)) return "short";
      body.resize(static_cast<size_t>(framing->length));
      break;
    case BodyFraming::kToClose:
      // The prefix tells a body that ran to the end of the connection from one with a known
      // length; both could otherwise read "200 ok".
      body = "(to close) " + body;
      break;
    case BodyFraming::kChunked:
      if (!decoder.Done()) return "unfinished";
      if (!after.empty()) body += " (then " + after + ")";
      break;
  }
  return std::to_string(head->status) + " " + body;
}

// What a reply comes to whole, after checking that it comes to the same byte by byte and cut
// once anywhere. Replies too long to cut everywhere are cut around the head's size limit.
std::string readReply(std::string_view method, std::string_view bytes) {
  // The uncut reading is the reference that the cut readings are compared with. It is returned so
  // that the caller can check it against the expected text, which the cuts alone would not do.
  const std::string whole = readReply(method, bytes, {});
  std::vector<size_t> places;
  // Each place costs another full reading, so the work grows with the square of the length. Short
  // replies are also read with all the places at once, which makes one-byte pieces.
  if (bytes.size() <= 4096) {
    for (size_t at = 1; at < bytes.size(); ++at) places.push_back(at);
    EXPECT_EQ(readReply(method, bytes, places), whole) << "byte by byte: " << bytes;
  } else {
    for (size_t at = kMaxReplyHead - 8; at < std::min(bytes.size(), kMaxReplyHead + 8); ++at) {
      places.push_back(at);
    }
  }
  for (size_t at : places) EXPECT_EQ(readReply(method, bytes, {at}), whole) << at << ": " << bytes;
  return whole;
}

// A reply head of exactly `size` bytes, blank line included.
std::string headOfSize(size_t size) {
  // `start` is 20 bytes and the ending CRLFCRLF is 4, so a size of 65536 gets 65512 filler bytes.
  // `size` must be at least 24, or the unsigned subtraction wraps.
  const std::string start = "HTTP/1.1 200 OK\r\nX: ";
  return start + std::string(size - start.size() - 4, 'x') + "\r\n\r\n";
}

TEST(ReplyHead, ReadStrictlyOrRefused) {
  struct Case {
    std::string reply;
    std::string want;
  };
  // Rows with a NUL need the `s` suffix, because a plain literal would end at the NUL when turned
  // into a string. Limits are tested from both sides: chunk size 7fffffffffffffff is accepted and
  // merely "unfinished" after two bytes, while 8000000000000000 is refused. A head of exactly
  // kMaxReplyHead passes, and sizes one to four bytes over put the limit at each place within the
  // closing CRLFCRLF. A folded "Content-Length: 2" is part of X's value, so that body runs to the
  // close.
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA", "200 ok"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\ncontent-length: 2\r\n\r\nok", "200 ok"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 2\r\n\r\nokEXT",
       "error: reply has conflicting Content-Length values"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2, 5\r\n\r\nokEXT",
       "error: reply has conflicting Content-Length values"},
      {"HTTP/1.1 200 OK\r\nContent-Length: +2\r\n\r\nok", "error: invalid Content-Length \"+2\""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n",
       "error: Content-Length \"99999999999999999999\" is too large"},
      {"HTTP/1.1 200 OK\r\nX:a\nContent-Length: 2\r\n\r\nok", "error: bare CR or LF in reply head"},
      {"HTTP/1.1 200 OK\nContent-Length: 2\n\nok", "error: bare CR or LF in reply head"},
      {"HTTP/1.1 200 OK\r\nX: a\rb\r\n\r\n", "error: bare CR or LF in reply head"},
      // An obs-fold is one space in the value it continues.
      {"HTTP/1.1 200 OK\r\nX: a\r\n Content-Length: 2\r\n\r\nok", "200 (to close) ok"},
      {"HTTP/1.1 200 OK\r\nContent-Length:\r\n \t2\r\n\r\nokEXTRA", "200 ok"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip,\r\n\tchunked \r\n \r\n\r\n"
       "2\r\nzz\r\n0\r\n\r\n",
       "200 zz"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n 2\r\n\r\n",
       "error: invalid Content-Length \"1 2\""},
      {"HTTP/1.1 200 OK\r\n Content-Length: 2\r\n\r\nok",
       "error: obs-fold before the first reply header"},
      {"HTTP/1.1 200 OK\r\nX: a\r\n b\0\r\n\r\n"s, "error: NUL in reply header"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: 1\r\n 2\r\n\r\nnext",
       "200  (then next)"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n T: 1\r\n\r\n",
       "error: obs-fold before the first reply header"},
      {"HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\nok",
       "error: invalid reply header name \"Content-Length \""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding : chunked\r\n\r\n",
       "error: invalid reply header name \"Transfer-Encoding \""},
      {"HTTP/1.1 200 OK\r\nX: a\0b\r\n\r\n"s, "error: NUL in reply header \"X\""},
      {"HTTP/1.1 200 OK\r\nno colon\r\n\r\n", "error: reply header line without a colon"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nzz\r\n0\r\n\r\n",
       "200 zz"},
      // Unless chunked is the final coding, the body runs to the end of the connection.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\nraw", "200 (to close) raw"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\nraw",
       "200 (to close) raw"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip, chunked\r\n\r\n",
       "error: chunked applied more than once"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nraw", "200 (to close) raw"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n",
       "error: reply has both Transfer-Encoding and Content-Length"},
      {"HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       "error: HTTP/1.0 reply with Transfer-Encoding"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3;ext=\"a b\"\r\nabc\r\nA ; x\r\n0123456789\r\n0\r\nTrailer: t\r\n\r\nnext",
       "200 abc0123456789 (then next)"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5 \r\nhello\r\n0\r\n\r\n",
       "error: invalid chunk size \"5 \""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n 5\r\nhello\r\n0\r\n\r\n",
       "error: invalid chunk size \" 5\""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0x5\r\nhello\r\n0\r\n\r\n",
       "error: invalid chunk size \"0x5\""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\n",
       "error: invalid chunk size \"-1\""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8000000000000000\r\n",
       "error: chunk size too large"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7fffffffffffffff\r\nab", "unfinished"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n",
       "error: chunk data longer than its size"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\nab\r\n0\r\n\r\n",
       "error: bare LF in chunked body"},
      // The first bad byte decides, however the body was cut.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r;x\nabcdefgh",
       "error: bare CR in chunked body"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\r\n",
       "error: bare CR in chunked body"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;a\rb" + std::string(5000, 'x'),
       "error: bare CR in chunked body"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(5000, 'x') + "\rb",
       "error: chunk size line too long"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\nc",
       "error: chunk data longer than its size"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\n",
       "error: bare LF in chunked body"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nBad : t\r\n\r\n",
       "error: invalid reply header name \"Bad \""},
      {"HTTP/1.1 204 No Content\r\nContent-Length: 2\r\n\r\n", "204 "},
      {"HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n", "304 "},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: tcp\r\n\r\n", "101 "},
      {"HTTP/1.1 200\r\n\r\nbody", "200 (to close) body"},
      {"HTTP/1.1 2xx Fine\r\n\r\n", "error: malformed reply status line"},
      {"HTTP/2 200 OK\r\n\r\n", "error: malformed reply status line"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", "incomplete"},
      {"HTTP/1.1 200 OK\r\nX: " + std::string(kMaxReplyHead, 'x'), "error: reply head too large"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: " +
           std::string(kMaxReplyHead - 3, 't') + "\r\nU: u\r\n\r\n",
       "error: trailer section too large"},
      // The limit holds for the whole head, its blank line included.
      {headOfSize(kMaxReplyHead) + "ok", "200 (to close) ok"},
      {headOfSize(kMaxReplyHead + 1) + "ok", "error: reply head too large"},
      {headOfSize(kMaxReplyHead + 2) + "ok", "error: reply head too large"},
      {headOfSize(kMaxReplyHead + 3) + "ok", "error: reply head too large"},
      {headOfSize(kMaxReplyHead + 4) + "ok", "error: reply head too large"},
  };
  for (const Case& c : cases) EXPECT_EQ(readReply("GET", c.reply), c.want) << c.reply;
  // A HEAD reply announces a length but carries no body, so it is complete at the blank line. Read
  // as a reply to GET, the same bytes would give "short".
  EXPECT_EQ(readReply("HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n"), "200 ");
}

// A chunked body cut into two pieces at every place decodes the same, ending where it ends.
TEST(ChunkedDecoder, PiecesCutAnywhere) {
  // The sizes are 4, 6 and hexadecimal E, that is 14 bytes: "in ", two CRLFs and "chunks.". Those
  // CRLFs are data, so a decoder that looked for line ends instead of counting would go wrong
  // here.
  const std::string body =
      "4;a=b\r\nWiki\r\n6\r\npedia \r\nE\r\nin \r\n\r\nchunks.\r\n0\r\nT: 1\r\n\r\n";
  // Both ends are included: cut 0 feeds an empty piece first, and the last cut feeds the whole
  // body first, so the second call meets a decoder that is already done and must use 0 bytes.
  for (size_t cut = 0; cut <= body.size(); ++cut) {
    ChunkedDecoder decoder;
    std::string out;
    auto first = decoder.Feed(std::string_view(body).substr(0, cut), out);
    ASSERT_TRUE(first) << cut << ": " << first.error().Message();
    // "rest" stands after the body to show that the decoder leaves it alone. The joined string is
    // a temporary that lives until the end of this statement, long enough for Feed to read the
    // view; the view must not be kept in a variable.
    auto second = decoder.Feed(std::string_view(body + "rest").substr(cut), out);
    ASSERT_TRUE(second) << cut << ": " << second.error().Message();
    EXPECT_EQ(*first + *second, body.size()) << cut;
    EXPECT_TRUE(decoder.Done()) << cut;
    EXPECT_EQ(out, "Wikipedia in \r\n\r\nchunks.") << cut;
  }
}

TEST(RequestHead, WrittenAsLibcurlWritesIt) {
  struct Case {
    std::string method, target;
    HeaderList headers;
    int64_t length;
    std::string want;
  };
  // A length of -1 writes no Content-Length, while 0 still counts as a body. The caller's "host"
  // replaces h:2375, moves to the front and is written as "Host". The failing rows expect an error
  // and no partial head: a line break in a value, two Hosts, a framing header from the caller, or
  // a space in the method or target.
  const std::vector<Case> cases = {
      {"POST",
       "/v1.41/exec/1/start",
       {{"Content-Type", "application/json"}, {"Connection", "Upgrade"}, {"Upgrade", "tcp"}},
       7,
       "POST /v1.41/exec/1/start HTTP/1.1\r\nHost: h:2375\r\nContent-Type: application/json\r\n"
       "Connection: Upgrade\r\nUpgrade: tcp\r\nContent-Length: 7\r\n\r\n"},
      {"GET",
       "/",
       {{"X-Empty", ""}, {"host", "other"}},
       -1,
       "GET / HTTP/1.1\r\nHost: other\r\nX-Empty:\r\n\r\n"},
      {"GET", "/", {{"X", "a\r\nInjected: 1"}}, -1, "error: invalid \"X\" header"},
      {"GET", "/", {{"Host", "a"}, {"Host", "b"}}, -1, "error: more than one \"Host\" header"},
      {"POST",
       "/",
       {{"Content-Length", "3"}},
       0,
       "error: the \"Content-Length\" header is set by the transport"},
      {"GET", "/a b", {}, -1, "error: invalid request target \"/a b\""},
      {"GET /x", "/", {}, -1, "error: invalid request method \"GET /x\""},
  };
  for (const Case& c : cases) {
    auto head = WriteRequestHead(c.method, c.target, "h:2375", c.headers, c.length);
    EXPECT_EQ(head ? *head : "error: " + head.error().Message(), c.want) << c.want;
  }
  // Bytes c3 and bc become %c3%bc with lower-case digits, and the tab becomes %09. The %20 already
  // there stays as it is; encoding its "%" again would change the target's meaning.
  EXPECT_EQ(EncodeRequestTarget("/a b/\xc3\xbc?q=x y&r=%20\x7f\t"),
            "/a%20b/%c3%bc?q=x%20y&r=%20%7f%09");
  EXPECT_EQ(EncodeRequestTarget(""), "/");
}

}  // namespace
}  // namespace brelmoth::http
