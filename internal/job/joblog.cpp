/*
 * Formats job-log lines and section markers as strings, and has JobLog hand each finished string
 * to its writer, stamping section markers with the current time.
 */
#include "internal/job/joblog.h"

#include <fmt/format.h>

#include <chrono>

namespace brelmoth::job {
namespace {

int64_t unixNow() {
  // Wall-clock time cut down to whole Unix seconds, the unit the section markers carry.
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string Line(std::string_view colour, std::string_view text) {
  // Without a colour the reset is left out too, so plain lines carry no escape codes.
  if (colour.empty()) return fmt::format("{}\n", text);
  return fmt::format("{}{}{}\n", colour, text, kReset);
}

std::string SectionStartLine(int64_t unix_seconds, std::string_view name, std::string_view title) {
  // The carriage return and the erase-line code make a terminal overwrite the marker with the
  // title.
  return fmt::format("section_start:{}:{}\r\x1b[0K{}{}{}\n", unix_seconds, name, kCyan, title,
                     kReset);
}

std::string SectionEndLine(int64_t unix_seconds, std::string_view name) {
  return fmt::format("section_end:{}:{}\r\x1b[0K\n", unix_seconds, name);
}

void JobLog::Println(std::string_view colour, std::string_view text) {
  (void)out_.Write(Line(colour, text));
}

void JobLog::Warn(std::string_view text) { Println(kYellow, fmt::format("WARNING: {}", text)); }

void JobLog::SectionStart(std::string_view name, std::string_view title) {
  (void)out_.Write(SectionStartLine(unixNow(), name, title));
}

void JobLog::SectionEnd(std::string_view name) {
  (void)out_.Write(SectionEndLine(unixNow(), name));
}

}  // namespace brelmoth::job
