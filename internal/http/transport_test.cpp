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

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One accepted connection of the test server, plain or TLS, with blocking reads.
class ServerConn {
 public:
  ServerConn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~ServerConn() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }
  // Up to n bytes; 0 at the end (a close or close_notify).
  size_t Read(char* buf, size_t n) {
    if (ssl_ == nullptr) {
      ssize_t got = ::read(fd_.Get(), buf, n);
      return got > 0 ? static_cast<size_t>(got) : 0;
    }
    size_t got = 0;
    return SSL_read_ex(ssl_, buf, n, &got) == 1 ? got : 0;
  }
  void Write(std::string_view bytes) {
    if (ssl_ == nullptr) {
      (void)rt::WriteAll(fd_.Get(), bytes);
      return;
    }
    size_t put = 0;
    SSL_write_ex(ssl_, bytes.data(), bytes.size(), &put);
  }
  // The request head up to the blank line; the rest read so far stays in `rest`.
  std::string ReadHead() {
    char buf[4096];
    while (rest.find("\r\n\r\n") == std::string::npos) {
      size_t n = Read(buf, sizeof buf);
      if (n == 0) return rest;
      rest.append(buf, n);
    }
    size_t end = rest.find("\r\n\r\n") + 4;
    std::string head = rest.substr(0, end);
    rest.erase(0, end);
    return head;
  }
  // Everything until the peer ends its sending side.
  std::string ReadToEnd() {
    std::string all = std::exchange(rest, "");
    char buf[65536];
    while (size_t n = Read(buf, sizeof buf)) all.append(buf, n);
    return all;
  }
  // A chunked body: returns its decoded length.
  size_t ReadChunkedLength() {
    size_t total = 0;
    char buf[65536];
    while (true) {
      while (rest.find("\r\n") == std::string::npos) {
        size_t n = Read(buf, sizeof buf);
        if (n == 0) return total;
        rest.append(buf, n);
      }
      size_t eol = rest.find("\r\n");
      size_t size = 0;
      std::from_chars(rest.data(), rest.data() + eol, size, 16);
      rest.erase(0, eol + 2);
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
  TestServer(const std::string& unix_path, SSL_CTX* ctx, Handler handle)
      : ctx_(ctx), handle_(std::move(handle)) {
    if (!unix_path.empty()) {
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, unix_path.c_str(), sizeof addr.sun_path - 1);
      listen_.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      EXPECT_EQ(::bind(listen_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    } else {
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
    thread_ = std::thread([this] { serve(); });
  }
  ~TestServer() {
    ::shutdown(listen_.Get(), SHUT_RDWR);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  void serve() {
    while (true) {
      int fd = ::accept4(listen_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      SSL* ssl = nullptr;
      if (ctx_ != nullptr) {
        ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
          ERR_clear_error();
          SSL_free(ssl);
          ::close(fd);
          continue;
        }
      }
      ServerConn conn(fd, ssl);
      handle_(conn);
    }
  }
  rt::UniqueFd listen_;
  int port_ = 0;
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
    socket_ = dir_ + "/s.sock";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<HttpTransport> transport(TransportOptions options) {
    auto t = HttpTransport::New(std::move(options));
    EXPECT_TRUE(t) << t.error().Message();
    return t ? std::move(*t) : nullptr;
  }

  std::string dir_;
  std::string socket_;
};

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
    received = head.find("chunked") != std::string::npos ? c.ReadChunkedLength() : 0;
    std::string body = std::to_string(received);
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
            body);
  });
  auto t = transport({.unix_socket_path = socket_});

  auto body = std::make_shared<BodyStream>();
  std::thread producer([&] {
    std::string block(100'000, 'x');
    for (int i = 0; i < 50; ++i) ASSERT_FALSE(body->Write(block));
    body->Finish();
  });
  auto reply = t->RoundTrip(
      rt::Scope(),
      {.method = "PUT", .url = "http://docker/v1.41/containers/x/archive", .body_stream = body});
  producer.join();
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ((*reply)->status(), 200);
  EXPECT_EQ(readAll(**reply), "5000000");
  EXPECT_TRUE(head.starts_with("PUT /v1.41/containers/x/archive HTTP/1.1\r\nHost: docker\r\n"));
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos);
}

