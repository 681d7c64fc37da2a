/*
 * Turns a container's time-stamped log, reopened as often as needed, into one continuous output.
 * Run opens streams through Follow, and Consume cuts them into lines or pieces with a LineReader;
 * HandleLine strips the stamp, asks place whether the line is new, then writes its text or hands a
 * sentinel to the hook. The position (last_ts_, same_ts_, partial_) outlives a stream, while
 * skip_same_ and replaying_ are set afresh before an opening. Text and warnings go out through
 * write, which tracks whether the log stands inside a line.
 */
#include "internal/executor/kubernetes/log_stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

#include "internal/backoff/backoff.h"

namespace brelmoth::executor::kubernetes {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSentinelPrefix = "__VORLANK_STEP__";
constexpr rt::Duration kBackoffInitial = 500ms;
constexpr rt::Duration kBackoffMax = 5s;
constexpr rt::Duration kDrainLimit = 30s;

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The fields of `text` between runs of white space.
std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSpace(text[i])) ++i;
    size_t j = i;
    while (j < text.size() && !isSpace(text[j])) ++j;
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

// The whole text must be one number: from_chars stops at the x of "0x1", short of the text's end,
// and a value beyond int64_t sets ec.
std::optional<int64_t> decimal(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

// The buffer has at least one byte, because a read into none could return 0, which readLine takes
// for the end of the stream.
LineReader::LineReader(rt::Reader& src, size_t buffer)
    : src_(src),
      buf_(std::make_unique<char[]>(std::max<size_t>(buffer, 1))),
      size_(std::max<size_t>(buffer, 1)) {}

LogLine LineReader::readLine(size_t limit) {
  LogLine line;
  while (true) {
    if (start_ < end_) {
      const size_t room = limit - line.bytes.size();
      const size_t avail = std::min(end_ - start_, room);
      const char* lf = static_cast<const char*>(std::memchr(buf_.get() + start_, '\n', avail));
      const size_t take = lf ? static_cast<size_t>(lf - (buf_.get() + start_)) + 1 : avail;
      line.bytes.append(buf_.get() + start_, take);
      start_ += take;
      if (lf) {
        line.complete = true;
        return line;
      }
      // Bytes past the limit stay in buf_ for the next call. With a limit of 6, ten x and a line
      // feed come back as six x, then four x with the line feed.
      if (line.bytes.size() >= limit) return line;
    }
    start_ = end_ = 0;
    auto n = src_.Read(buf_.get(), size_);
    if (!n) {
      line.err = n.error();
      return line;
    }
    if (*n == 0) {
      line.ended = true;
      return line;
    }
    end_ = *n;
  }
}

std::optional<StepSentinel> parseSentinel(std::string_view text, std::string_view nonce) {
  if (!text.starts_with(kSentinelPrefix)) return std::nullopt;
  text.remove_prefix(kSentinelPrefix.size());
  if (!text.starts_with(nonce)) return std::nullopt;
  text.remove_prefix(nonce.size());
  if (!text.starts_with(' ')) return std::nullopt;
  const std::vector<std::string_view> f = fields(text);
  if (f.size() != 2) return std::nullopt;
  auto step = decimal(f[0]);
  auto code = decimal(f[1]);
  if (!step || !code) return std::nullopt;
  return StepSentinel{.step = *step, .code = *code};
}

LogStreamer::LogStreamer(Params params) : p_(std::move(params)) {}

kube::LogOptions LogStreamer::Options(bool follow) const {
  kube::LogOptions o;
  o.Container = "build";
  o.Follow = follow;
  o.Timestamps = true;
  // Rounding down asks for too much rather than too little: after a line at 12:00:03.700 the
  // request starts at 12:00:03, and place drops the overlap.
  if (last_ts_) {
    o.SinceTime = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        std::chrono::floor<std::chrono::seconds>(*last_ts_));
  }
  return o;
}

