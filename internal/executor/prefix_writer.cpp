/*
 * Cuts incoming bytes at line feeds and hands them on through emit, which joins the held bytes
 * with the new ones and remembers whether the line is still open.
 */
#include "internal/executor/prefix_writer.h"

namespace brelmoth::executor {

// A limit of 0 becomes 1, so any open bytes go out at once.
PrefixWriter::PrefixWriter(rt::Writer& dst, std::string prefix, size_t max_line)
    : dst_(dst), prefix_(std::move(prefix)), max_line_(max_line > 0 ? max_line : 1) {}

rt::Error PrefixWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  while (!bytes.empty()) {
    const size_t lf = bytes.find('\n');
    if (lf != std::string_view::npos) {
      emit(bytes.substr(0, lf), /*line_end=*/true);
      bytes.remove_prefix(lf + 1);
      continue;
    }
    // With a limit of 8, 4 held and 3 new bytes stay; 5 and 3 are written.
    if (buf_.size() + bytes.size() < max_line_) {
      buf_.append(bytes);
      return {};
    }
    emit(bytes, /*line_end=*/false);
    return {};
  }
  return {};
}

void PrefixWriter::Flush() {
  std::lock_guard lock(mu_);
  if (!buf_.empty() || continued_) emit({}, /*line_end=*/true);
}

void PrefixWriter::emit(std::string_view bytes, bool line_end) {
  std::string out;
  out.reserve(prefix_.size() + buf_.size() + bytes.size() + 1);
  if (!continued_) out += prefix_;
  out += buf_;
  out += bytes;
  if (line_end) out += '\n';
  buf_.clear();
  continued_ = !line_end;
  (void)dst_.Write(out);
}

}  // namespace brelmoth::executor