// Bodies held in memory go out from there: every byte, NULs included, small or large, and
// an empty body announced as such.
TEST_F(TransportTest, InMemoryBodiesArriveWhole) {
  std::string binary("a\0b\r\n\0", 7);
  const std::string bodies[] = {binary, "", std::string(300'000, 'y') + binary};
  std::vector<std::string> received;
  std::mutex mu;
  TestServer server(socket_, nullptr, [&](ServerConn& c) {
    for (;;) {  // each request the connection brings
      const std::string head = c.ReadHead();
      if (!head.ends_with("\r\n\r\n")) return;
      const size_t at = head.find("Content-Length: ");
      const size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
      std::string body = std::exchange(c.rest, "");
      char buf[65536];
      while (body.size() < length) {
        const size_t n = c.Read(buf, sizeof buf);
        if (n == 0) break;
        body.append(buf, n);
      }
      c.rest = body.substr(std::min(length, body.size()));
      body.resize(std::min(length, body.size()));
      {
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
        c.rest.erase(0, length);
      }
      {
        std::lock_guard lock(mu);
        received.push_back(head + body);
      }
      if (head.starts_with("GET /hang ")) {
        c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
        c.ReadToEnd();  // until the client gives up on the reply and closes
        return;
      }
      c.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
  });
  auto t = transport({.unix_socket_path = socket_});
  const auto send = [&](HttpRequest request) {
    auto reply = t->RoundTrip(rt::Scope(), std::move(request));
    EXPECT_TRUE(reply) << reply.error().Message();
    if (reply) EXPECT_EQ(readAll(**reply), "ok");
  };
  const std::string file = dir_ + "/body";
  std::ofstream(file) << "from a file";
  rt::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));

  auto stream = std::make_shared<BodyStream>();
  (void)stream->Write("streamed");
  stream->Finish();
  send({.method = "PUT", .url = "http://d/a", .headers = {{"X-A", "1"}}, .body_stream = stream});
  send({.method = "DELETE", .url = "http://d/b", .headers = {{"X-B", "2"}}});
  send({.method = "GET", .url = "http://d/c"});
  send({.method = "PATCH", .url = "http://d/d", .body = BodySource::FromFile(fd.Get(), 11)});
  send({.method = "POST", .url = "http://d/e", .body = BodySource::FromString("string")});
  {
    rt::Scope scope = rt::Scope().Child();
    auto hang = t->RoundTrip(scope, {.method = "GET", .url = "http://d/hang"});
    ASSERT_TRUE(hang) << hang.error().Message();
    char buf[4];
    ASSERT_TRUE((*hang)->Read(buf, sizeof buf));
    scope.Cancel();
    EXPECT_FALSE((*hang)->Read(buf, sizeof buf));
  }
  send({.method = "OPTIONS", .url = "http://d/f", .headers = {{"Accept", "text/plain"}}});

  std::lock_guard lock(mu);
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
  const auto lastPort = [&] { return fake.Requests().back().remote_port; };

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
  EXPECT_EQ(readAll(*large).size(), size_t{1} << 20);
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
    c.ReadToEnd();
  });
  auto t = transport({.unix_socket_path = socket_});
  auto body = std::make_shared<BodyStream>();
  rt::Error write_error;
  std::thread producer([&] {
    std::string block(1 << 20, 'x');
    while (!(write_error = body->Write(block))) {
    }
  });
  auto reply =
      t->RoundTrip(rt::Scope(), {.method = "PUT", .url = "http://d/x", .body_stream = body});
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ((*reply)->status(), 404);
  body->Abandon(rt::Error("copy finished"));
  producer.join();
  EXPECT_TRUE(write_error);
  char buf[8];
  auto got = (*reply)->Read(buf, sizeof buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string_view(buf, *got), "no");
  (*reply)->Close();

  // A producer that fails makes the request fail with its error.
  TestServer failing(dir_ + "/f.sock", nullptr, [&](ServerConn& c) {
    c.ReadHead();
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
  EXPECT_EQ(failed.error().Message(), "walk failed");
}

TEST_F(TransportTest, UpgradeHandsOverTheConnectionWithHalfClose) {
  std::string head;
  TestServer server(socket_, nullptr, [&](ServerConn& c) {
    head = c.ReadHead();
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
  EXPECT_EQ(readAll(*up->conn), "hello got script");
  EXPECT_TRUE(head.starts_with("POST /v1.41/containers/c/attach?stream=1 HTTP/1.1\r\n"));
  EXPECT_NE(head.find("Content-Length: 0\r\n"), std::string::npos);
}

TEST_F(TransportTest, UpgradeRefusedGivesTheReply) {
  TestServer server(socket_, nullptr, [&](ServerConn& c) {
    c.ReadHead();
    c.Write(
        "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\n{\"mes\r\n13\r\nsage\":\"no such c\"}\n\r\n0\r\n\r\n");
  });
  auto t = transport({.unix_socket_path = socket_});
  auto up = t->Upgrade(rt::Scope(), {.method = "POST", .url = "http://d/attach"});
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
    std::thread ender([&] { by_scope ? scope.Cancel() : up->conn->Close(); });
    char buf[16];
    auto got = up->conn->Read(buf, sizeof buf);  // blocks until the end
    ender.join();
    ASSERT_FALSE(got);
    if (by_scope) {
      EXPECT_TRUE(rt::Is(got.error(), rt::ErrCanceled));
    }
    EXPECT_TRUE(up->conn->Write("x"));
  }
}

// TLS: the given CA is the only root, and the server demands the client's certificate.
class TlsTransportTest : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    certs_ = testing::MakeTestCertificates(dir_);
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx_, certs_.cert_file.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, certs_.key_file.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_load_verify_locations(ctx_, certs_.ca_file.c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  void TearDown() override {
    SSL_CTX_free(ctx_);
    TransportTest::TearDown();
  }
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
      c.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
      return;
    }
    c.Write("HTTP/1.1 101 Switching Protocols\r\n\r\n");
    std::string input = c.ReadToEnd();  // ends with the client's close_notify
    c.Write("got " + input);
  });
  std::string base = "https://127.0.0.1:" + std::to_string(server.port());
  TransportOptions direct_options = withIdentity();
  direct_options.requests_on_caller_thread = true;
  auto direct = transport(direct_options);
  auto t = transport(withIdentity());

  for (HttpTransport* through : {t.get(), direct.get()}) {
    auto reply = through->RoundTrip(rt::Scope(), {.method = "GET", .url = base + "/_ping"});
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ(readAll(**reply), "ok");
    (*reply)->Close();
  }

  auto up = t->Upgrade(rt::Scope(), {.method = "POST",
                                     .url = base + "/exec",
                                     .headers = {{"Connection", "Upgrade"}, {"Upgrade", "tcp"}}});
  ASSERT_TRUE(up) << up.error().Message();
  ASSERT_TRUE(up->conn);
  ASSERT_FALSE(up->conn->Write("input"));
  ASSERT_FALSE(up->conn->CloseWrite());
  EXPECT_EQ(readAll(*up->conn), "got input");
}

