// Writers for a service container's output: PrefixWriter (internal/executor/prefix_writer.h)
// puts the service's name in front of each line it passes into the job log, TailWriter
// (internal/executor/tail_writer.h) keeps only the end of what it is given.
//
// Both hold a bounded amount of memory whatever the service prints: an endless line or
// gigabytes of output cost at most their limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/engine/mux.h"
#include "internal/executor/prefix_writer.h"
#include "internal/executor/tail_writer.h"
#include "internal/rt/error.h"
#include "internal/rt/io.h"
#include "internal/rt/rfc3339.h"

namespace brelmoth::executor::docker {

using executor::PrefixWriter;
using executor::TailWriter;

// Takes the frames of a container's log read with time stamps ("<RFC 3339 time> <text>", one
// message per frame) and writes each message's text, without its stamp, to `out` (standard
// output) or `err` (standard error). The two stay apart because a line on one may come while a
// line on the other is unfinished: a long line's parts and a message on the other stream
// interleave in the log. It remembers
// how far the log was read, so that after Resume a second read from Since() writes only the
// messages the first one did not: the Engine may end a followed log before the last message of
// a container that stopped, which a read without following then still gives.
//
// Standard output and standard error are stamped apart, so the log can step back in time a
// little between the two, and a message stamped before the latest one seen may still be to
// come. Resume therefore starts the second read kReplay before the latest stamp and drops as
// many messages as the first read had from that time on: both reads give those messages in the
// log's order. A frame without a valid stamp is written whole. Memory: the stamps of the
// messages within 2 * kReplay of the latest, at most kMaxRecent of them. Not thread-safe.
class StampedLog : public engine::FrameWriter {
 public:
  static constexpr std::chrono::seconds kReplay{1};
  static constexpr size_t kMaxRecent = 65536;

  StampedLog(rt::Writer& out, rt::Writer& err) : out_(out), err_(err), to_(&out) {}

  rt::Error Begin(uint8_t kind) override;
  rt::Error Payload(std::string_view piece) override;
  rt::Error End() override;

  // Starts a read again from Since() (from the beginning when no stamp was seen): the messages
  // already written are dropped when they come again.
  void Resume();
  // Where the read after Resume starts, as Unix seconds with nine fraction digits; empty when no
  // stamp was seen (read from the beginning).
  std::string Since() const;

 private:
  // The longest stamp and its blank: "2026-12-17T07:00:00.000000000+00:00 ".
  static constexpr size_t kMaxStamp = 36;

  rt::Error stamped(std::string_view head);
  void remember(rt::SysTime at);

  rt::Writer& out_;
  rt::Writer& err_;
  rt::Writer* to_;         // the current frame's writer: out_ or err_
  bool in_stamp_ = false;  // the current frame's stamp is still coming, in head_
  bool drop_ = false;      // the current frame was written by an earlier read
  std::string head_;
  std::optional<rt::SysTime> latest_;  // the latest stamp seen
  std::deque<rt::SysTime> recent_;     // stamps of the messages written, in log order
  std::optional<rt::SysTime> forgot_;  // the latest stamp dropped from recent_ for room
  std::optional<rt::SysTime> since_;   // where the read after Resume starts
  size_t to_drop_ = 0;                 // after Resume: messages still to drop
};

}  // namespace brelmoth::executor::docker
