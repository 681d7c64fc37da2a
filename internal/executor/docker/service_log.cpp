#include "internal/executor/docker/service_log.h"

#include <fmt/format.h>

namespace brelmoth::executor::docker {

namespace {

// `at` moved by `by`, pinned to the range of SysTime: a stamp before 1678 or after 2262 reads
// as one of its ends, and a step from there must not overflow.
rt::SysTime shifted(rt::SysTime at, rt::SysTime::duration by) {
  if (by < rt::SysTime::duration::zero() && at < rt::SysTime::min() - by) return rt::SysTime::min();
  if (by > rt::SysTime::duration::zero() && at > rt::SysTime::max() - by) return rt::SysTime::max();
  return at + by;
}

}  // namespace

rt::Error StampedLog::Begin(uint8_t kind) {
  to_ = kind == 2 ? &err_ : &out_;
  in_stamp_ = true;
  drop_ = false;
  head_.clear();
  return {};
}

rt::Error StampedLog::Payload(std::string_view piece) {
  if (!in_stamp_) return drop_ ? rt::Error() : to_->Write(piece);
  const size_t room = kMaxStamp - head_.size();
  const size_t blank = piece.substr(0, room).find(' ');
  if (blank == std::string_view::npos && piece.size() < room) {
    head_.append(piece);
    return {};
  }
  const size_t take = blank == std::string_view::npos ? room : blank + 1;
  head_.append(piece.substr(0, take));
  if (rt::Error e = stamped(head_)) return e;
  piece.remove_prefix(take);
  return piece.empty() || drop_ ? rt::Error() : to_->Write(piece);
}

rt::Error StampedLog::End() {
  if (!in_stamp_) return {};
  return stamped(head_);
}

// Reads the stamp at the start of `head`, decides whether the message is new and writes what
// of `head` follows the stamp.
rt::Error StampedLog::stamped(std::string_view head) {
  in_stamp_ = false;
  const size_t blank = head.find(' ');
  auto stamp = rt::ParseRFC3339(head.substr(0, blank));
  if (blank == std::string_view::npos || !stamp) return to_->Write(head);
  drop_ = to_drop_ > 0;
  if (drop_) {
    --to_drop_;
    return {};
  }
  remember(stamp->time);
  head.remove_prefix(blank + 1);
  return head.empty() ? rt::Error() : to_->Write(head);
}

void StampedLog::remember(rt::SysTime at) {
  if (!latest_ || at > *latest_) latest_ = at;
  recent_.push_back(at);
  const rt::SysTime horizon = shifted(*latest_, -2 * kReplay);
  while (!recent_.empty() && (recent_.front() < horizon || recent_.size() > kMaxRecent)) {
    if (recent_.front() >= horizon && (!forgot_ || recent_.front() > *forgot_)) {
      forgot_ = recent_.front();
    }
    recent_.pop_front();
  }
}

void StampedLog::Resume() {
  in_stamp_ = false;
  drop_ = false;
  if (!latest_) return;
  // Every message the first read had from since_ on is still in recent_.
  rt::SysTime since = shifted(*latest_, -kReplay);
  if (forgot_ && since <= *forgot_) since = shifted(*forgot_, std::chrono::nanoseconds(1));
  since_ = since;
  to_drop_ = 0;
  for (rt::SysTime at : recent_) to_drop_ += at >= since ? 1 : 0;
}

std::string StampedLog::Since() const {
  if (!since_) return {};
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_->time_since_epoch()).count();
  return fmt::format("{}.{:09}", ns / 1'000'000'000, ns % 1'000'000'000);
}

}  // namespace brelmoth::executor::docker