TEST_F(TlsTransportTest, RefusedWithoutIdentityOrWithOtherRoots) {
  TestServer server("", ctx_, [&](ServerConn& c) {
    c.ReadHead();
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/_ping";
  std::filesystem::create_directory(dir_ + "/other");
  auto other = testing::MakeTestCertificates(dir_ + "/other");  // a CA that signed nothing here
  TransportOptions no_identity = withIdentity();
  no_identity.client_cert_pem.clear();
  no_identity.client_key_pem.clear();
  TransportOptions other_root = withIdentity();
  other_root.root_ca_pem = readFile(other.ca_file);
  TransportOptions direct_other_root = other_root;
  direct_other_root.requests_on_caller_thread = true;
  for (TransportOptions options : {no_identity, other_root, direct_other_root}) {
    auto t = transport(options);
    auto reply = t->RoundTrip(rt::Scope(), {.method = "GET", .url = url});
    EXPECT_TRUE(!reply || readAll(**reply).empty());
    auto up = t->Upgrade(rt::Scope(), {.method = "POST", .url = url});
    EXPECT_FALSE(up && up->status == 200);
  }
  direct_other_root.root_ca_pem.clear();
  auto direct = transport(direct_other_root);
  auto untrusted = direct->RoundTrip(rt::Scope(), {.method = "GET", .url = url});
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(
      untrusted.error().Message(),
      "the server's certificate is not trusted: self-signed certificate in certificate chain");

  TransportOptions mismatched = withIdentity();
  mismatched.client_key_pem = readFile(other.client_key_file);
  auto refused = HttpTransport::New(mismatched);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "the client key does not match its certificate");
}

// Requests driven on the caller's thread: the same bytes as through libcurl, the replies'
// framings, kept connections, and failures.
class DirectTest : public TransportTest {
 protected:
  std::unique_ptr<HttpTransport> direct() { return transport({.requests_on_caller_thread = true}); }
};

TEST_F(DirectTest, SendsTheBytesLibcurlSends) {
  std::vector<std::string> received;
  std::mutex mu;
  TestServer server("", nullptr, [&](ServerConn& c) {
    for (;;) {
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
      c.rest.erase(0, length);
      c.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  const std::vector<HttpRequest> requests = {
      {.method = "POST",
       .url = base + "/api/v1/jobs/request",
       .headers = {{"User-Agent", "r/1"},
                   {"Accept", "application/json"},
                   {"Content-Type", "application/json"},
                   {"Authorization", "Bearer t"}},
       .body = BodySource::FromString("{\"a\":1}")},
      {.method = "GET", .url = base + "/p?q=1&r=%20"},
      {.method = "DELETE", .url = base + "/d", .headers = {{"X-Empty", ""}, {"X-B", "2"}}},
      {.method = "PATCH", .url = base + "/trace", .headers = {{"Content-Range", "0-3"}}},
      {.method = "PUT", .url = base + "/u", .body = BodySource::FromString("")},
      {.method = "GET", .url = base + "/h", .headers = {{"Host", "elsewhere"}}},
      {.method = "GET", .url = base},
      {.method = "PUT",
       .url = base + "/big",
       .body = BodySource::FromString(std::string(100'000, 'b'))},
  };
  for (bool caller_thread : {false, true}) {
    auto t = transport({.requests_on_caller_thread = caller_thread});
    for (const HttpRequest& request : requests) {
      auto reply = t->RoundTrip(rt::Scope(), request);
      ASSERT_TRUE(reply) << reply.error().Message();
      EXPECT_EQ(readAll(**reply), "ok");
    }
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(received.size(), 2 * requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(received[requests.size() + i], received[i]) << requests[i].url;
  }
}

TEST_F(DirectTest, ReplyFramingsAndKeptConnections) {
  struct Case {
    std::string reply;  // what the server writes
    bool closes;        // the server closes the connection after it
    int status;
    std::string body;
    int64_t length;
    bool kept;  // the next request reuses the connection
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 200, "hello", 5, true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3;ext=1\r\nabc\r\n10\r\n0123456789abcdef\r\n0\r\nTrailer: x\r\n\r\n",
       false, 200, "abc0123456789abcdef", -1, true},
      {"HTTP/1.1 204 No Content\r\nX-Vorlank-Last-Update: u\r\n\r\n", false, 204, "", -1, true},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\n{}", false,
       201, "{}", 2, true},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", true, 200, "ok", 2,
       false},
      {"HTTP/1.1 200 OK\r\n\r\nto the end", true, 200, "to the end", -1, false},
      {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", true, 200, "ok", 2, false},
  };
  std::atomic<int> accepted = 0;
  std::atomic<size_t> next = 0;
  TestServer server("", nullptr, [&](ServerConn& c) {
    ++accepted;
    while (c.ReadHead().ends_with("\r\n\r\n")) {
      const Case& now = cases[next++ % cases.size()];
      c.Write(now.reply);
      if (now.closes) return;
    }
  });
  auto t = direct();
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/x";
  for (const Case& want : cases) {
    int before = accepted;
    auto reply = t->RoundTrip(rt::Scope(), {.method = "GET", .url = url});
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ((*reply)->status(), want.status) << want.reply;
    EXPECT_EQ((*reply)->content_length(), want.length) << want.reply;
    EXPECT_EQ(readAll(**reply), want.body) << want.reply;
    reply->reset();
    auto probe = t->RoundTrip(rt::Scope(), {.method = "GET", .url = url});
    ASSERT_TRUE(probe) << probe.error().Message();
    EXPECT_EQ(accepted - before, want.kept ? 1 : 2) << want.reply;
    next = (&want - cases.data()) + 1;  // the probe took the next case's reply: serve it again
    probe->reset();
    t->CloseIdleConnections();
  }
  auto head = t->RoundTrip(rt::Scope(), {.method = "HEAD", .url = url});
  ASSERT_TRUE(head);
  EXPECT_EQ(readAll(**head), "");  // a HEAD reply's Content-Length announces no body
}

TEST_F(DirectTest, AKeptConnectionTheServerClosedIsReplacedOnce) {
  std::atomic<int> accepted = 0;
  TestServer server("", nullptr, [&](ServerConn& c) {
    int n = ++accepted;
    c.ReadHead();
    if (n == 2) return;  // takes the request, answers nothing
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    if (n == 1) c.ReadHead();  // then closes when the next request comes
  });
  auto t = direct();
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/x";
  auto first = t->RoundTrip(rt::Scope(), {.method = "POST", .url = url});
  ASSERT_TRUE(first);
  EXPECT_EQ(readAll(**first), "ok");
  first->reset();
  // Kept, but closed by the server on the request: sent again on a new connection, which
  // answers nothing; that is not retried.
  auto second = t->RoundTrip(rt::Scope(), {.method = "POST", .url = url});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "server returned nothing (no headers, no data)");
  EXPECT_EQ(accepted, 2);
  auto third = t->RoundTrip(rt::Scope(), {.method = "POST", .url = url});
  ASSERT_TRUE(third) << third.error().Message();
  EXPECT_EQ(readAll(**third), "ok");
}

TEST_F(DirectTest, FailuresAndTheEndOfTheScope) {
  TestServer server("", nullptr, [&](ServerConn& c) {
    std::string head = c.ReadHead();
    if (head.starts_with("GET /short ")) {
      c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
    } else if (head.starts_with("GET /chunks ")) {
      c.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab");
    } else if (head.starts_with("GET /weird ")) {
      c.Write("HTTP/1.1 2xx Fine\r\n\r\n");
    } else if (head.starts_with("GET /slow ")) {
      c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
      c.ReadToEnd();
    } else {
      c.ReadToEnd();  // never answers
    }
  });
  auto t = direct();
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  for (const char* path : {"/short", "/chunks"}) {
    auto reply = t->RoundTrip(rt::Scope(), {.method = "GET", .url = base + path});
    ASSERT_TRUE(reply) << reply.error().Message();
    char buf[256];
    rt::Result<size_t> got = 0;
    while ((got = (*reply)->Read(buf, sizeof buf)) && *got > 0) {
    }
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().Message(), "transferred a partial file") << path;
    EXPECT_TRUE(rt::Is(got.error(), ErrBodyCutShort)) << path;
  }
  auto weird = t->RoundTrip(rt::Scope(), {.method = "GET", .url = base + "/weird"});
  ASSERT_FALSE(weird);
  EXPECT_EQ(weird.error().Message(), "weird server reply");
  // A name is looked up on a thread of its own; an address needs no lookup.
  auto named = t->RoundTrip(
      rt::Scope(),
      {.method = "GET", .url = "http://localhost:" + std::to_string(server.port()) + "/short"});
  ASSERT_TRUE(named) << named.error().Message();
  EXPECT_EQ((*named)->status(), 200);
  named->reset();

  rt::Scope waiting = rt::Scope().WithTimeout(std::chrono::milliseconds(200));
  auto unanswered = t->RoundTrip(waiting, {.method = "GET", .url = base + "/never"});
  ASSERT_FALSE(unanswered);
  EXPECT_TRUE(rt::Is(unanswered.error(), rt::ErrDeadlineExceeded));

  rt::Scope reading = rt::Scope().Child();
  auto slow = t->RoundTrip(reading, {.method = "GET", .url = base + "/slow"});
  ASSERT_TRUE(slow);
  char buf[16];
  ASSERT_TRUE((*slow)->Read(buf, sizeof buf));
  std::thread canceler([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    reading.Cancel();
  });
  auto cut = (*slow)->Read(buf, sizeof buf);
  canceler.join();
  ASSERT_FALSE(cut);
  EXPECT_TRUE(rt::Is(cut.error(), rt::ErrCanceled));

  auto refused = t->RoundTrip(rt::Scope(), {.method = "GET", .url = "http://127.0.0.1:1/"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "couldn't connect to server: connection refused");
  auto bad =
      t->RoundTrip(rt::Scope(), {.method = "GET", .url = base, .headers = {{"X", "a\r\nb"}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid \"X\" header");
}

}  // namespace
}  // namespace brelmoth::http
