// The forms of the lines the job runner writes into the job log: coloured lines, warnings and
// section markers. Pure functions, plus JobLog, which writes them through the masking writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/rt/io.h"

namespace brelmoth::job {

inline constexpr std::string_view kRed = "\x1b[31;1m";
inline constexpr std::string_view kGreen = "\x1b[32;1m";
inline constexpr std::string_view kYellow = "\x1b[0;33m";
inline constexpr std::string_view kCyan = "\x1b[36;1m";
inline constexpr std::string_view kReset = "\x1b[0;m";

// `text` and a line feed; with a colour, the colour, the text and the reset in between.
std::string Line(std::string_view colour, std::string_view text);
// "section_start:<unix>:<name>\r\x1b[0K" and the title in cyan.
std::string SectionStartLine(int64_t unix_seconds, std::string_view name, std::string_view title);
// "section_end:<unix>:<name>\r\x1b[0K" and a line feed.
std::string SectionEndLine(int64_t unix_seconds, std::string_view name);

// Writes job-log lines, each with one write, to a writer that is safe from many threads (the
// masking writer). A failing write is dropped: the log has nowhere better to go.
class JobLog {
 public:
  explicit JobLog(rt::Writer& out) : out_(out) {}
  void Println(std::string_view colour, std::string_view text);
  void Warn(std::string_view text);  // the yellow "WARNING: " line
  void SectionStart(std::string_view name, std::string_view title);
  void SectionEnd(std::string_view name);
  rt::Writer& Out() { return out_; }

 private:
  rt::Writer& out_;
};

}  // namespace brelmoth::job
