// One compiled segment pattern ("*.txt", "lib[0-9]?", "a\*b") matched against one path
// segment, character by character (UTF-8). Internal to the glob module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brelmoth::glob::detail {

// Decodes the UTF-8 character at text[pos] (pos < text.size()) into *ch and returns its length
// in bytes. An invalid or truncated sequence yields one byte, reported as kInvalidByte | byte, a
// value no valid character has.
inline constexpr uint32_t kInvalidByte = 0x80000000u;
size_t DecodeChar(std::string_view text, size_t pos, uint32_t* ch);

class SegmentPattern {
 public:
  // Parses a segment pattern; nullopt when it is malformed (a trailing "\", a bad or open class,
  // invalid UTF-8). Runs of "*" collapse into one, so "a**b" behaves as "a*b".
  static std::optional<SegmentPattern> Parse(std::string_view text);

  // True when the whole of `name` matches. Time is bounded by the product of the two lengths.
  bool Match(std::string_view name) const;

 private:
  enum class Kind : uint8_t { kChar, kAnyChar, kStar, kClass };
  struct Class {
    bool negated = false;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;  // inclusive
    bool Contains(uint32_t ch) const;
  };
  struct Token {
    Kind kind;
    uint32_t value;  // the character for kChar, the index into classes_ for kClass
  };

  bool matchesOne(const Token& token, uint32_t ch) const;

  // Set when the pattern has no wildcard at all: then matching is one comparison.
  std::optional<std::string> literal_;
  std::vector<Token> tokens_;
  std::vector<Class> classes_;
};

}  // namespace brelmoth::glob::detail
