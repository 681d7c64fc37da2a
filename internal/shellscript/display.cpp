/*
 * Reduces a command entry to the one line that stands for it in the echo, and tells apart entries
 * that hold nothing but white space.
 */
#include <string>
#include <string_view>

#include "internal/shellscript/forms.h"

namespace brelmoth::shellscript {
namespace {

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

std::string_view trimRight(std::string_view text, std::string_view set) {
  size_t end = text.find_last_not_of(set);
  return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

}  // namespace

bool isBlank(std::string_view entry) {
  return entry.find_first_not_of(kWhiteSpace) == std::string_view::npos;
}

std::string display(std::string_view entry) {
  std::string_view text = trimRight(entry, " \t\r\n");
  size_t newline = text.find('\n');
  std::string_view first = trimRight(text.substr(0, newline), " \t\r");
  std::string shown(first);
  // The trim of the whole entry leaves \v and \f in place, so "a\n\v" still has its newline here;
  // the blank check keeps the marker off it.
  if (newline != std::string_view::npos && !isBlank(text.substr(newline + 1))) {
    shown += " # collapsed multi-line command";
  }
  return shown;
}

}  // namespace brelmoth::shellscript
