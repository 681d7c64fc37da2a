/*
 * Checks ExecStream against a scripted server at the other end of a Unix socket pair. `run` gives
 * one end to the stream through SocketConn and the other to a Peer on a second thread, where the
 * test's script reads and writes SPDY frames by hand. The readers stand for inputs that end, block
 * or fail. Each test hands over its script and compares the returned error, and the output where
 * it matters, after the stream is closed and the thread joined.
 */
#include "internal/kube/exec_stream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "internal/rt/fd.h"

namespace brelmoth::kube {
namespace {

// One end of a socket pair as the exec stream's connection.
class SocketConn : public StreamConn {
 public:
  explicit SocketConn(int fd) : fd_(fd) {}
  rt::Result<size_t> Read(char* buf, size_t n) override {
    ssize_t r = ::read(fd_.Get(), buf, n);
    if (r < 0) return rt::Fail(rt::OsError(errno));
    return static_cast<size_t>(r);
  }
  // As an upgraded connection writes: a peer that has gone is an error, not a SIGPIPE.
  rt::Error Write(std::string_view bytes) override {
    // A stream socket may take only part of the bytes, so the rest is sent in further rounds.
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return rt::OsError(errno);
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  // Shuts the socket down but keeps the descriptor: a read blocked on another thread returns, and
  // the number cannot be reused under it before fd_ is destroyed.
  void Close() override { ::shutdown(fd_.Get(), SHUT_RDWR); }

 private:
  rt::UniqueFd fd_;
};

// The server side, scripted per test: frames in, frames out.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  spdy::Frame next() {
    for (;;) {
      // The decoder is asked before the socket, since one read may have brought several frames;
      // more bytes are fed only when it holds no complete one.
      auto f = dec_.Next();
      if (!f) throw std::runtime_error(f.error().Message());
      if (*f) return **f;
      char buf[4096];
      ssize_t n = ::read(fd_.Get(), buf, sizeof(buf));
      // The end of the connection is handed out as a made-up GOAWAY, so a script can loop until
      // kGoAway to wait for the client to close.
      if (n <= 0) return spdy::Frame{.type = spdy::FrameType::kGoAway, .status = 99};  // closed
      dec_.Feed(std::string_view(buf, n));
    }
  }
  void send(const spdy::Frame& f) {
    std::string out;
    // A failed ASSERT leaves only this helper; the script goes on and the test is marked as
    // failed.
    ASSERT_FALSE(enc_.Encode(f, out));
    ASSERT_FALSE(rt::WriteAll(fd_.Get(), out));
  }
  void data(uint32_t id, std::string bytes, bool fin = false) {
    send({.type = spdy::FrameType::kData,
          .flags = fin ? spdy::kFlagFin : uint8_t{0},
          .stream_id = id,
          .data = std::move(bytes)});
  }
  // Reads the SYN_STREAMs, replies to each; returns stream IDs by type.
  std::map<std::string, uint32_t> accept(size_t count) {
    std::map<std::string, uint32_t> ids;
    while (ids.size() < count) {
      // Other frames that arrive before the last SYN_STREAM are dropped here. `count` includes the
      // error stream, which the client opens unasked.
      spdy::Frame f = next();
      if (f.type != spdy::FrameType::kSynStream) continue;
      ids[f.headers.at(0).second] = f.stream_id;
      send({.type = spdy::FrameType::kSynReply, .stream_id = f.stream_id});
    }
    return ids;
  }
  // Gives back window for `n` bytes read of the stream and of the session.
  void credit(uint32_t id, size_t n) {
    // Stream 0 stands for the session, whose window shrinks with every data byte as the stream's
    // does; credit for one alone would still stall the sender.
    for (uint32_t stream : {id, 0u}) {
      send({.type = spdy::FrameType::kWindowUpdate,
            .stream_id = stream,
            .delta = static_cast<uint32_t>(n)});
    }
  }
  void close() { ::shutdown(fd_.Get(), SHUT_RDWR); }

 private:
  rt::UniqueFd fd_;
  spdy::FrameEncoder enc_;
  spdy::FrameDecoder dec_;
};

class StringReader : public rt::Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  rt::Result<size_t> Read(char* buf, size_t n) override {
    // At the end of the text this gives 0, which a reader's caller takes as the end of the input.
    n = std::min(n, s_.size() - pos_);
    memcpy(buf, s_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

// Blocks until stopped, like a pipe whose writer has not written yet.
class BlockingReader : public rt::Reader {
 public:
  rt::Result<size_t> Read(char*, size_t) override {
    std::unique_lock lock(mu_);
    // Set under the lock before the wait, so WaitReading returns only once a Read is under way.
    reading_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return stopped_; });
    // A stopped read ends with an error, not with 0, so the tests can see whether this late error
    // displaces the real result.
    return rt::Fail(rt::Error("transfer finished"));
  }
  void WaitReading() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return reading_; });
  }
  void Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  bool reading_ = false;
};