void LogStreamer::Run(const rt::Scope& scope) {
  backoff::Backoff wait;
  wait.Initial = kBackoffInitial;
  wait.Max = kBackoffMax;
  const int64_t limit = p_.reconnect_attempts;
  int64_t attempts = 0;
  while (!scope.Done()) {
    const StreamResult r = Follow(scope);
    if (scope.Done()) return;
    if (r.received) {
      wait.Reset();
      attempts = 0;
    }
    // Tested before the limit, so that a pod that has gone ends the run without the warning about
    // missing output.
    if (p_.pod_gone && p_.pod_gone()) return;
    // Counts reconnects since a stream last gave a line. With a limit of 1, one fruitless
    // reconnect is allowed; with 0, the first stream's end gives up.
    if (attempts + 1 > limit) {
      if (!truncated_) {
        truncated_ = true;
        warn(fmt::format(
            "the job log stream could not be resumed after {} attempts: output may be missing "
            "from here on. The job's exit status is taken from the pod, not from this log.",
            attempts));
        flushWarnings();
      }
      return;
    }
    if (r.err) {
      warn(fmt::format(
          "the job log stream ended ({}); resuming from the last line received (attempt {} of {})",
          r.err.Message(), attempts + 1, limit));
    }
    if (backoff::Sleep(scope, std::max(wait.Next(), rt::Duration::zero()))) return;
    ++attempts;
  }
}

LogStreamer::StreamResult LogStreamer::Follow(const rt::Scope& scope) {
  // place counts skip_same_ down, so a new stream needs a fresh copy of the count.
  skip_same_ = same_ts_;
  replaying_ = last_ts_.has_value();
  auto stream = p_.open(scope, Options(true));
  if (!stream) return {.received = false, .err = stream.error()};
  return Consume(scope, **stream, /*final=*/false);
}

void LogStreamer::Drain(const rt::Scope& scope) {
  const rt::Scope limited = scope.WithTimeout(kDrainLimit);
  skip_same_ = same_ts_;
  replaying_ = last_ts_.has_value();
  auto stream = p_.open(limited, Options(false));
  if (stream) (void)Consume(limited, **stream, /*final=*/true);
  // Runs even when the opening failed, so that warnings held since the follower's run still come
  // out.
  flushWarnings();
}

LogStreamer::StreamResult LogStreamer::Consume(const rt::Scope& scope, rt::Reader& src,
                                               bool final) {
  LineReader reader(src);
  bool received = false;
  bool continued = false;  // the next bytes continue a line cut at the limit
  bool dropping = false;   // that line is a repeat: its pieces go too
  auto pass = [&](std::string_view bytes, bool complete) {
    if (!continued) {
      dropping = !HandleLine(bytes, complete);
    } else if (!dropping) {
      continueLine(bytes);
    }
  };
  // A follower's stream that ends inside a line of which pieces were written: the next stream
  // gives the line again, and only its bytes not yet written are to be written then.
  auto leave = [&] {
    // partial_ belongs to a line stamped last_ts_. A live line with an earlier stamp is dropped in
    // the replay before partial_ is looked at, hence line_tracked_.
    if (!final && continued && !dropping && line_tracked_) partial_ = line_body_;
  };
  while (!scope.Done()) {
    LogLine line = reader.readLine(kLogLineLimit);
    if (!line.bytes.empty()) {
      // A fragment left by the stream's end fails this test and does not set received, so it does
      // not reset Run's count either.
      if (line.complete || (!line.ended && !line.err)) {
        pass(line.bytes, line.complete);
        received = true;
        continued = !line.complete;
      } else if (final) {
        pass(line.bytes, false);
        continued = false;
      }
    }
    if (line.ended || line.err) {
      leave();
      return {.received = received, .err = line.err};
    }
  }
  leave();
  return {.received = received, .err = scope.Err()};
}

