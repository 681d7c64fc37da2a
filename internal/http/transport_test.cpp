// The transport's additions for the Engine and cluster clients: unix sockets, TLS with only the
// given roots and a client identity, chunked bodies written while the request runs, and
// connections taken over after an upgrade. The coordinator client's tests cover the rest.
#include "internal/http/transport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/rt/fd.h"
#include "internal/rt/tempfile.h"
#include "internal/testing/fake_coordinator.h"

namespace brelmoth::http {
namespace {

// A file that cannot be opened yields an empty string, not an error, so a wrong path shows up
// later as an empty option.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One accepted connection of the test server, plain or TLS, with blocking reads.
class ServerConn {
 public:
  // Takes over both handles: the caller must not close the descriptor or free the SSL object
  // afterwards.
  ServerConn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~ServerConn() {
    // Runs before fd_ is destroyed, so the SSL object goes while its descriptor is still held.
    // SSL_free sends no close_notify, so a TLS client is told of the end by the socket alone.
    if (ssl_ != nullptr) SSL_free(ssl_);
  }
  // Up to n bytes; 0 at the end (a close or close_notify).
  size_t Read(char* buf, size_t n) {
    if (ssl_ == nullptr) {
      ssize_t got = ::read(fd_.Get(), buf, n);
      // A read error is folded into the same 0 as an orderly end; handlers cannot tell the two
      // apart and simply stop.
      return got > 0 ? static_cast<size_t>(got) : 0;
    }
    // SSL_read_ex returns 1 only when it delivered at least one byte, so close_notify and failures
    // both come out as 0.
    size_t got = 0;
    return SSL_read_ex(ssl_, buf, n, &got) == 1 ? got : 0;
  }
  void Write(std::string_view bytes) {
    if (ssl_ == nullptr) {
      (void)rt::WriteAll(fd_.Get(), bytes);
      return;
    }
    // On a blocking socket without partial writes enabled, success means all bytes were written,
    // so `put` needs no loop. A failure is not reported; the handler notices a lost client at its
    // next Read.
    size_t put = 0;
    SSL_write_ex(ssl_, bytes.data(), bytes.size(), &put);
  }
  // The request head up to the blank line; the rest read so far stays in `rest`.
  std::string ReadHead() {
    char buf[4096];
    // Searches `rest` before reading, because an earlier read may already have brought the next
    // request on a kept-alive connection.
    while (rest.find("\r\n\r\n") == std::string::npos) {
      size_t n = Read(buf, sizeof buf);
      // The connection ended before the blank line. The caller gets the partial head, empty if
      // nothing came, and recognises it by the missing CRLF CRLF at its end.
      if (n == 0) return rest;
      rest.append(buf, n);
    }
    // The 4 keeps the blank line in the returned head, which is what the handlers' ends_with test
    // relies on.
    size_t end = rest.find("\r\n\r\n") + 4;
    std::string head = rest.substr(0, end);
    rest.erase(0, end);
    return head;
  }
  // Everything until the peer ends its sending side.
  std::string ReadToEnd() {
    // Starts with the bytes that arrived together with the head; without them the beginning of the
    // input would be lost.
    std::string all = std::exchange(rest, "");
    char buf[65536];
    while (size_t n = Read(buf, sizeof buf)) all.append(buf, n);
    return all;
  }
  // A chunked body: returns its decoded length.
  size_t ReadChunkedLength() {
    // Example: for "5\r\nhello\r\n0\r\n\r\n" the first round parses 5, waits for 7 bytes, drops
    // them and makes the total 5; the second parses 0, drops the closing CRLF and returns 5.
    size_t total = 0;
    char buf[65536];
    while (true) {
      while (rest.find("\r\n") == std::string::npos) {
        size_t n = Read(buf, sizeof buf);
        // A body cut off here or inside a chunk returns the length of the complete chunks so far,
        // with no sign that the final chunk was missing.
        if (n == 0) return total;
        rest.append(buf, n);
      }
      size_t eol = rest.find("\r\n");
      size_t size = 0;
      // Chunk sizes are hexadecimal. Parsing stops at the first character that is not a hex digit,
      // and a line without a leading digit leaves size at 0, which ends the body.
      std::from_chars(rest.data(), rest.data() + eol, size, 16);
      rest.erase(0, eol + 2);
      // The 2 is the CRLF after the chunk's data. For the last chunk, of size 0, it is the blank
      // line that closes the body; trailer fields are not expected.
      while (rest.size() < size + 2) {
        size_t n = Read(buf, sizeof buf);
        if (n == 0) return total;
        rest.append(buf, n);
      }
      rest.erase(0, size + 2);
      total += size;
      if (size == 0) return total;
    }
  }
  // Bytes read from the connection but not yet consumed. It is public because handlers that read a
  // body by Content-Length must take from here first and put back or leave what belongs to the
  // next request.
  std::string rest;

