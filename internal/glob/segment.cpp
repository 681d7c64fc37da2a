#include "internal/glob/segment.h"

namespace brelmoth::glob::detail {

size_t DecodeChar(std::string_view text, size_t pos, uint32_t* ch) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t b0 = byte(pos);
  const auto invalid = [&] {
    *ch = kInvalidByte | b0;
    return size_t{1};
  };
  if (b0 < 0x80) {
    *ch = b0;
    return 1;
  }
  size_t len;
  uint32_t value;
  uint32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, value = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, value = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, value = b0 & 0x07, min = 0x10000;
  } else {
    return invalid();
  }
  if (text.size() - pos < len) return invalid();
  for (size_t i = 1; i < len; ++i) {
    const uint8_t b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return invalid();
    value = (value << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return invalid();
  *ch = value;
  return len;
}

bool SegmentPattern::Class::Contains(uint32_t ch) const {
  bool in = false;
  for (const auto& [lo, hi] : ranges) {
    if (lo <= ch && ch <= hi) {
      in = true;
      break;
    }
  }
  return in != negated;
}

std::optional<SegmentPattern> SegmentPattern::Parse(std::string_view text) {
  SegmentPattern out;
  std::string literal;
  bool only_literal = true;
  size_t pos = 0;

  // Reads one character at pos, failing on invalid UTF-8.
  const auto next = [&](uint32_t* ch) {
    const size_t len = DecodeChar(text, pos, ch);
    if (*ch & kInvalidByte) return false;
    pos += len;
    return true;
  };
  // Reads one class character, "\" escaping the next one. `escaped` tells whether it was.
  const auto classChar = [&](uint32_t* ch, bool* escaped) {
    *escaped = false;
    if (pos < text.size() && text[pos] == '\\') {
      ++pos;
      *escaped = true;
    }
    return pos < text.size() && next(ch);
  };

  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '*') {
      ++pos;
      only_literal = false;
      // A run of stars is one star: "**" inside a segment means the same as "*".
      if (out.tokens_.empty() || out.tokens_.back().kind != Kind::kStar) {
        out.tokens_.push_back({Kind::kStar, 0});
      }
    } else if (c == '?') {
      ++pos;
      only_literal = false;
      out.tokens_.push_back({Kind::kAnyChar, 0});
    } else if (c == '[') {
      ++pos;
      only_literal = false;
      Class cls;
      if (pos < text.size() && text[pos] == '^') {
        cls.negated = true;
        ++pos;
      }
      for (;;) {
        if (pos >= text.size()) return std::nullopt;  // left open
        if (text[pos] == ']' && !cls.ranges.empty()) {
          ++pos;
          break;
        }
        uint32_t lo;
        bool escaped;
        if (!classChar(&lo, &escaped)) return std::nullopt;
        if (!escaped && (lo == '-' || lo == ']')) return std::nullopt;
        uint32_t hi = lo;
        if (pos < text.size() && text[pos] == '-') {
          ++pos;
          if (!classChar(&hi, &escaped)) return std::nullopt;
          if (!escaped && (hi == '-' || hi == ']')) return std::nullopt;
        }
        cls.ranges.emplace_back(lo, hi);
      }
      out.tokens_.push_back({Kind::kClass, static_cast<uint32_t>(out.classes_.size())});
      out.classes_.push_back(std::move(cls));
    } else {
      if (c == '\\') {
        ++pos;
        if (pos >= text.size()) return std::nullopt;
      }
      const size_t start = pos;
      uint32_t ch;
      if (!next(&ch)) return std::nullopt;
      literal.append(text.substr(start, pos - start));
      out.tokens_.push_back({Kind::kChar, ch});
    }
  }
  if (only_literal) out.literal_ = std::move(literal);
  return out;
}

bool SegmentPattern::matchesOne(const Token& token, uint32_t ch) const {
  switch (token.kind) {
    case Kind::kChar:
      return token.value == ch;
    case Kind::kAnyChar:
      return true;
    case Kind::kClass:
      return classes_[token.value].Contains(ch);
    case Kind::kStar:
      break;
  }
  return false;
}

// Greedy matching with a return to the last star: each (token, position) pair is tried at most
// once, so hostile patterns such as "*a*a*a*a*b" stay linear in the name per token.
bool SegmentPattern::Match(std::string_view name) const {
  if (literal_) return name == *literal_;
  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t p = 0;
  size_t s = 0;
  size_t star_p = kNone;
  size_t star_s = 0;
  uint32_t ch;
  while (s < name.size()) {
    if (p < tokens_.size()) {
      const Token& token = tokens_[p];
      if (token.kind == Kind::kStar) {
        star_p = p++;
        star_s = s;
        continue;
      }
      const size_t len = DecodeChar(name, s, &ch);
      if (matchesOne(token, ch)) {
        ++p;
        s += len;
        continue;
      }
    }
    if (star_p == kNone) return false;
    // Let the last star take one more character and retry the rest after it.
    p = star_p + 1;
    star_s += DecodeChar(name, star_s, &ch);
    s = star_s;
  }
  while (p < tokens_.size() && tokens_[p].kind == Kind::kStar) ++p;
  return p == tokens_.size();
}

}  // namespace brelmoth::glob::detail