class FailingReader : public rt::Reader {
 public:
  rt::Result<size_t> Read(char*, size_t) override {
    return rt::Fail(rt::Error("a host file could not be read"));
  }
};

// Runs `script` as the server against an ExecStream with `io`; returns the stream's result.
rt::Error run(ExecOptions io, const std::function<void(Peer&)>& script,
              const rt::Scope& scope = rt::Scope()) {
  int sv[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // The server must run before Start, which blocks until each stream has its reply. `script` is
  // captured by reference and outlives the thread because of the join below.
  std::thread server([fd = sv[1], &script] {
    Peer p(fd);
    script(p);
  });
  ExecStream stream(std::make_unique<SocketConn>(sv[0]), io);
  rt::Error result = stream.Start(scope);
  if (!result) result = stream.Wait(scope);
  // Must come before the join: several scripts read until the client's end closes and would
  // otherwise never return.
  stream.Close();
  server.join();
  return result;
}

constexpr const char* kSuccess = R"({"metadata":{},"status":"Success"})";

TEST(ExecStreamTest, InputIsHalfClosedAndOutputArrives) {
  // More than SPDY/3.1's initial window of 64 KiB, so the input reaches its end only if the client
  // uses the credit the script gives back.
  StringReader in(std::string(100000, 'x'));
  rt::StringWriter out, err;
  std::atomic<bool> saw_fin = false;
  rt::Error result = run({.Stdin = &in, .Stdout = &out, .Stderr = &err}, [&](Peer& p) {
    auto ids = p.accept(4);
    EXPECT_EQ(ids["error"], 1u);
    EXPECT_EQ(ids["stdin"], 3u);
    EXPECT_EQ(ids["stdout"], 5u);
    EXPECT_EQ(ids["stderr"], 7u);
    size_t got = 0;
    for (;;) {  // like `tar`: read to the end of input before answering
      spdy::Frame f = p.next();
      if (f.type != spdy::FrameType::kData || f.stream_id != ids["stdin"]) continue;
      // Counted before the FIN test, because the frame that carries the FIN may carry data too.
      got += f.data.size();
      if (f.fin()) break;
      p.credit(ids["stdin"], f.data.size());
    }
    saw_fin = true;
    p.data(ids["stdout"], std::to_string(got));
    // The error output ends first while stdout stays open; the later "\n" must still arrive, which
    // gives "100000\n".
    p.data(ids["stderr"], "warning\n", true);
    p.data(ids["stdout"], "\n", true);
    p.data(ids["error"], kSuccess, true);
    p.close();
  });
  EXPECT_FALSE(result) << result.Message();
  EXPECT_TRUE(saw_fin);
  EXPECT_EQ(out.data(), "100000\n");
  EXPECT_EQ(err.data(), "warning\n");
}

TEST(ExecStreamTest, TheStatusDecidesTheResult) {
  const struct {
    const char* name;
    std::string status;
    bool fin_error;  // the error stream closes with a FIN; else only the connection closes
    std::string want;
    int exit_code;
  } cases[] = {
      {"success", kSuccess, true, "", -1},
      {"status then the connection closes", kSuccess, false, "", -1},
      {"nothing then a FIN", "", true, "", -1},
      {"exit code",
       R"({"status":"Failure","reason":"NonZeroExitCode","details":{"causes":[{"reason":"ExitCode","message":"3"}]}})",
       true, "command terminated with exit code 3", 3},
      {"other failure", R"j({"status":"Failure","message":"container not found (\"helper\")"})j",
       true, "container not found (\"helper\")", -1},
      {"bad exit code",
       R"({"status":"Failure","reason":"NonZeroExitCode","details":{"causes":[{"reason":"ExitCode","message":"x"}]}})",
       true, "the command's status has an invalid exit code x", -1},
      {"no status, connection closed", "", false,
       "the connection ended before the command's status arrived", -1},
      {"status too large", std::string(70000, ' '), true, "the command's status is too large", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt::StringWriter out;
    rt::Error result = run({.Stdout = &out}, [&](Peer& p) {
      auto ids = p.accept(2);
      p.data(ids["stdout"], "x", true);
      // An empty status with fin_error sends a bare FIN on the error stream; an empty one without
      // it sends nothing there, so only the closed connection is seen.
      if (!c.status.empty()) p.data(ids["error"], c.status, c.fin_error);
      if (c.status.empty() && c.fin_error) p.data(ids["error"], "", true);
      p.close();
    });
    EXPECT_EQ(result.Message(), c.want);
    const ExitError* exit = rt::As<ExitError>(result);
    EXPECT_EQ(exit ? exit->Code : -1, c.exit_code);
  }
}

// Standard input never goes past the server's windows: the stream's, cut to 1000 bytes by
// SETTINGS and given back in steps, and the session's, given back only when nearly used up.
TEST(ExecStreamTest, InputWaitsForTheServersWindows) {
  StringReader in(std::string(200000, 'x'));
  rt::StringWriter out;
  size_t got = 0;
  rt::Error result = run({.Stdin = &in, .Stdout = &out}, [&](Peer& p) {
    // Sent ahead of the replies. Frames are handled in order and the stdin task starts after the
    // last reply, so the limit holds from the first input byte.
    p.send({.type = spdy::FrameType::kSettings, .settings = {{.id = 7, .value = 1000}}});
    auto ids = p.accept(3);
    // The script's own copy of both windows. SETTINGS changes only the stream's, so the session
    // starts at the protocol's default.
    int64_t stream_window = 1000, session_window = spdy::kInitialWindow;
    for (;;) {
      spdy::Frame f = p.next();
      if (f.type == spdy::FrameType::kGoAway) break;
      if (f.type != spdy::FrameType::kData || f.stream_id != ids["stdin"]) continue;
      stream_window -= static_cast<int64_t>(f.data.size());
      session_window -= static_cast<int64_t>(f.data.size());
      ASSERT_GE(stream_window, 0);
      ASSERT_GE(session_window, 0);
      got += f.data.size();
      if (f.fin()) break;
      // Credit comes only at zero, so each step is exactly 1000 bytes. After 65 steps the session
      // has 65536 - 65000 = 536 left, below 1000, and grows to 60536.
      if (stream_window > 0) continue;
      p.send({.type = spdy::FrameType::kWindowUpdate, .stream_id = ids["stdin"], .delta = 1000});
      stream_window += 1000;
      if (session_window < 1000) {
        p.send({.type = spdy::FrameType::kWindowUpdate, .delta = 60000});
        session_window += 60000;
      }
    }
    p.data(ids["stdout"], "done", true);
    p.data(ids["error"], kSuccess, true);
    p.close();
  });
  EXPECT_FALSE(result) << result.Message();
  EXPECT_EQ(got, 200000u);
  EXPECT_EQ(out.data(), "done");
}

TEST(ExecStreamTest, AnEndedScopeClosesAtOnceAndStopsTheInput) {
  BlockingReader in;
  rt::StringWriter out;
  rt::Scope scope = rt::Scope().Child();
  std::atomic<bool> stopped = false;
  ExecOptions io{.Stdin = &in, .Stdout = &out, .StopStdin = [&] {
                   stopped = true;
                   in.Stop();
                 }};
  rt::Error result = run(
      io,
      [&](Peer& p) {
        p.accept(3);
        // Makes sure that the cancel below meets a stdin task blocked in Read, the case that needs
        // StopStdin: without it Close would wait for that task for ever.
        in.WaitReading();
        scope.Cancel();
        while (p.next().type != spdy::FrameType::kGoAway) {
        }  // until the client closes the connection
      },
      scope);
  EXPECT_TRUE(rt::Is(result, rt::ErrCanceled)) << result.Message();
  EXPECT_TRUE(stopped);
}

TEST(ExecStreamTest, AnInputFailureEndsTheExecution) {
  FailingReader in;
  rt::Error result = run({.Stdin = &in}, [&](Peer& p) {
    // The streams are "error" and "stdin". The server never sends a status, so the result can only
    // come from the failed read.
    p.accept(2);
    while (p.next().type != spdy::FrameType::kGoAway) {
    }
  });
  EXPECT_EQ(result.Message(), "a host file could not be read");
}

TEST(ExecStreamTest, PingsAreAnsweredAndResetsCutOutputShort) {
  rt::StringWriter out;
  std::atomic<uint32_t> pong = 0;
  rt::Error result = run({.Stdout = &out}, [&](Peer& p) {
    auto ids = p.accept(2);
    p.send({.type = spdy::FrameType::kPing, .ping_id = 2});
    // 40000 is above half of 64 KiB (32768).
    p.data(ids["stdout"], std::string(40000, 'y'));  // past half a window: credit comes back
    bool credit = false;
    // The ping's answer and the credit may come in either order; a closed connection ends the loop
    // instead of hanging it.
    while (!pong || !credit) {
      spdy::Frame f = p.next();
      if (f.type == spdy::FrameType::kPing) pong = f.ping_id;
      if (f.type == spdy::FrameType::kWindowUpdate && f.stream_id == ids["stdout"]) credit = true;
      if (f.type == spdy::FrameType::kGoAway) break;
    }
    // Resets stdout with no status sent and the connection still open, so the reset alone must end
    // the wait.
    p.send({.type = spdy::FrameType::kRstStream, .stream_id = ids["stdout"], .status = 5});
    while (p.next().type != spdy::FrameType::kGoAway) {
    }
  });
  EXPECT_EQ(pong, 2u);
  EXPECT_EQ(result.Message(), "the server reset the stdout stream");
}

}  // namespace
}  // namespace brelmoth::kube