 private:
  rt::UniqueFd fd_;
  SSL* ssl_;
};

// A server of one connection at a time on a unix socket or 127.0.0.1, running `handle` for
// each on its own thread; TLS when given a context.
class TestServer {
 public:
  using Handler = std::function<void(ServerConn&)>;
  // An empty path selects TCP on loopback. The socket is already listening when the constructor
  // returns, so a test may connect at once; connections queue until the thread accepts them. The
  // context is borrowed and must outlive the server.
  TestServer(const std::string& unix_path, SSL_CTX* ctx, Handler handle)
      : ctx_(ctx), handle_(std::move(handle)) {
    if (!unix_path.empty()) {
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      // The struct is zeroed and one byte is held back, so the path stays terminated; a longer
      // path would be cut.
      std::strncpy(addr.sun_path, unix_path.c_str(), sizeof addr.sun_path - 1);
      listen_.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      EXPECT_EQ(::bind(listen_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    } else {
      // The port stays 0, which lets the kernel pick a free one; getsockname then tells which, so
      // tests can run side by side without clashing.
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      listen_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      EXPECT_EQ(::bind(listen_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      socklen_t len = sizeof addr;
      ::getsockname(listen_.Get(), reinterpret_cast<sockaddr*>(&addr), &len);
      port_ = ntohs(addr.sin_port);
    }
    ::listen(listen_.Get(), 8);
    // Started last, when listen_ and port_ have their final values, since the thread uses the
    // object without a lock.
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown makes a blocked accept4 fail, which ends serve(). The join also waits for a
  // handler still running, and many handlers run until the client closes. Tests therefore create
  // the transport after the server: it is destroyed first and lets go of its connections.
  // Variables a handler captures must be declared before the server for the same reason.
  ~TestServer() {
    ::shutdown(listen_.Get(), SHUT_RDWR);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  // The next connection is accepted after the current handler returns, so a handler that keeps
  // waiting on one connection holds up all later ones.
  void serve() {
    while (true) {
      int fd = ::accept4(listen_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      SSL* ssl = nullptr;
      if (ctx_ != nullptr) {
        ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        // A refused handshake is an expected outcome in the TLS tests, so the server drops the
        // connection and goes on. OpenSSL's error queue belongs to the thread, and entries left in
        // it could be taken for errors of the next connection.
        if (SSL_accept(ssl) != 1) {
          ERR_clear_error();
          SSL_free(ssl);
          ::close(fd);
          continue;
        }
      }
      // Lives for one round of the loop: when the handler returns, the connection ends, which
      // handlers use as their way to close.
      ServerConn conn(fd, ssl);
      handle_(conn);
    }
  }
  rt::UniqueFd listen_;
  int port_ = 0;
  // Not owned. The TLS fixture frees it in TearDown, after the test body's server has been
  // destroyed and its thread joined.
  SSL_CTX* ctx_;
  Handler handle_;
  std::thread thread_;
};

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = rt::MkdirTemp("", "http-test-*");
    ASSERT_TRUE(d);
    dir_ = *d;
    // A fresh directory for each test means bind does not meet a socket file left by another one.
    socket_ = dir_ + "/s.sock";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A failure to build the transport is recorded against the test and gives null, so the cause
  // appears in the output.
  std::unique_ptr<HttpTransport> transport(TransportOptions options) {
    auto t = HttpTransport::New(std::move(options));
    EXPECT_TRUE(t) << t.error().Message();
    return t ? std::move(*t) : nullptr;
  }

  std::string dir_;
  std::string socket_;
};

// An error ends the loop just like the end of the body, so callers compare the text or its length
// to notice a reply that was cut short.
std::string readAll(rt::Reader& r) {
  std::string all;
  char buf[4096];
  while (true) {
    auto got = r.Read(buf, sizeof buf);
    if (!got || *got == 0) return all;
    all.append(buf, *got);
  }
}

TEST_F(TransportTest, UnixSocketRoundTripAndChunkedBody) {
  std::string head;
  size_t received = 0;
  TestServer server(socket_, nullptr, [&](ServerConn& c) {
    head = c.ReadHead();
    // The check keeps the handler from waiting for chunks that a request framed otherwise would
    // not send. Both captured variables are set before the reply is written, and the test reads
    // them after it has the reply.
    received = head.find("chunked") != std::string::npos ? c.ReadChunkedLength() : 0;
    std::string body = std::to_string(received);
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
            body);
  });
  auto t = transport({.unix_socket_path = socket_});

  auto body = std::make_shared<BodyStream>();
  // The body needs its own thread: Write can block on a full buffer until the request, running
  // below, takes bytes out.
  std::thread producer([&] {
    std::string block(100'000, 'x');
    // 50 blocks of 100,000 bytes make the 5,000,000 the server must report back.
    for (int i = 0; i < 50; ++i) ASSERT_FALSE(body->Write(block));
    body->Finish();
  });
  auto reply = t->RoundTrip(
      rt::Scope(),
      {.method = "PUT", .url = "http://docker/v1.41/containers/x/archive", .body_stream = body});
  // Joined before any assertion can leave the function, as destroying a thread that is still
  // joinable terminates the program.
  producer.join();
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ((*reply)->status(), 200);
  EXPECT_EQ(readAll(**reply), "5000000");
  // The socket path decides where the bytes go, while the URL still supplies the path and the Host
  // header.
  EXPECT_TRUE(head.starts_with("PUT /v1.41/containers/x/archive HTTP/1.1\r\nHost: docker\r\n"));
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos);
}

// Bodies held in memory go out from there: every byte, NULs included, small or large, and
// an empty body announced as such.
TEST_F(TransportTest, InMemoryBodiesArriveWhole) {
  // The explicit length keeps the constructor from stopping at the first NUL. Seven bytes are the
  // six written ones plus the literal's own terminator.
  std::string binary("a\0b\r\n\0", 7);
  // The last body, 300,007 bytes, is larger than the handler's 65,536-byte buffer, so it takes
  // several reads to arrive.
  const std::string bodies[] = {binary, "", std::string(300'000, 'y') + binary};
  std::vector<std::string> received;
  std::mutex mu;
  TestServer server(socket_, nullptr, [&](ServerConn& c) {
    for (;;) {  // each request the connection brings
      const std::string head = c.ReadHead();
      if (!head.ends_with("\r\n\r\n")) return;
      const size_t at = head.find("Content-Length: ");
      // 16 is the length of "Content-Length: "; stoul stops at the CR after the digits.
      const size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
      std::string body = std::exchange(c.rest, "");
      char buf[65536];
      while (body.size() < length) {
        const size_t n = c.Read(buf, sizeof buf);
        if (n == 0) break;
        body.append(buf, n);
      }
      // Bytes past this body go back to `rest` before the resize drops them. The min keeps substr
      // within range when the body came up short.
      c.rest = body.substr(std::min(length, body.size()));
      body.resize(std::min(length, body.size()));
      {
        // Keeps the method in front of the body, so one comparison checks both: the empty body is
        // recorded as "PUT ".
        std::lock_guard lock(mu);
        received.push_back(head.substr(0, head.find(' ')) + " " + body);
      }
      c.Write("HTTP/1.1 204 No Content\r\n\r\n");
    }
  });
  auto t = transport({.unix_socket_path = socket_});
  const char* methods[] = {"PATCH", "PUT", "POST"};
  for (size_t i = 0; i < std::size(bodies); ++i) {
    auto reply = t->RoundTrip(
        rt::Scope(),
        {.method = methods[i], .url = "http://d/x", .body = BodySource::FromString(bodies[i])});
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ((*reply)->status(), 204);
  }
  // The server thread may still be waiting on the kept-alive connection, so the list is read under
  // the lock.
  std::lock_guard lock(mu);
  ASSERT_EQ(received.size(), std::size(bodies));
  for (size_t i = 0; i < std::size(bodies); ++i) {
    EXPECT_EQ(received[i], std::string(methods[i]) + " " + bodies[i]) << i;
  }
}

// Requests one after another, each on the handle an earlier one left (a streamed, a file and a
// string body, a custom method, one abandoned mid-reply), carry their own method, headers and
// body and nothing of the request before.
TEST_F(TransportTest, EachRequestCarriesOnlyItsOwnParts) {
  std::vector<std::string> received;  // each request's head and body
  std::mutex mu;
  TestServer server(socket_, nullptr, [&](ServerConn& c) {
    for (;;) {
      const std::string head = c.ReadHead();
      if (!head.ends_with("\r\n\r\n")) return;
      std::string body;
      if (head.find("chunked") != std::string::npos) {
        // Records the decoded length instead of the raw chunks, so the expectation does not depend
        // on how the client splits the body.
        body = "(" + std::to_string(c.ReadChunkedLength()) + " bytes chunked)";
      } else if (size_t at = head.find("Content-Length: "); at != std::string::npos) {
        const size_t length = std::stoul(head.substr(at + 16));
        char buf[4096];
        while (c.rest.size() < length) {
          const size_t n = c.Read(buf, sizeof buf);
          if (n == 0) return;
          c.rest.append(buf, n);
        }
        body = c.rest.substr(0, length);
        // Removes the body from `rest`, or the next ReadHead would take it for the start of a
        // request.
        c.rest.erase(0, length);
      }
      {
        std::lock_guard lock(mu);
        received.push_back(head + body);
      }
      if (head.starts_with("GET /hang ")) {
        // Announces 100 bytes but sends 4, which keeps the client's transfer unfinished until the
        // test cancels it.
        c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
        c.ReadToEnd();  // until the client gives up on the reply and closes
        // Leaving the handler lets the server accept the new connection that the following request
        // needs.
        return;
      }
      c.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
  });
  auto t = transport({.unix_socket_path = socket_});
  // Reads the reply to its end, so the connection is free for the next request to reuse.
  const auto send = [&](HttpRequest request) {
    auto reply = t->RoundTrip(rt::Scope(), std::move(request));
    EXPECT_TRUE(reply) << reply.error().Message();
    if (reply) {
      EXPECT_EQ(readAll(**reply), "ok");
    }
  };
  const std::string file = dir_ + "/body";
  // The temporary stream is destroyed at the end of the statement, which flushes the text before
  // the file is opened for reading.
  std::ofstream(file) << "from a file";
  rt::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));

  // Written and finished on this thread before the request starts, which works because 8 bytes do
  // not fill the stream's buffer.
  auto stream = std::make_shared<BodyStream>();
  (void)stream->Write("streamed");
  stream->Finish();
  send({.method = "PUT", .url = "http://d/a", .headers = {{"X-A", "1"}}, .body_stream = stream});
  send({.method = "DELETE", .url = "http://d/b", .headers = {{"X-B", "2"}}});
  send({.method = "GET", .url = "http://d/c"});
  // 11 is the length of "from a file". The descriptor stays with `fd`, which keeps it open through
  // the request.
  send({.method = "PATCH", .url = "http://d/d", .body = BodySource::FromFile(fd.Get(), 11)});
  send({.method = "POST", .url = "http://d/e", .body = BodySource::FromString("string")});
  {
    // A child scope confines the cancel to this one request.
    rt::Scope scope = rt::Scope().Child();
    auto hang = t->RoundTrip(scope, {.method = "GET", .url = "http://d/hang"});
    ASSERT_TRUE(hang) << hang.error().Message();
    char buf[4];
    // Gets part of the body first, so that the cancel meets a reply already under way and not one
    // still to come.
    ASSERT_TRUE((*hang)->Read(buf, sizeof buf));
    scope.Cancel();
    // The cancelled read must be an error: a plain end would pass off a partial body as complete.
    EXPECT_FALSE((*hang)->Read(buf, sizeof buf));
  }
  send({.method = "OPTIONS", .url = "http://d/f", .headers = {{"Accept", "text/plain"}}});

  std::lock_guard lock(mu);
  // Whole heads are compared, so a header left over from an earlier request fails the test, as
  // would libcurl's default Accept header. The order is request line, Host, body framing, then the
  // caller's own headers; requests without a body here carry no Content-Length.
  const std::vector<std::string> want = {
      "PUT /a HTTP/1.1\r\nHost: d\r\nTransfer-Encoding: chunked\r\nX-A: 1\r\n\r\n"
      "(8 bytes chunked)",
      "DELETE /b HTTP/1.1\r\nHost: d\r\nX-B: 2\r\n\r\n",
      "GET /c HTTP/1.1\r\nHost: d\r\n\r\n",
      "PATCH /d HTTP/1.1\r\nHost: d\r\nContent-Length: 11\r\n\r\nfrom a file",
      "POST /e HTTP/1.1\r\nHost: d\r\nContent-Length: 6\r\n\r\nstring",
      "GET /hang HTTP/1.1\r\nHost: d\r\n\r\n",
      "OPTIONS /f HTTP/1.1\r\nHost: d\r\nAccept: text/plain\r\n\r\n",
  };
  EXPECT_EQ(received, want);
}

TEST_F(TransportTest, CloseIdleConnectionsWaitsForRunningTransfers) {
  testing::FakeCoordinator fake;
  fake.SetDefault("GET", "/small", testing::Reply::Json(200, "{}"));
  // Larger than the transport's buffer: the transfer stays open until the body is read.
  fake.SetDefault("GET", "/large", testing::Reply::Json(200, std::string(1 << 20, ' ')));
  auto t = transport({});
  const auto get = [&](const std::string& path) {
    auto reply = t->RoundTrip(rt::Scope(), {.method = "GET", .url = fake.URL() + path});
    EXPECT_TRUE(reply) << reply.error().Message();
    return reply ? std::move(*reply) : nullptr;
  };
  // The client's port as the server saw it identifies the connection: the same port on consecutive
  // requests means it was reused.
  const auto lastPort = [&] { return fake.Requests().back().remote_port; };

  // The body is read to its end because a connection with an unfinished transfer cannot serve the
  // next request.
  readAll(*get("/small"));
  const int first = lastPort();
  readAll(*get("/small"));
  EXPECT_EQ(lastPort(), first);  // kept alive and reused

  t->CloseIdleConnections();
  readAll(*get("/small"));
  const int second = lastPort();
  EXPECT_NE(second, first);

  // Asked for while a transfer runs, the close comes once it has ended.
  auto large = get("/large");
  t->CloseIdleConnections();
  // The full 1,048,576 bytes show that the pending close did not cut the running transfer.
  EXPECT_EQ(readAll(*large).size(), size_t{1} << 20);
  // Lets go of the finished reply before the next request, which must then find the old connection
  // gone.
  large.reset();
  readAll(*get("/small"));
  EXPECT_NE(lastPort(), second);
}

TEST_F(TransportTest, ChunkedBodyEnds) {
  // The server answers before reading the body: a writer blocked on a full buffer is freed
  // once the caller abandons the body after the reply.
  TestServer server(socket_, nullptr, [&](ServerConn& c) {
    c.ReadHead();
    c.Write("HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno");
    // Takes in what the client still sends and holds the connection open until the client closes
    // it.
    c.ReadToEnd();
  });
  auto t = transport({.unix_socket_path = socket_});
  auto body = std::make_shared<BodyStream>();
  rt::Error write_error;
  std::thread producer([&] {
    std::string block(1 << 20, 'x');
    // Keeps writing until Write reports an error; the test reads write_error after the join, so it
    // needs no lock.
    while (!(write_error = body->Write(block))) {
    }
  });
  auto reply =
      t->RoundTrip(rt::Scope(), {.method = "PUT", .url = "http://d/x", .body_stream = body});
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ((*reply)->status(), 404);
  // Makes the blocked Write return an error, without which the join below would wait forever.
  body->Abandon(rt::Error("copy finished"));
  producer.join();
  EXPECT_TRUE(write_error);
  char buf[8];
  // The reply must stay readable after its request body was abandoned.
  auto got = (*reply)->Read(buf, sizeof buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string_view(buf, *got), "no");
  (*reply)->Close();

  // A producer that fails makes the request fail with its error.
  TestServer failing(dir_ + "/f.sock", nullptr, [&](ServerConn& c) {
    c.ReadHead();
    // No reply is sent, so the request can end only by the producer's failure; this returns when
    // the client drops the connection.
    c.ReadChunkedLength();
  });
  auto t2 = transport({.unix_socket_path = dir_ + "/f.sock"});
  auto body2 = std::make_shared<BodyStream>();
  std::thread producer2([&] {
    (void)body2->Write("abc");
    body2->Finish(rt::Error("walk failed"));
  });
  auto failed =
      t2->RoundTrip(rt::Scope(), {.method = "PUT", .url = "http://d/x", .body_stream = body2});
  producer2.join();
  ASSERT_FALSE(failed);
  // The caller must see the producer's own reason, not the broken transfer that follows from it.
  EXPECT_EQ(failed.error().Message(), "walk failed");
}

TEST_F(TransportTest, UpgradeHandsOverTheConnectionWithHalfClose) {
  std::string head;
  TestServer server(socket_, nullptr, [&](ServerConn& c) {
    head = c.ReadHead();
    // "hello " goes out in the same write as the head, so the client may read both at once and
    // must pass the extra bytes on through the connection.
    c.Write("HTTP/1.1 101 UPGRADED\r\nConnection: Upgrade\r\nUpgrade: tcp\r\n\r\nhello ");
    std::string input = c.ReadToEnd();  // ends with the client's half-close
    c.Write("got " + input);
  });
  auto t = transport({.unix_socket_path = socket_});
  auto up = t->Upgrade(rt::Scope(), {.method = "POST",
                                     .url = "http://docker/v1.41/containers/c/attach?stream=1",
                                     .headers = {{"Connection", "Upgrade"}, {"Upgrade", "tcp"}}});
  ASSERT_TRUE(up) << up.error().Message();
  ASSERT_EQ(up->status, 101);
  ASSERT_TRUE(up->conn);
  ASSERT_FALSE(up->conn->Write("script"));
  ASSERT_FALSE(up->conn->CloseWrite());
  // Reading goes on after CloseWrite: "hello " came with the head, and "got script" is sent once
  // the server has seen the half-close.
  EXPECT_EQ(readAll(*up->conn), "hello got script");
  EXPECT_TRUE(head.starts_with("POST /v1.41/containers/c/attach?stream=1 HTTP/1.1\r\n"));
  // A POST without a body still states a length of zero.
  EXPECT_NE(head.find("Content-Length: 0\r\n"), std::string::npos);
}

TEST_F(TransportTest, UpgradeRefusedGivesTheReply) {
  TestServer server(socket_, nullptr, [&](ServerConn& c) {
    c.ReadHead();
    // The chunk sizes are hexadecimal: 5 covers the first five characters, and 13 means 19, from
    // "sage" through the newline. The split falls inside a word, so the text is right only if the
    // chunks are joined exactly.
    c.Write(
        "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\n{\"mes\r\n13\r\nsage\":\"no such c\"}\n\r\n0\r\n\r\n");
  });
  auto t = transport({.unix_socket_path = socket_});
  auto up = t->Upgrade(rt::Scope(), {.method = "POST", .url = "http://d/attach"});
  // A refusal by the server is not an error of the call: it comes back as a status and a decoded
  // body, without a connection.
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ(up->status, 404);
  EXPECT_FALSE(up->conn);
  EXPECT_EQ(up->body, "{\"message\":\"no such c\"}\n");
}

TEST_F(TransportTest, UpgradedConnEndsWithItsScopeOrClose) {
  rt::UniqueFd hold;
  std::mutex mu;
  TestServer server(socket_, nullptr, [&](ServerConn& c) {
    c.ReadHead();
    c.Write("HTTP/1.1 101 UPGRADED\r\n\r\n");
    c.ReadToEnd();  // silent until the client goes
  });
  auto t = transport({.unix_socket_path = socket_});
  for (bool by_scope : {true, false}) {
    rt::Scope scope = rt::Scope().Child();
    auto up = t->Upgrade(scope, {.method = "POST", .url = "http://d/attach"});
    ASSERT_TRUE(up && up->conn);
    // May run before or after the Read below has started; the Read has to fail in both orders.
    std::thread ender([&] { by_scope ? scope.Cancel() : up->conn->Close(); });
    char buf[16];
    auto got = up->conn->Read(buf, sizeof buf);  // blocks until the end
    ender.join();
    // Ending the connection from this side gives an error, not the zero-length read that stands
    // for the peer's end.
    ASSERT_FALSE(got);
    if (by_scope) {
      EXPECT_TRUE(rt::Is(got.error(), rt::ErrCanceled));
    }
    // Write returns an error value, so true means that it failed: the connection is unusable in
    // both directions.
    EXPECT_TRUE(up->conn->Write("x"));
  }
}

// TLS: the given CA is the only root, and the server demands the client's certificate.
class TlsTransportTest : public TransportTest {
 protected:
  void SetUp() override {
    // Comes first because it creates the directory the certificates are written to.
    TransportTest::SetUp();
    certs_ = testing::MakeTestCertificates(dir_);
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx_, certs_.cert_file.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, certs_.key_file.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_load_verify_locations(ctx_, certs_.ca_file.c_str(), nullptr);
    // On a server, SSL_VERIFY_PEER alone merely asks for a certificate and accepts a client that
    // has none; the second flag makes its absence fail the handshake.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  void TearDown() override {
    SSL_CTX_free(ctx_);
    TransportTest::TearDown();
  }
  // The options take the PEM text itself, not file paths.
  TransportOptions withIdentity() {
    return {.root_ca_pem = readFile(certs_.ca_file),
            .client_cert_pem = readFile(certs_.client_cert_file),
            .client_key_pem = readFile(certs_.client_key_file)};
  }
  testing::TestCertificates certs_;
  SSL_CTX* ctx_ = nullptr;
};

TEST_F(TlsTransportTest, ClientIdentityOnRequestsAndUpgrades) {
  TestServer server("", ctx_, [&](ServerConn& c) {
    std::string head = c.ReadHead();
    if (head.find("Upgrade") == std::string::npos) {
      // The handler returns after this reply, and "Connection: close" tells the client not to
      // reuse the connection for the upgrade.
      c.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
      return;
    }
    c.Write("HTTP/1.1 101 Switching Protocols\r\n\r\n");
    std::string input = c.ReadToEnd();  // ends with the client's close_notify
    c.Write("got " + input);
  });
  std::string base = "https://127.0.0.1:" + std::to_string(server.port());
  auto t = transport(withIdentity());

  auto reply = t->RoundTrip(rt::Scope(), {.method = "GET", .url = base + "/_ping"});
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(readAll(**reply), "ok");
  (*reply)->Close();

  auto up = t->Upgrade(rt::Scope(), {.method = "POST",
                                     .url = base + "/exec",
                                     .headers = {{"Connection", "Upgrade"}, {"Upgrade", "tcp"}}});
  ASSERT_TRUE(up) << up.error().Message();
  ASSERT_TRUE(up->conn);
  ASSERT_FALSE(up->conn->Write("input"));
  ASSERT_FALSE(up->conn->CloseWrite());
  // The client's close_notify ends its own direction; the server's answer must still arrive over
  // TLS.
  EXPECT_EQ(readAll(*up->conn), "got input");
}

TEST_F(TlsTransportTest, RefusedWithoutIdentityOrWithOtherRoots) {
  TestServer server("", ctx_, [&](ServerConn& c) {
    c.ReadHead();
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/_ping";
  // A directory of its own keeps the second set of certificates from overwriting the first.
  std::filesystem::create_directory(dir_ + "/other");
  auto other = testing::MakeTestCertificates(dir_ + "/other");  // a CA that signed nothing here
  TransportOptions no_identity = withIdentity();
  no_identity.client_cert_pem.clear();
  no_identity.client_key_pem.clear();
  TransportOptions other_root = withIdentity();
  other_root.root_ca_pem = readFile(other.ca_file);
  for (TransportOptions options : {no_identity, other_root}) {
    auto t = transport(options);
    auto reply = t->RoundTrip(rt::Scope(), {.method = "GET", .url = url});
    EXPECT_TRUE(!reply || readAll(**reply).empty());
    auto up = t->Upgrade(rt::Scope(), {.method = "POST", .url = url});
    // Passes for an upgrade that fails as well as for one that ends in another status; what must
    // not happen is the server's 200.
    EXPECT_FALSE(up && up->status == 200);
  }
  // The system's roots alone: libcurl's text keeps its acronym; the upgrade names the cause.
  other_root.root_ca_pem.clear();
  auto system_roots = transport(other_root);
  auto untrusted = system_roots->RoundTrip(rt::Scope(), {.method = "GET", .url = url});
  ASSERT_FALSE(untrusted);
  // This is libcurl's own text, while the upgrade's message below ends in OpenSSL's wording, so
  // both strings depend on those libraries.
  EXPECT_EQ(untrusted.error().Message(), "SSL peer certificate or SSH remote key was not OK");
  auto untrusted_upgrade = system_roots->Upgrade(rt::Scope(), {.method = "GET", .url = url});
  ASSERT_FALSE(untrusted_upgrade);
  EXPECT_EQ(
      untrusted_upgrade.error().Message(),
      "the server's certificate is not trusted: self-signed certificate in certificate chain");

  // A certificate from one set with the key of the other is refused when the transport is built,
  // before any connection is made.
  TransportOptions mismatched = withIdentity();
  mismatched.client_key_pem = readFile(other.client_key_file);
  auto refused = HttpTransport::New(mismatched);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "the client key does not match its certificate");
}

// An upgrade writes its request head by libcurl's rules: the same requests through RoundTrip
// and Upgrade reach the server as the same bytes.
TEST_F(TransportTest, UpgradeWritesTheBytesLibcurlWrites) {
  std::vector<std::string> received;
  std::mutex mu;
  TestServer server("", nullptr, [&](ServerConn& c) {  // one request a connection
    {
      std::string head = c.ReadHead();
      if (!head.ends_with("\r\n\r\n")) return;
      size_t length = 0;
      if (size_t at = head.find("Content-Length: "); at != std::string::npos) {
        length = std::stoul(head.substr(at + 16));
      }
      char buf[4096];
      while (c.rest.size() < length) {
        size_t n = c.Read(buf, sizeof buf);
        if (n == 0) return;
        c.rest.append(buf, n);
      }
      {
        std::lock_guard lock(mu);
        received.push_back(head + c.rest.substr(0, length));
      }
      c.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    }
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  // Each request exercises a different rule: a body with upgrade headers, dot segments and a
  // fragment, non-ASCII bytes, an empty header value, a PUT without a body, a Host set by the
  // caller, and a URL without a path.
  const std::vector<HttpRequest> requests = {
      {.method = "POST",
       .url = base + "/v1.41/containers/c/attach?stream=1",
       .headers = {{"User-Agent", "r/1"},
                   {"Content-Type", "application/json"},
                   {"Connection", "Upgrade"},
                   {"Upgrade", "tcp"}},
       .body = BodySource::FromString("{\"a\":1}")},
      {.method = "GET", .url = base + "/p/../q/./r?q=1&r=%20#fragment"},
      {.method = "GET", .url = base + "/\xc3\xbc"},
      {.method = "DELETE", .url = base + "/d", .headers = {{"X-Empty", ""}, {"X-B", "2"}}},
      {.method = "PUT", .url = base + "/u"},
      {.method = "GET", .url = base + "/h", .headers = {{"X-A", "1"}, {"Host", "elsewhere"}}},
      {.method = "GET", .url = base},
  };
  auto t = transport({});
  for (const HttpRequest& request : requests) {
    // RoundTrip goes first and is read to the end before Upgrade starts, so the server records
    // request i at index 2i and its upgrade at 2i + 1.
    auto reply = t->RoundTrip(rt::Scope(), request);
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ(readAll(**reply), "ok");
    auto up = t->Upgrade(rt::Scope(), request);
    ASSERT_TRUE(up) << up.error().Message();
    EXPECT_EQ(up->status, 200);
    EXPECT_EQ(up->body, "ok");
  }
  // libcurl refuses a space in a URL; an upgrade percent-encodes it.
  HttpRequest spaced{.method = "GET", .url = base + "/a b?q=x y"};
  // Refused before anything is sent, so it adds no entry to the list.
  EXPECT_FALSE(t->RoundTrip(rt::Scope(), spaced));
  ASSERT_TRUE(t->Upgrade(rt::Scope(), spaced));

  std::lock_guard lock(mu);
  // Two entries for each of the 7 requests and one for the upgrade with spaces: 15.
  ASSERT_EQ(received.size(), 2 * requests.size() + 1);
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(received[2 * i + 1], received[2 * i]) << requests[i].url;
  }
  EXPECT_TRUE(received.back().starts_with("GET /a%20b?q=x%20y HTTP/1.1\r\n")) << received.back();
}

// Replies whose framing is ambiguous are refused on both paths; a reply that has no body
// announces none.
TEST_F(TransportTest, RepliesThatReadTwoWaysAreRefused) {
  TestServer server("", nullptr, [&](ServerConn& c) {
    std::string head = c.ReadHead();
    if (head.starts_with("GET /two-lengths ")) {
      // With a length of 2 the body is "ok" and "EXT" is left over; with 5 all of it is body.
      c.Write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 2\r\n\r\nokEXT");
    } else if (head.starts_with("GET /bare-lf ")) {
      // A lenient parser ends the X header at the lone LF and sees a Content-Length; a strict one
      // does not accept that line end.
      c.Write("HTTP/1.1 404 Not Found\r\nX:a\nContent-Length: 2\r\n\r\nno");
    } else if (head.starts_with("GET /no-content ")) {
      // A 204 has no body whatever its headers say, so the announced 2 must be reported as 0 and
      // no bytes waited for.
      c.Write("HTTP/1.1 204 No Content\r\nContent-Length: 2\r\n\r\n");
    } else {
      // The space after the 4 is the fault under test; the quoted size in the expected message
      // shows it.
      c.Write("HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\n\r\n4 \r\noops\r\n0\r\n\r\n");
    }
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  auto t = transport({});
  auto lengths = t->RoundTrip(rt::Scope(), {.method = "GET", .url = base + "/two-lengths"});
  ASSERT_FALSE(lengths);
  EXPECT_EQ(lengths.error().Message(), "reply has conflicting Content-Length values");
  auto empty = t->RoundTrip(rt::Scope(), {.method = "GET", .url = base + "/no-content"});
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ((*empty)->status(), 204);
  EXPECT_EQ((*empty)->content_length(), 0);
  EXPECT_EQ(readAll(**empty), "");
  empty->reset();

  const std::vector<std::pair<std::string, std::string>> upgrades = {
      {"/two-lengths", "reply has conflicting Content-Length values"},
      {"/bare-lf", "bare CR or LF in reply head"},
      {"/bad-chunk", "invalid chunk size \"4 \""},
  };
  for (const auto& [path, want] : upgrades) {
    auto up = t->Upgrade(rt::Scope(), {.method = "GET", .url = base + path});
    ASSERT_FALSE(up) << path;
    EXPECT_EQ(up.error().Message(), want);
  }
}

// A host name is looked up on a thread the transport owns; an upgrade nobody answers ends with
// its scope.
TEST_F(TransportTest, UpgradeLooksUpNamesAndEndsWithItsScope) {
  TestServer server("", nullptr, [&](ServerConn& c) {
    if (c.ReadHead().starts_with("GET /never ")) {
      c.ReadToEnd();
      return;
    }
    c.Write("HTTP/1.1 101 Switching Protocols\r\n\r\n");
  });
  auto t = transport({});
  const std::string port = std::to_string(server.port());
  auto named = t->Upgrade(rt::Scope(), {.method = "GET", .url = "http://localhost:" + port + "/"});
  ASSERT_TRUE(named) << named.error().Message();
  EXPECT_EQ(named->status, 101);
  named->conn.reset();

  // The server takes the request and stays silent, so the 200 ms limit is what ends the wait; the
  // error must be the deadline, not a cancellation.
  rt::Scope waiting = rt::Scope().WithTimeout(std::chrono::milliseconds(200));
  auto unanswered =
      t->Upgrade(waiting, {.method = "GET", .url = "http://127.0.0.1:" + port + "/never"});
  ASSERT_FALSE(unanswered);
  EXPECT_TRUE(rt::Is(unanswered.error(), rt::ErrDeadlineExceeded));
}

}  // namespace
}  // namespace brelmoth::http
