// Console prompts of the register command: one answer per line, the token without echo.
//
// A Prompter exists only for a console (FileInput whose descriptor is a terminal); it reads
// that descriptor itself from then on, through its own 4096-byte buffer. Prompts go to `out`
// (standard error), never to the terminal directly. Not thread-safe.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "internal/rt/error.h"

namespace brelmoth::cli {

class Prompter {
 public:
  // None when `non_interactive` is set, when `in` is not a FileInput, or when its descriptor
  // is not a terminal.
  static std::optional<Prompter> New(std::istream& in, std::ostream& out, bool non_interactive);

  // Writes "<label> [<default>]: " (or "<label>: " without a default), reads one line and
  // returns it trimmed; an empty answer gives the default. The end of the input ends the line.
  rt::Result<std::string> Line(std::string_view label, std::string_view default_value);

  // Writes "<label> (input hidden): ", reads one line with echo off (restored afterwards),
  // writes a line break and returns the answer trimmed.
  rt::Result<std::string> Secret(std::string_view label);

 private:
  Prompter(int fd, std::ostream& out) : fd_(fd), out_(&out) {}
  rt::Result<std::string> readLine();

  int fd_;
  std::ostream* out_;
  std::string buffered_;  // bytes read past the last line
};

}  // namespace brelmoth::cli
