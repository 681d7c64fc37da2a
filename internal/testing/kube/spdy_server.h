// The server side of SPDY/3.1 as the Kubernetes API speaks it for command execution.
//
// Written apart from the runner's own client so that the two cannot share one misreading;
// kubectl checks it in the tests. The client opens every stream (SYN_STREAM with a
// "streamtype" header: error, stdin, stdout, stderr, resize); the session answers each at
// once with SYN_REPLY, echoes PINGs, returns the receive window (WINDOW_UPDATE) after each
// data frame was handed over, and ignores SETTINGS. Header blocks are zlib streams with the
// SPDY/3 dictionary, one per direction for the session's life.
//
// Threads: the session owns one reader thread, started by the constructor and joined by the
// destructor, which runs OnData. Send, Reset and WaitForStreams may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/rt/task_group.h"
#include "internal/testing/kube/http_server.h"

namespace brelmoth::testing::kube {

class SpdySession {
 public:
  // Called on the reader thread with each data frame of a stream the client opened; `fin`
  // when the client closed its side of the stream (or reset it).
  using DataHandler = std::function<void(const std::string& type, std::string_view data, bool fin)>;

  // Takes over `conn` after the upgrade answer; `leftover` holds bytes already read from it.
  // `on_closed` runs on the reader thread once the connection has ended.
  SpdySession(TlsConn& conn, std::string leftover, DataHandler on_data,
              std::function<void()> on_closed = {});
  ~SpdySession();
  SpdySession(const SpdySession&) = delete;
  SpdySession& operator=(const SpdySession&) = delete;

  // Waits until the client opened a stream of every type in `types`; false when the
  // connection ended or `timeout` passed first.
  bool WaitForStreams(const std::vector<std::string>& types, std::chrono::milliseconds timeout);
  bool HasStream(const std::string& type) const;
  // Sends `data` on the stream of `type`, in frames of at most 32 KiB, then FIN when `fin`.
  // False when there is no such stream or the connection failed.
  bool Send(const std::string& type, std::string_view data, bool fin);
  // Sends GOAWAY, ends the sending side and waits up to `linger` for the client to hang up,
  // then ends the connection; the reader thread returns.
  void Close(std::chrono::milliseconds linger = std::chrono::seconds(5));
  // True once the client went away (end of stream, GOAWAY) or Close was called.
  bool Closed() const;

 private:
  struct Stream {
    uint32_t id = 0;
    bool remote_closed = false;
    bool local_closed = false;
  };
  void readLoop();
  bool handleControl(uint16_t type, uint8_t flags, std::string_view body);
  std::optional<std::vector<std::pair<std::string, std::string>>> inflateHeaders(
      std::string_view block);
  std::string deflateHeaders(const std::vector<std::pair<std::string, std::string>>& headers);
  bool writeFrame(const std::string& frame);

  TlsConn& conn_;
  std::string buf_;
  DataHandler on_data_;
  std::function<void()> on_closed_;
  struct Zlib;
  std::unique_ptr<Zlib> zlib_;  // inflater used by the reader only; deflater under mu_

  mutable std::mutex mu_;  // guards streams_, closed_, the deflater and frame writes
  std::condition_variable cv_;
  std::map<std::string, Stream> streams_;  // by stream type
  bool closed_ = false;
  rt::TaskGroup reader_;
};

}  // namespace brelmoth::testing::kube
