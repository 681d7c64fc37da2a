/*
 * Runs one command over a SPDY connection, with separate streams for status, stdin, stdout and
 * stderr. Start opens the streams, spawns the reader and waits for the replies before it lets
 * stdin flow; Wait then blocks until the output is complete and turns the status into a result.
 * The reader task passes output to the sinks and records what is owed to the server, while the
 * stdin task sends input as far as the windows allow. mu_ guards the shared state, write_mu_
 * covers encoding and writing, and where both are held write_mu_ is taken first.
 */
#include "internal/kube/exec_stream.h"

#include <algorithm>
#include <charconv>

namespace brelmoth::kube {

namespace {

// Indexed by slot and sent as the streamtype header, so the order must match the slot constants.
constexpr const char* kSlotNames[] = {"error", "stdin", "stdout", "stderr"};
// Window credit is returned once this much has been consumed.
constexpr uint32_t kCreditStep = spdy::kInitialWindow / 2;
constexpr size_t kMaxStatus = 64 * 1024;
constexpr size_t kStdinChunk = 32 * 1024;
// SETTINGS_INITIAL_WINDOW_SIZE: the send window of every stream.
constexpr uint32_t kSettingInitialWindow = 7;

}  // namespace

ExecStream::ExecStream(std::unique_ptr<StreamConn> conn, const ExecOptions& io)
    : conn_(std::move(conn)), stdin_(io.Stdin), stop_stdin_(io.StopStdin) {
  out_[kStdout] = io.Stdout;
  out_[kStderr] = io.Stderr;
  streams_[kError].wanted = true;
  streams_[kStdin].wanted = io.Stdin != nullptr;
  streams_[kStdout].wanted = io.Stdout != nullptr;
  streams_[kStderr].wanted = io.Stderr != nullptr;
  // Numbers go to wanted streams alone. With all four they are 1, 3, 5 and 7; without stdin, error
  // is 1, stdout 3 and stderr 5.
  uint32_t next = 1;  // client streams have odd IDs
  for (StreamState& s : streams_) {
    if (!s.wanted) continue;
    s.id = next;
    next += 2;
  }
  decoder_.max_frame = 4 << 20;
}

ExecStream::~ExecStream() { Close(); }

// Returns -1 for an unknown stream and for ID 0, which stands for the whole session. Unwanted
// slots are skipped because they were given no ID.
int ExecStream::slotOf(uint32_t id) const {
  for (int i = 0; i < kSlots; ++i) {
    if (streams_[i].wanted && streams_[i].id == id) return i;
  }
  return -1;
}

// The caller holds write_mu_; mu_ is taken here just long enough to collect the debts and reset
// them, so the reader can add new ones while the frames are encoded.
rt::Error ExecStream::flushOwedLocked(std::string& out) {
  std::vector<spdy::Frame> owed;
  {
    std::lock_guard lock(mu_);
    for (uint32_t id : owed_pings_) owed.push_back({.type = spdy::FrameType::kPing, .ping_id = id});
    owed_pings_.clear();
    for (int i = 0; i < kSlots; ++i) {
      if (owed_stream_[i] == 0) continue;
      owed.push_back({.type = spdy::FrameType::kWindowUpdate,
                      .stream_id = streams_[i].id,
                      .delta = owed_stream_[i]});
      owed_stream_[i] = 0;
    }
    if (owed_session_ > 0) {
      owed.push_back({.type = spdy::FrameType::kWindowUpdate, .delta = owed_session_});
      owed_session_ = 0;
    }
  }
  for (const spdy::Frame& f : owed) {
    if (auto err = encoder_.Encode(f, out)) return err;
  }
  return {};
}

rt::Error ExecStream::send(const spdy::Frame& frame) {
  // Held from encoding to writing, because SPDY header compression carries state from frame to
  // frame: the bytes must leave in the order they were encoded.
  std::lock_guard lock(write_mu_);
  std::string out;
  if (auto err = flushOwedLocked(out)) return err;
  if (auto err = encoder_.Encode(frame, out)) return err;
  return conn_->Write(out);
}

void ExecStream::fail(rt::Error err) {
  std::lock_guard lock(mu_);
  // The first failure is kept, since later ones are often just its consequences.
  if (!failure_) failure_ = std::move(err);
  cv_.notify_all();
}

rt::Error ExecStream::Start(const rt::Scope& scope) {
  for (int i = 0; i < kSlots; ++i) {
    if (!streams_[i].wanted) continue;
    spdy::Frame syn{.type = spdy::FrameType::kSynStream,
                    .stream_id = streams_[i].id,
                    .headers = {{"streamtype", kSlotNames[i]}}};
    if (auto err = send(syn)) return rt::Wrap(err, "open the command's streams");
  }
  reader_.Spawn("exec-read", [this] { readLoop(); });
  auto replied = [this] {
    for (const StreamState& s : streams_) {
      if (s.wanted && !s.replied) return false;
    }
    return true;
  };
  if (auto err = waitFor(scope, replied)) return err;
  {
    // waitFor also returns without an error when the exchange failed or the connection ended, so
    // both cases are told apart here.
    std::lock_guard lock(mu_);
    if (failure_) return failure_;
    if (!replied()) return rt::Error("the connection ended before the command's streams opened");
  }
  if (stdin_) {
    stdin_started_ = true;
    stdin_task_.Spawn("exec-stdin", [this] { stdinLoop(); });
  }
  return {};
}

rt::Error ExecStream::waitFor(const rt::Scope& scope, const std::function<bool()>& ready) {
  auto wake = scope.OnDone([this] {
    // Taking mu_ keeps the wake-up from falling between a waiter's check of its condition and its
    // going to sleep, where it would be lost.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return ready() || failure_ || conn_ended_ || scope.Done(); });
  // A finished exchange wins over a cancelled scope when both are true.
  if (!ready() && !failure_ && !conn_ended_) return scope.Err();
  return {};
}

// The caller holds mu_. Stdin is left out: a command may end without reading its input, and that
// must not hold up the result.
bool ExecStream::outputDoneLocked() const {
  for (int i : {kError, kStdout, kStderr}) {
    if (streams_[i].wanted && !streams_[i].remote_closed) return false;
  }
  return true;
}

// An empty status counts as success only if the output streams have closed; if the connection
// ended first, it is an error.
rt::Error ExecStream::resultLocked() const {
  if (failure_) return failure_;
  if (!outputDoneLocked()) {
    // The server may close the connection right after the status instead of each stream.
    if (status_.empty())
      return rt::Error("the connection ended before the command's status arrived");
  }
  return DecodeExecStatus(status_);
}

rt::Error ExecStream::Wait(const rt::Scope& scope) {
  if (auto err = waitFor(scope, [this] { return outputDoneLocked(); })) {
    Close();
    return err;
  }
  std::lock_guard lock(mu_);
  return resultLocked();
}

// Runs once and joins both tasks, so neither task may call it: it would wait for itself. mu_ is
// released before the joins because the tasks need it to finish.
void ExecStream::Close() {
  std::call_once(closed_, [this] {
    {
      std::lock_guard lock(mu_);
      conn_ended_ = true;
      cv_.notify_all();
    }
    conn_->Close();
    if (stdin_started_) {
      // The stdin task may be blocked reading its source, where closing the connection does not
      // reach it.
      if (stop_stdin_) stop_stdin_();
      stdin_task_.Wait();
    }
    reader_.Wait();
  });
}

void ExecStream::readLoop() {
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto n = conn_->Read(buf.data(), buf.size());
    if (!n || *n == 0) {
      std::lock_guard lock(mu_);
      conn_ended_ = true;  // a read error after Close or after the status is no failure
      if (!n && !outputDoneLocked() && status_.empty() && !failure_) {
        failure_ = rt::Wrap(n.error(), "read the command's streams");
      }
      cv_.notify_all();
      return;
    }
    decoder_.Feed(std::string_view(buf.data(), *n));
    // One read may bring several frames or part of one, so frames are taken until the decoder
    // needs more bytes.
    for (;;) {
      auto frame = decoder_.Next();
      if (!frame) {
        fail(frame.error());
        return;
      }
      if (!*frame) break;
      handle(std::move(**frame));
    }
  }
}

void ExecStream::handle(spdy::Frame f) {
  // Handed over before mu_ is taken, because handleData locks it itself and must write output
  // without it.
  if (f.type == spdy::FrameType::kData) return handleData(f);
  std::lock_guard lock(mu_);
  int slot = slotOf(f.stream_id);
  switch (f.type) {
    case spdy::FrameType::kSynReply:
      if (slot >= 0) streams_[slot].replied = true;
      break;
    case spdy::FrameType::kRstStream:
      if (slot < 0) break;
      // Start waits for replied, so a refused stream has to count as answered.
      streams_[slot].replied = true;
      streams_[slot].remote_closed = true;
      // A reset of an output stream before the status cuts the output short.
      if (slot != kStdin && !streams_[kError].remote_closed && !failure_) {
        failure_ = rt::Errorf("the server reset the {} stream", kSlotNames[slot]);
      }
      break;
    case spdy::FrameType::kPing:
      if (f.ping_id % 2 == 0) owed_pings_.push_back(f.ping_id);  // the server's own pings
      break;
    case spdy::FrameType::kWindowUpdate:
      if (f.stream_id == 0) session_window_ += f.delta;
      if (slot == kStdin) stdin_window_ += f.delta;
      break;
    case spdy::FrameType::kSettings:
      for (const spdy::Setting& s : f.settings) {
        if (s.id != kSettingInitialWindow) continue;
        // The change applies to what is left of the window. With an initial window of 100 and 60
        // left, a new value of 30 gives 60 + 30 - 100 = -10, and sending waits until updates lift
        // it above zero.
        stdin_window_ += static_cast<int64_t>(s.value) - initial_window_;
        initial_window_ = s.value;
      }
      break;
    default:
      break;  // GOAWAY: nothing to do for one exchange
  }
  if (slot >= 0 && f.fin()) streams_[slot].remote_closed = true;
  cv_.notify_all();
}

void ExecStream::handleData(const spdy::Frame& f) {
  int slot;
  {
    std::lock_guard lock(mu_);
    slot = slotOf(f.stream_id);
    if (slot == kError) {
      if (status_.size() + f.data.size() > kMaxStatus && !failure_) {
        failure_ = rt::Error("the command's status is too large");
      }
      // Appends no more than still fits. With 60 KiB stored and 10 KiB arriving, the failure is
      // set and 4 KiB are added.
      status_.append(f.data, 0, kMaxStatus - std::min(kMaxStatus, status_.size()));
    }
  }
  if ((slot == kStdout || slot == kStderr) && !f.data.empty()) {
    // Written without mu_, so a slow sink does not block the stdin task or a waiter. Credit is
    // counted afterwards, which makes the server slow down to the sink's pace.
    if (auto err = out_[slot]->Write(f.data)) fail(err);
  }
  bool credit = false;
  {
    std::lock_guard lock(mu_);
    owed_session_ += static_cast<uint32_t>(f.data.size());
    if (slot >= 0) {
      owed_stream_[slot] += static_cast<uint32_t>(f.data.size());
      credit = owed_stream_[slot] >= kCreditStep || !owed_pings_.empty();
      // Marked after the write above, so Wait cannot see the stream as done while its last bytes
      // are still on their way to the sink.
      if (f.fin()) streams_[slot].remote_closed = true;
    }
    credit = credit || owed_session_ >= kCreditStep;
    cv_.notify_all();
  }
  // Window credit goes out now when no writer holds the connection; else with its next frame.
  if (credit && write_mu_.try_lock()) {
    std::lock_guard lock(write_mu_, std::adopt_lock);
    std::string out;
    if (!flushOwedLocked(out) && !out.empty()) (void)conn_->Write(out);
  }
}

void ExecStream::stdinLoop() {
  std::string buf(kStdinChunk, '\0');
  uint32_t id = streams_[kStdin].id;
  for (;;) {
    auto n = stdin_->Read(buf.data(), buf.size());
    {
      std::lock_guard lock(mu_);
      // Checked before the result of the read, so an error or end of input caused by stopping
      // stdin is not taken for a failure.
      if (conn_ended_ || outputDoneLocked()) return;  // over: nothing more to send
    }
    if (!n) {
      fail(n.error());
      return;
    }
    if (*n == 0) {
      // The command sees the end of its input. A write that fails because the command ended
      // and the server closed is no failure; the reader tells that case apart.
      (void)send({.type = spdy::FrameType::kData, .flags = spdy::kFlagFin, .stream_id = id});
      return;
    }
    // A chunk is split to fit the window: 32 KiB with 10 KiB of credit goes out as 10 KiB first,
    // and the rest waits for updates.
    for (std::string_view left(buf.data(), *n); !left.empty();) {
      size_t take = takeStdinWindow(left.size());
      if (take == 0) return;
      spdy::Frame data{.type = spdy::FrameType::kData, .stream_id = id};
      data.data.assign(left.substr(0, take));
      left.remove_prefix(take);
      if (send(data)) return;
    }
  }
}

// Reserves up to want bytes from both the stream's and the session's window. For a want above
// zero, 0 means the exchange is over, so the caller stops.
size_t ExecStream::takeStdinWindow(size_t want) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] {
    return (stdin_window_ > 0 && session_window_ > 0) || conn_ended_ || failure_ ||
           outputDoneLocked();
  });
  if (conn_ended_ || failure_ || outputDoneLocked()) return 0;
  auto take =
      static_cast<size_t>(std::min({static_cast<int64_t>(want), stdin_window_, session_window_}));
  stdin_window_ -= static_cast<int64_t>(take);
  session_window_ -= static_cast<int64_t>(take);
  return take;
}

