// Path patterns: compiled once, matched against slash-separated relative paths.
//
// A pattern is a list of path segments. A segment that is exactly "**" stands for any number of
// whole segments (zero included); every other segment is a single-name wildcard where "*"
// matches any run of characters, "?" one character, "[...]" / "[^...]" one character of a class
// (items are characters or ranges "a-z"), and "\" makes the next character literal. Brace groups
// "{a,b}" expand one pattern into alternatives before anything else; groups may nest.
//
// Paths and patterns are split at "/", dropping empty and "." segments, so "./a//b/" is "a/b".
// The empty pattern ("", "." or "./") matches only the empty path, but MatchOrAncestor treats it
// as matching everything.
//
// Matching never takes exponential time: within a segment and across segments it runs in time
// proportional to the product of the two lengths, with no allocation beyond splitting the path.
//
// A Pattern is immutable and cheap to copy (its compiled form is shared); every method may be
// called from any number of threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/rt/error.h"

namespace brelmoth::glob {

// "syntax error in pattern": the only error of Compile.
extern const rt::Error ErrInvalidPattern;

// Limits that bound compilation.
inline constexpr size_t kMaxPatternLength = 1024;
inline constexpr size_t kMaxAlternatives = 256;

class Pattern;

// Compiles `text`. Fails with ErrInvalidPattern when the text is longer than kMaxPatternLength
// bytes, its braces do not balance, it expands to more than kMaxAlternatives alternatives, or a
// segment is malformed.
rt::Result<Pattern> Compile(std::string_view text);

class Pattern {
 public:
  // True when the path's segments match some alternative entirely.
  bool Match(std::string_view path) const;

  // True when some alternative matches the path or one of its ancestor directories ("a", "a/b",
  // ... of "a/b/c"), or when some alternative is empty.
  bool MatchOrAncestor(std::string_view path) const;

  // False only when no path at or below `dir` can be selected by MatchOrAncestor, so a directory
  // walker may skip `dir`. True when for some alternative every segment before its first "**"
  // and within the shorter of the two segment lists matches the directory's segment there.
  bool CouldMatchUnder(std::string_view dir) const;

  // The text the pattern was compiled from.
  const std::string& String() const;

 private:
  struct Compiled;
  friend rt::Result<Pattern> Compile(std::string_view text);
  explicit Pattern(std::shared_ptr<const Compiled> compiled) : compiled_(std::move(compiled)) {}

  std::shared_ptr<const Compiled> compiled_;
};

}  // namespace brelmoth::glob
