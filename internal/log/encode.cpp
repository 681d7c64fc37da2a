/*
 * Turns log keys and values into JSON or key=value text, appending to a string the caller owns and
 * never clearing it. The two attribute functions visit the value's variant and write a separator
 * first, so an attribute can follow whatever the line already holds. Keys and strings go through
 * AppendJSONString or AppendTextString, which both rely on validRune to tell sound UTF-8 from
 * stray bytes.
 */
#include "internal/log/encode.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>

#include "internal/rt/duration.h"
#include "internal/rt/quote.h"

namespace brelmoth::log::internal {
namespace {

// The length of the valid UTF-8 sequence at the start of s (which is not empty and does not
// start with ASCII), or 0 when it is invalid: overlong forms, surrogates and values above
// U+10FFFF are invalid. Sets `rune`.
size_t validRune(std::string_view s, uint32_t& rune) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = byte(0);
  size_t n;
  uint32_t min;
  // 0xC0 and 0xC1 could only start overlong forms, so two-byte sequences begin at 0xC2. `min` is
  // the smallest value that needs the length chosen.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, rune = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, rune = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, rune = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 80 A8 goes 0x2, 0x80, 0x2028.
    rune = rune << 6 | (byte(i) & 0x3F);
  }
  // E0 80 AF passes the byte checks but yields 0x2F, below 0x800, and is refused as overlong.
  // `rune` may already be overwritten at this point, so callers look at the returned length first.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return n;
}

constexpr char kHex[] = "0123456789abcdef";

// True when the byte can stand bare in a text value.
bool bareByte(unsigned char c) { return c > 0x20 && c < 0x7F && c != '"' && c != '=' && c != '\\'; }

// White space outside ASCII: bare, it would make one value look like two.
bool isWideSpace(uint32_t r) {
  return r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 ||
         r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}

void appendText(std::string& out, const Attr& attr, std::string_view text) {
  AppendTextString(out, attr.key);
  out.push_back('=');
  AppendTextString(out, text);
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    // Copy the longest run that needs no escaping in one go.
    size_t start = i;
    while (i < text.size()) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++i;
    }
    out.append(text.substr(start, i - start));
    // The text ended inside a plain run; reading text[i] below would pass its end.
    if (i == text.size()) break;

    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      uint32_t rune = 0;
      size_t n = validRune(text.substr(i), rune);
      if (n == 0) {
        out.append("\\ufffd");
        ++i;
      } else if (rune == 0x2028 || rune == 0x2029) {
        out.append(rune == 0x2028 ? "\\u2028" : "\\u2029");
        i += n;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    ++i;
  }
  out.push_back('"');
}

void AppendTextString(std::string& out, std::string_view text) {
  // Empty text starts out as not bare and comes out as a pair of quotes, so that the value stays
  // visible.
  bool bare = !text.empty();
  for (size_t i = 0; bare && i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      bare = bareByte(c);
    } else {
      // Printable characters that are no white space stand bare; Quote keeps exactly the
      // printable ones as they are.
      uint32_t rune = 0;
      size_t n = validRune(text.substr(i), rune);
      // Quote adds two quote marks, so a size of n + 2 means that it left the character's n bytes
      // alone: a two-byte é comes back as four bytes.
      bare = n != 0 && !isWideSpace(rune) && rt::Quote(text.substr(i, n)).size() == n + 2;
      // The loop itself steps over one byte. An invalid sequence has n == 0, where n - 1 would
      // wrap around.
      if (n > 1) i += n - 1;
    }
  }
  if (bare) {
    out.append(text);
  } else {
    out.append(rt::Quote(text));
  }
}

void AppendJSONAttr(std::string& out, const Attr& attr) {
  out.push_back(',');
  AppendJSONString(out, attr.key);
  out.push_back(':');
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          AppendJSONString(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out.append(v ? "true" : "false");
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          fmt::format_to(std::back_inserter(out), "{}", v);
        } else if constexpr (std::is_same_v<T, double>) {
          if (std::isfinite(v)) {
            fmt::format_to(std::back_inserter(out), "{}", v);
          } else {
            // JSON has no such numbers.
            AppendJSONString(out, std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"));
          }
        } else if constexpr (std::is_same_v<T, rt::Duration>) {
          AppendJSONString(out, rt::FormatDuration(v));
        } else {
          // A type added to Value::Storage without a branch of its own stops the build here
          // instead of being treated as an error.
          static_assert(std::is_same_v<T, rt::Error>);
          if (v) {
            AppendJSONString(out, v.Message());
          } else {
            out.append("null");
          }
        }
      },
      attr.value.Get());
}

void AppendTextAttr(std::string& out, const Attr& attr) {
  out.push_back(' ');
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          appendText(out, attr, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          appendText(out, attr, v ? "true" : "false");
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t> ||
                             std::is_same_v<T, double>) {
          // Non-finite numbers need no special case here, as text has no number syntax to keep to.
          appendText(out, attr, fmt::format("{}", v));
        } else if constexpr (std::is_same_v<T, rt::Duration>) {
          appendText(out, attr, rt::FormatDuration(v));
        } else {
          static_assert(std::is_same_v<T, rt::Error>);
          if (v) {
            appendText(out, attr, v.Message());
          } else {
            AppendTextString(out, attr.key);
            out.append("=<nil>");
          }
        }
      },
      attr.value.Get());
}

}  // namespace brelmoth::log::internal