rt::Error DecodeExecStatus(std::string_view text) {
  if (text.empty()) return {};
  Status st;
  if (auto err = FromJSON(text, st, "status")) {
    return rt::Wrap(err, "the command's status is not valid");
  }
  std::string outcome = st.Outcome.or_else("");
  if (outcome == "Success") return {};
  if (outcome != "Failure") return rt::Error("the command's status is neither success nor failure");
  if (st.Reason.or_else("") == "NonZeroExitCode") {
    for (const StatusCause& c : st.Details.value.Causes.or_else({})) {
      if (c.Reason.or_else("") != "ExitCode") continue;
      const std::string msg = c.Message.or_else("");
      unsigned code = 0;
      auto [p, ec] = std::from_chars(msg.data(), msg.data() + msg.size(), code);
      // The whole message must be a number from 0 to 255: an empty text, 12x, -1 and 256 are all
      // refused.
      if (ec != std::errc() || p != msg.data() + msg.size() || code > 255) {
        return rt::Errorf("the command's status has an invalid exit code {}", msg);
      }
      return rt::Error::WithDetail(fmt::format("command terminated with exit code {}", code),
                                   ExitError{static_cast<int>(code)});
    }
    return rt::Error("the command's status has no exit code");
  }
  // Other failures become an APIStatus error, so IsNotFound and the like work on them too.
  return MakeStatusError(APIStatus{.Code = st.Code.or_else(0),
                                   .Reason = st.Reason.or_else(""),
                                   .Message = st.Message.or_else("")});
}

}  // namespace brelmoth::kube
