#include "internal/glob/glob.h"

#include <optional>
#include <span>
#include <vector>

#include "internal/glob/segment.h"

namespace brelmoth::glob {

const rt::Error ErrInvalidPattern("syntax error in pattern");

namespace {

using detail::SegmentPattern;

// One segment of an alternative: "**" or a single-name pattern.
struct Segment {
  bool any_depth = false;  // the segment "**"
  std::optional<SegmentPattern> name;
};
using Alternative = std::vector<Segment>;

// Appends the segments of `path` to `out`, dropping empty and "." segments.
void splitPath(std::string_view path, std::vector<std::string_view>& out) {
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view seg = path.substr(0, slash);
    if (!seg.empty() && seg != ".") out.push_back(seg);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
}

// Brace expansion. A backslash carries the next byte along unexamined (braces and commas are
// ASCII, so a multi-byte character can never be mistaken for one). Returns false on unbalanced
// braces or on more than kMaxAlternatives alternatives at any step.
//
// An escaped "{" opens no group, and the "}" that balances it outside any group is an ordinary
// character too, so "\{a,b}" stays the literal name "{a,b}"; any other "}" outside a group is
// unbalanced. `escaped_open` carries the count of such "{" from the text before `text`.
bool expandBraces(std::string_view text, std::vector<std::string>& out, int escaped_open = 0) {
  size_t open = std::string_view::npos;
  size_t close = std::string_view::npos;
  int depth = 0;
  for (size_t i = 0; i < text.size() && close == std::string_view::npos; ++i) {
    switch (text[i]) {
      case '\\':
        if (depth == 0 && i + 1 < text.size() && text[i + 1] == '{') ++escaped_open;
        ++i;
        break;
      case '{':
        if (depth++ == 0) open = i;
        break;
      case '}':
        if (depth == 0) {
          if (escaped_open == 0) return false;
          --escaped_open;
          break;
        }
        if (--depth == 0) close = i;
        break;
      default:
        break;
    }
  }
  if (depth != 0) return false;
  if (open == std::string_view::npos) {
    out.emplace_back(text);
    return true;
  }

  std::vector<std::string> rest;
  if (!expandBraces(text.substr(close + 1), rest, escaped_open)) return false;

  const std::string_view prefix = text.substr(0, open);
  const std::string_view content = text.substr(open + 1, close - open - 1);
  std::vector<std::string> part_alternatives;
  size_t part_start = 0;
  depth = 0;
  for (size_t i = 0; i <= content.size(); ++i) {
    const bool at_end = i == content.size();
    if (!at_end) {
      const char c = content[i];
      if (c == '\\') {
        ++i;
        continue;
      }
      if (c == '{') ++depth;
      if (c == '}') --depth;
      if (c != ',' || depth != 0) continue;
    }
    part_alternatives.clear();
    if (!expandBraces(content.substr(part_start, i - part_start), part_alternatives)) return false;
    for (const std::string& part : part_alternatives) {
      for (const std::string& tail : rest) {
        if (out.size() == kMaxAlternatives) return false;
        std::string alt;
        alt.reserve(prefix.size() + part.size() + tail.size());
        alt.append(prefix).append(part).append(tail);
        out.push_back(std::move(alt));
      }
    }
    part_start = i + 1;
  }
  return true;
}

// Compiles one alternative after brace expansion.
std::optional<Alternative> compileAlternative(std::string_view text) {
  while (text.starts_with("./")) text.remove_prefix(2);
  while (text.ends_with('/')) text.remove_suffix(1);
  if (text == ".") text = {};

  std::vector<std::string_view> parts;
  splitPath(text, parts);
  Alternative alt;
  for (std::string_view part : parts) {
    if (part == "**") {
      // A run of "**" segments is one.
      if (alt.empty() || !alt.back().any_depth) alt.push_back({.any_depth = true});
      continue;
    }
    auto name = SegmentPattern::Parse(part);
    if (!name) return std::nullopt;
    alt.push_back({.name = std::move(name)});
  }
  return alt;
}

// Whether `alt` matches all of `path`; with `open_end` an implicit "**" follows the last
// segment, so the alternative may match any leading part of the path instead.
//
// "**" takes any number of whole segments and every other segment exactly one, which is the
// shape of star matching, so the same greedy walk with a return to the last "**" applies: each
// (segment, position) pair is tried at most once.
bool matchSegments(const Alternative& alt, std::span<const std::string_view> path, bool open_end) {
  constexpr size_t kNone = static_cast<size_t>(-1);
  const size_t count = alt.size() + (open_end ? 1 : 0);
  const auto anyDepth = [&](size_t i) { return i == alt.size() || alt[i].any_depth; };
  size_t p = 0;
  size_t s = 0;
  size_t star_p = kNone;
  size_t star_s = 0;
  while (s < path.size()) {
    if (p < count) {
      if (anyDepth(p)) {
        star_p = p++;
        star_s = s;
        continue;
      }
      if (alt[p].name->Match(path[s])) {
        ++p;
        ++s;
        continue;
      }
    }
    if (star_p == kNone) return false;
    p = star_p + 1;
    s = ++star_s;
  }
  while (p < count && anyDepth(p)) ++p;
  return p == count;
}

}  // namespace

struct Pattern::Compiled {
  std::string source;
  std::vector<Alternative> alts;
};

rt::Result<Pattern> Compile(std::string_view text) {
  if (text.size() > kMaxPatternLength) return rt::Fail(ErrInvalidPattern);
  std::vector<std::string> expanded;
  if (!expandBraces(text, expanded)) return rt::Fail(ErrInvalidPattern);

  auto compiled = std::make_shared<Pattern::Compiled>();
  compiled->source = std::string(text);
  compiled->alts.reserve(expanded.size());
  for (const std::string& alt_text : expanded) {
    auto alt = compileAlternative(alt_text);
    if (!alt) return rt::Fail(ErrInvalidPattern);
    compiled->alts.push_back(std::move(*alt));
  }
  return Pattern(std::move(compiled));
}

bool Pattern::Match(std::string_view path) const {
  std::vector<std::string_view> segs;
  splitPath(path, segs);
  for (const Alternative& alt : compiled_->alts) {
    if (matchSegments(alt, segs, /*open_end=*/false)) return true;
  }
  return false;
}

bool Pattern::MatchOrAncestor(std::string_view path) const {
  std::vector<std::string_view> segs;
  splitPath(path, segs);
  for (const Alternative& alt : compiled_->alts) {
    // Matching the path or an ancestor is matching the alternative followed by "**"; that also
    // makes an empty alternative match everything.
    if (matchSegments(alt, segs, /*open_end=*/true)) return true;
  }
  return false;
}

bool Pattern::CouldMatchUnder(std::string_view dir) const {
  std::vector<std::string_view> segs;
  splitPath(dir, segs);
  for (const Alternative& alt : compiled_->alts) {
    bool possible = true;
    for (size_t i = 0; i < alt.size() && i < segs.size() && !alt[i].any_depth; ++i) {
      if (!alt[i].name->Match(segs[i])) {
        possible = false;
        break;
      }
    }
    if (possible) return true;
  }
  return false;
}

const std::string& Pattern::String() const { return compiled_->source; }

}  // namespace brelmoth::glob