// Example: two lines were passed on at 03.700, so skip_same_ starts at 2. The replay's line at
// 03.100 is older and dropped, the next two at 03.700 bring skip_same_ to 0 and are dropped, and a
// third ends the replay and raises same_ts_ to 3.
LogStreamer::Placement LogStreamer::place(rt::SysTime time) {
  if (replaying_) {
    if (time < *last_ts_) return {.repeat = true};
    if (time == *last_ts_ && skip_same_ > 0) {
      --skip_same_;
      // The cut line was the last one counted at this stamp, so only the repeat that brings
      // skip_same_ to 0 can be it.
      if (skip_same_ > 0 || !partial_) return {.repeat = true};
      // The line the last stream ended inside: it was counted then.
      const size_t written = *partial_;
      partial_.reset();
      replaying_ = false;
      return {.resumed_after = written};
    }
    replaying_ = false;
  }
  // A container's stdout and stderr are stamped apart, so a live line can carry a stamp a
  // little before the previous one: it is new all the same, and the position stays at the
  // latest stamp.
  if (last_ts_ && time == *last_ts_) {
    ++same_ts_;
  } else if (!last_ts_ || time > *last_ts_) {
    last_ts_ = time;
    same_ts_ = 1;
    skip_same_ = 0;
    partial_.reset();
  }
  return {};
}

bool LogStreamer::HandleLine(std::string_view bytes, bool complete) {
  std::string_view text = bytes;
  if (text.ends_with('\n')) text.remove_suffix(1);
  const size_t space = text.find(' ');
  const std::string_view stamp = text.substr(0, space);
  std::string_view rest = space == std::string_view::npos ? "" : text.substr(space + 1);
  auto ts = rt::ParseRFC3339(stamp);
  if (!ts) {
    line_tracked_ = false;  // never replayed apart from the others: nothing to resume
    write(bytes);
    return true;
  }
  const Placement at = place(ts->time);
  if (at.repeat) return false;
  const bool resumed = at.resumed_after.has_value();
  const size_t written = at.resumed_after.value_or(0);
  line_tracked_ = ts->time == *last_ts_;
  line_body_ = rest.size();
  // With 1048555 body bytes written before and 524267 in this first piece, nothing of it is
  // written and continueLine skips another 524288.
  line_skip_ = written > rest.size() ? written - rest.size() : 0;
  // A resumed line's start is already in the job log, so it is not tested as a sentinel. place has
  // counted a sentinel like other lines, so its replay is dropped before the hook is reached.
  if (!resumed) {
    if (auto s = parseSentinel(rest, p_.nonce)) {
      if (p_.on_sentinel) p_.on_sentinel(s->step, s->code);
      return true;
    }
  }
  rest.remove_prefix(std::min(written, rest.size()));
  if (complete) {
    std::string out;
    out.reserve(rest.size() + 1);
    out.append(rest);
    out += '\n';
    write(out);
  } else {
    write(rest);
  }
  return true;
}

// line_body_ counts skipped bytes too, because a later cut needs the total from the start of the
// body.
void LogStreamer::continueLine(std::string_view bytes) {
  line_body_ += bytes.size();
  const size_t skip = std::min(line_skip_, bytes.size());
  line_skip_ -= skip;
  write(bytes.substr(skip));
}

void LogStreamer::write(std::string_view bytes) {
  if (bytes.empty()) return;
  if (p_.out) (void)p_.out->Write(bytes);
  open_ = bytes.back() != '\n';
  if (!open_ && !held_.empty()) {
    const std::string held = std::exchange(held_, {});
    if (p_.out) (void)p_.out->Write(held);
  }
}

void LogStreamer::warn(std::string_view text) {
  const std::string line = fmt::format("\x1b[0;33mWARNING: {}\x1b[0;m\n", text);
  if (open_) {
    held_ += line;
  } else {
    write(line);
  }
}

void LogStreamer::flushWarnings() {
  // held_ is filled only while open_ holds, so this line feed ends that line and makes write
  // release the warnings.
  if (!held_.empty()) write("\n");
}

}  // namespace brelmoth::executor::kubernetes
