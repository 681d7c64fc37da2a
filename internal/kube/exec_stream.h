// One command execution over a connection upgraded to SPDY/3.1 (the API server's
// "v4.channel.k8s.io" stream protocol), as the client side speaks it.
//
// Streams: the client opens (odd IDs, in this order) "error", then "stdin", "stdout" and
// "stderr" as asked, each a SYN_STREAM whose "streamtype" header names it, and waits for the
// server's SYN_REPLY to each. Standard input goes out as data frames on "stdin" and ends with
// a FIN (a half-close: the command sees the end of its input). The command's output arrives on
// "stdout" and "stderr"; when it has ended the server writes a Status to "error" and closes the
// streams. The result: success for Status "Success" (or an error stream closed without a
// word), an ExitError for reason "NonZeroExitCode", another Status's message as an error.
//
// Threading: one reader task (started by Start, joined by Close) reads and decodes every
// frame and hands output to the writers with no lock held. One stdin task (when there is
// input) reads Stdin and sends it. Every frame goes out under write_mu_, the only lock held
// across a connection write; the reader never waits for it (window credit and ping replies it
// cannot send at once are sent by the next writer). Standard input goes out only as far as the
// server's windows allow (the stdin stream's and the session's, from its WINDOW_UPDATE and
// SETTINGS frames); the stdin task waits for credit under mu_'s condition. mu_ guards the stream
// state below and is a leaf lock. Close may be called from any thread except the two tasks; it
// closes the connection, stops Stdin (ExecOptions::StopStdin) and joins both tasks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/kube/kube.h"
#include "internal/kube/spdy.h"
#include "internal/rt/error.h"
#include "internal/rt/io.h"
#include "internal/rt/scope.h"
#include "internal/rt/task_group.h"

namespace brelmoth::kube {

// The stream protocol this client asks for and speaks.
inline constexpr std::string_view kExecProtocol = "v4.channel.k8s.io";

// What an exec stream needs of its connection. Read and Write may run at the same time on two
// threads; Close may be called from any thread and makes both fail promptly.
class StreamConn {
 public:
  virtual ~StreamConn() = default;
  // 0 when the peer closed the connection.
  virtual rt::Result<size_t> Read(char* buf, size_t n) = 0;
  virtual rt::Error Write(std::string_view bytes) = 0;
  virtual void Close() = 0;
};

class ExecStream {
 public:
  // Borrows the readers and writers of `io` (its Namespace, Pod, Container and Command are not
  // used) until Close has returned.
  ExecStream(std::unique_ptr<StreamConn> conn, const ExecOptions& io);
  ~ExecStream();
  ExecStream(const ExecStream&) = delete;
  ExecStream& operator=(const ExecStream&) = delete;

  // Opens the streams, starts the reader task, waits for every stream's reply and then starts
  // the stdin task. Fails with the scope's error when the scope ends first.
  rt::Error Start(const rt::Scope& scope);
  // Waits until the command's output and status are in, and returns the result; ends with the
  // scope's error (and a closed connection) when the scope ends first.
  rt::Error Wait(const rt::Scope& scope);
  // Idempotent.
  void Close();

 private:
  enum Slot : uint8_t { kError, kStdin, kStdout, kStderr, kSlots };
  struct StreamState {
    bool wanted = false;
    uint32_t id = 0;
    bool replied = false;
    bool remote_closed = false;  // the server's FIN (or reset) arrived
    uint32_t unacked = 0;        // bytes received since the last window update
  };

  void readLoop();
  void stdinLoop();
  // Sends frames under write_mu_, with any window credit and ping replies owed.
  rt::Error send(const spdy::Frame& frame);
  rt::Error flushOwedLocked(std::string& out);
  void handle(spdy::Frame frame);
  void handleData(const spdy::Frame& frame);
  void fail(rt::Error err);
  int slotOf(uint32_t id) const;
  bool outputDoneLocked() const;
  rt::Error resultLocked() const;
  rt::Error waitFor(const rt::Scope& scope, const std::function<bool()>& ready);
  // Takes up to `want` bytes of send window for stdin, waiting for credit; 0 once the exchange
  // is over.
  size_t takeStdinWindow(size_t want);

  std::unique_ptr<StreamConn> conn_;
  rt::Reader* stdin_;
  rt::Writer* out_[kSlots] = {};
  std::function<void()> stop_stdin_;

  std::mutex write_mu_;         // held across every connection write
  spdy::FrameEncoder encoder_;  // guarded by write_mu_
  bool stdin_closed_ = false;   // guarded by write_mu_: FIN sent

  std::mutex mu_;  // leaf lock
  std::condition_variable cv_;
  StreamState streams_[kSlots];        // guarded by mu_
  std::string status_;                 // guarded by mu_: the error stream's bytes
  rt::Error failure_;                  // guarded by mu_: first failure of the session
  bool conn_ended_ = false;            // guarded by mu_
  uint32_t owed_session_ = 0;          // guarded by mu_: session window credit not yet sent
  uint32_t owed_stream_[kSlots] = {};  // guarded by mu_
  std::vector<uint32_t> owed_pings_;   // guarded by mu_
  // What the server will take now on the stdin stream and the session; the stream's may fall
  // below zero when the server shrinks the initial window.
  int64_t stdin_window_ = spdy::kInitialWindow;    // guarded by mu_
  int64_t session_window_ = spdy::kInitialWindow;  // guarded by mu_
  int64_t initial_window_ = spdy::kInitialWindow;  // guarded by mu_: the server's setting

  spdy::FrameDecoder decoder_;  // reader task only
  rt::TaskGroup reader_;
  rt::TaskGroup stdin_task_;
  std::atomic<bool> stdin_started_ = false;
  std::once_flag closed_;
};

// Reads the error stream's bytes: the command's outcome.
rt::Error DecodeExecStatus(std::string_view status);

}  // namespace brelmoth::kube
