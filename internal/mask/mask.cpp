#include "internal/mask/mask.h"

#include <re2/re2.h>

#include <algorithm>

#include "internal/util/url.h"

namespace brelmoth::mask {

namespace {

void addValues(std::span<const std::string> secrets, std::vector<std::string>& values) {
  const auto add = [&](std::string value) {
    if (value.empty() || std::find(values.begin(), values.end(), value) != values.end()) return;
    values.push_back(std::move(value));
  };
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    add(secret);
    add(util::QueryEscape(secret));
    add(util::PathEscape(secret));
  }
  std::stable_sort(values.begin(), values.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

}  // namespace

std::vector<std::string> Values(std::span<const std::string> secrets) {
  std::vector<std::string> values;
  addValues(secrets, values);
  return values;
}

Writer::Writer(rt::Writer& dst, std::span<const std::string> secrets)
    : dst_(dst), values_(Values(secrets)), matcher_(values_) {}

std::unique_ptr<Writer> NewWriter(rt::Writer& dst, std::span<const std::string> secrets) {
  return std::make_unique<Writer>(dst, secrets);
}

void Writer::AddValues(std::span<const std::string> secrets) {
  std::lock_guard lock(mu_);
  const size_t before = values_.size();
  addValues(secrets, values_);
  if (values_.size() == before) return;
  matcher_ = detail::Matcher(values_);
  // Find the matches of the held-back bytes again, now with the new values among them.
  state_ = detail::Matcher::kStart;
  runs_.clear();
  scan(pending_, pending_.size());
}

rt::Error Writer::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (err_) return err_;
  if (values_.empty()) {
    err_ = dst_.Write(bytes);
    return err_;
  }
  // With nothing held back, the caller's bytes are masked where they are, without a copy.
  std::string_view text = bytes;
  if (!pending_.empty()) {
    pending_.append(bytes);
    text = pending_;
  }
  scan(text, bytes.size());
  return pass(text, /*final=*/false);
}

rt::Error Writer::Flush() {
  std::lock_guard lock(mu_);
  if (err_) return err_;
  return pass(pending_, /*final=*/true);
}

// Records the matches that end within the last `fresh` bytes of `text`, merging runs that
// overlap (but not runs that only touch).
void Writer::scan(std::string_view text, size_t fresh) {
  const uint64_t offset = pending_start_ + text.size() - fresh;
  state_ = matcher_.Scan(state_, text.substr(text.size() - fresh),
                         [&](size_t end_in_bytes, uint32_t length) {
                           const uint64_t end = offset + end_in_bytes;
                           // A match can begin before pending_ only after a forced write of a held
                           // run or a Flush; its remainder is still hidden.
                           uint64_t start = std::max(end - length, pending_start_);
                           while (!runs_.empty() && runs_.back().end > start) {
                             start = std::min(start, runs_.back().start);
                             runs_.pop_back();
                           }
                           runs_.push_back({start, end});
                         });
}

// Writes the masked bytes of `text` up to the cut point: everything when final, otherwise up
// to the tail that could still grow into a value, and never into the middle of a run. Keeps
// the rest in pending_.
rt::Error Writer::pass(std::string_view text, bool final) {
  if (text.empty()) return {};
  const uint64_t end = pending_start_ + text.size();
  uint64_t cut = end;
  if (!final) {
    cut = end - matcher_.OpenPrefixLength(state_, text.size());
    auto run =
        std::find_if(runs_.rbegin(), runs_.rend(), [&](const Run& r) { return r.start < cut; });
    if (run != runs_.rend() && run->end > cut) cut = run->start;
  }

  const auto slice = [&](uint64_t from, uint64_t to) {
    return text.substr(from - pending_start_, to - from);
  };
  std::string_view out = slice(pending_start_, cut);  // unless a run is written
  size_t written_runs = 0;
  if (!runs_.empty() && runs_.front().start < cut) {
    out_.clear();
    uint64_t done = pending_start_;
    for (; written_runs < runs_.size() && runs_[written_runs].start < cut; ++written_runs) {
      out_.append(slice(done, runs_[written_runs].start));
      out_.append(kMasked);
      done = runs_[written_runs].end;
    }
    out_.append(slice(done, cut));
    out = out_;
  }
  // A run that keeps growing is not held back without bound.
  if (!final && end - cut > kMaxHeldRun && written_runs < runs_.size() &&
      runs_[written_runs].start == cut) {
    if (written_runs == 0) out_.assign(out);  // else out is out_ already
    out_.append(kMasked);
    out = out_;
    cut = runs_[written_runs++].end;
  }

  runs_.erase(runs_.begin(), runs_.begin() + static_cast<ptrdiff_t>(written_runs));
  const std::string_view rest = text.substr(cut - pending_start_);
  pending_start_ = cut;
  rt::Error err = out.empty() ? rt::Error() : dst_.Write(out);
  // `text` (and so `out`) may be pending_ itself, so it changes only after the write.
  if (text.data() == pending_.data()) {
    pending_.erase(0, pending_.size() - rest.size());
  } else {
    pending_.assign(rest);
  }
  err_ = err;
  return err_;
}

std::string RedactURLCredentials(std::string_view text) {
  static const RE2 kUserInfo(R"((?i)\b([a-z][a-z0-9+.-]*://)[^/@\s]+@)");
  std::string out(text);
  RE2::GlobalReplace(&out, kUserInfo, R"(\1[REDACTED]@)");
  return out;
}

}  // namespace brelmoth::mask
