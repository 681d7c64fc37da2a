// The build container's log, followed into the job log for the whole life of the pod.
//
// LogStreamer follows the container's time-stamped log stream. When the stream breaks or ends
// it reconnects from the last time stamp it passed on (cut down to the whole second, the
// finest the API takes) and drops the lines the new stream repeats: every line stamped before
// that time, and as many lines stamped exactly at it as it had already passed on. Only a
// stream's replay is dropped so: once a stream has passed a line on, every later line is new,
// even one stamped a little earlier (stdout and stderr are stamped apart). Lines are
// read in pieces of at most kLogLineLimit bytes, so an endless line costs bounded memory; the
// pieces after the first follow their first piece's fate (written unchanged, or dropped with
// it when the line is a repeat). A stream that ends inside a long line whose first pieces were
// written leaves that line's count of written bytes behind: its replay skips exactly those and
// writes the rest. Warnings that come while the job log stands inside a line wait for its end,
// so that they never split a line. Step sentinels of the executor's nonce are handed to the
// sentinel hook instead of the job log; a sentinel of any other nonce is ordinary output.
// After log_reconnect_attempts reconnects in a row without a line, the streamer gives up with
// one warning: the job's outcome never depends on this log.
//
// Threads: a LogStreamer is used by one thread at a time. The executor's follower task runs
// `Run`; `Drain` runs on the cleanup's task only after that task has ended, which is what
// makes the position fields (last_ts_, same_ts_, skip_same_, replaying_, partial_, and the line
// and warning state below them) safe without a lock. The hooks are called from the thread that
// runs the streamer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/kube/kube.h"
#include "internal/rt/error.h"
#include "internal/rt/io.h"
#include "internal/rt/rfc3339.h"
#include "internal/rt/scope.h"

namespace brelmoth::executor::kubernetes {

// A line longer than this reaches the job log in pieces of this size.
inline constexpr size_t kLogLineLimit = 512 * 1024;
// The read buffer of a log stream.
inline constexpr size_t kLogReadBuffer = 64 * 1024;

// One line of a log stream, or a piece of one.
struct LogLine {
  std::string bytes;
  bool complete = false;  // ended by a line feed (included in bytes)
  bool ended = false;     // the stream ended before a line feed or the limit
  rt::Error err;          // the stream failed before a line feed or the limit
};

// A buffered reader of lines. Not thread-safe; `src` must outlive it.
class LineReader {
 public:
  explicit LineReader(rt::Reader& src, size_t buffer = kLogReadBuffer);

  // Reads up to and including a line feed, at most `limit` bytes. A line that reaches the
  // limit first comes back not complete and without error; the rest follows on the next call.
  // A stream that ends or fails first gives the bytes read so far with `ended` or `err`.
  LogLine readLine(size_t limit);

 private:
  rt::Reader& src_;
  std::unique_ptr<char[]> buf_;
  size_t size_;
  size_t start_ = 0;  // buf_[start_, end_) is read but not yet returned
  size_t end_ = 0;
};

struct StepSentinel {
  int64_t step = 0;
  int64_t code = 0;
};

// The step number and exit code of a sentinel line of `nonce` ("__VORLANK_STEP__<nonce> <n>
// <code>", the two numbers separated by white space and nothing else after them); nullopt
// for any other text.
std::optional<StepSentinel> parseSentinel(std::string_view text, std::string_view nonce);

class LogStreamer {
 public:
  // Opens the build container's log with the given options; the reader belongs to the caller.
  using OpenFunc = std::function<rt::Result<std::unique_ptr<rt::Reader>>(const rt::Scope&,
                                                                         const kube::LogOptions&)>;

  struct Params {
    rt::Writer* out = nullptr;  // the job log; null discards
    std::string nonce;          // the executor's sentinel nonce
    int64_t reconnect_attempts = 5;
    OpenFunc open;
    std::function<void(int64_t step, int64_t code)> on_sentinel;
    std::function<bool()> pod_gone;  // when it holds, the follower stops instead of reconnecting
  };

  struct StreamResult {
    bool received = false;  // any line was passed on (or dropped as a repeat)
    rt::Error err;          // none at the normal end of the stream
  };

  explicit LogStreamer(Params params);

  // The follower: follows the log until the scope ends, the pod is gone or the reconnects run
  // out; warns about each reconnect after an error and once when it gives up.
  void Run(const rt::Scope& scope);
  // The last read: the log up to now (no follow), within 30 s; failures are silent.
  void Drain(const rt::Scope& scope);

  // The request that continues from the position.
  kube::LogOptions Options(bool follow) const;
  // One stream of the follower.
  StreamResult Follow(const rt::Scope& scope);
  // Passes the lines of `src` on. A last piece without line feed is written only by the final
  // read: a follower gets it again from the next stream.
  StreamResult Consume(const rt::Scope& scope, rt::Reader& src, bool final);
  // Passes one line (or a long line's first piece) on, or drops it as a repeat; false when
  // dropped. A sentinel of the nonce counts as passed on.
  bool HandleLine(std::string_view bytes, bool complete);

  bool truncated() const { return truncated_; }

 private:
  // Where a stamped line stands against the position.
  struct Placement {
    bool repeat = false;  // passed on before: dropped
    // The line the last stream ended inside, with the body bytes already in the job log.
    std::optional<size_t> resumed_after;
  };
  // Places a line stamped `time` and moves the position past it when it is new.
  Placement place(rt::SysTime time);
  // A later piece of the line that HandleLine passed on.
  void continueLine(std::string_view bytes);
  void write(std::string_view bytes);
  // Writes a warning line, or holds it until the job log's current line has ended.
  void warn(std::string_view text);
  // Writes the warnings held, ending the job log's current line first.
  void flushWarnings();

  Params p_;
  std::optional<rt::SysTime> last_ts_;  // the stamp of the last line passed on
  int64_t same_ts_ = 0;                 // lines passed on with exactly last_ts_
  int64_t skip_same_ = 0;               // lines with exactly last_ts_ still to drop in this stream
  bool replaying_ = false;              // this stream has not yet passed beyond the position
  // The body bytes (after the stamp) written of the last line passed on, which has last_ts_,
  // when a stream ended inside it.
  std::optional<size_t> partial_;
  size_t line_body_ = 0;       // body bytes of the current line written or skipped so far
  size_t line_skip_ = 0;       // body bytes of the current line still to skip (written before)
  bool line_tracked_ = false;  // the current line is among the same_ts_ lines of last_ts_
  bool open_ = false;          // the job log stands inside a line this streamer wrote
  std::string held_;           // warnings waiting for that line's end
  bool truncated_ = false;     // given up after too many reconnects
};

}  // namespace brelmoth::executor::kubernetes
