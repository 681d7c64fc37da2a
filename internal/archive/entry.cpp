#include "internal/archive/entry.h"

namespace brelmoth::archive {

const rt::Error ErrPathEscapes("path escapes the project directory");
const rt::Error ErrSymlinkOrJunction("is a symlink or junction");

Time TimeFromUnix(int64_t seconds, int64_t nanos) {
  using Period = Time::period;
  static_assert(Period::num == 1 && 1'000'000'000 % Period::den == 0);
  // 128 bits hold any pair of 64-bit counts in ticks, so the sum is compared, not overflowed.
  const __int128 ticks =
      __int128(seconds) * Period::den + __int128(nanos) / (1'000'000'000 / Period::den);
  if (ticks > Time::max().time_since_epoch().count()) return Time::max();
  if (ticks < Time::min().time_since_epoch().count()) return Time::min();
  return Time(Time::duration(static_cast<Time::rep>(ticks)));
}

std::string FormatMode(FileMode mode) {
  static constexpr struct {
    FileMode bit;
    char letter;
  } kTypeLetters[] = {
      {kModeDir, 'd'},    {kModeSymlink, 'L'},    {kModeDevice, 'D'},    {kModeNamedPipe, 'p'},
      {kModeSocket, 'S'}, {kModeCharDevice, 'c'}, {kModeIrregular, '?'},
  };
  std::string text;
  for (const auto& t : kTypeLetters) {
    if (mode & t.bit) text.push_back(t.letter);
  }
  if (text.empty()) text.push_back('-');
  static constexpr char kRwx[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    text.push_back((mode & (1u << (8 - i))) ? kRwx[i] : '-');
  }
  return text;
}

bool TrackedSet::IsTracked(std::string_view name) const {
  if (!Available) return false;
  if (files_.contains(std::string(name))) return true;
  for (const std::string& link : gitlinks_) {
    if (name == link) return true;
    if (name.size() > link.size() && name.starts_with(link) && name[link.size()] == '/') {
      return true;
    }
  }
  return false;
}

TrackedSet NewTrackedSet(std::vector<std::string> files, std::vector<std::string> gitlinks) {
  TrackedSet set;
  set.Available = true;
  set.files_.reserve(files.size());
  for (std::string& f : files) set.files_.insert(std::move(f));
  set.gitlinks_ = std::move(gitlinks);
  return set;
}

rt::Error ReadAll(Reader& r, std::string& out) {
  char buf[32 * 1024];
  for (;;) {
    auto n = r.Read(buf);
    if (!n) return n.error();
    if (*n == 0) return {};
    out.append(buf, *n);
  }
}

}  // namespace brelmoth::archive
