// Quoting in the "%q" form: double quotes, backslash escapes (\a \b \f \n \r \t \v \\ \"),
// printable UTF-8 kept as is, other runes as \u or \U, invalid bytes as \x.
#pragma once

#include <string>
#include <string_view>

namespace brelmoth::rt {

std::string Quote(std::string_view text);

// `text` with the escapes of Quote for everything that is not printable UTF-8 (control
// characters, invalid bytes), without quotes around it: for peer texts shown in messages, so
// that they cannot move a terminal's cursor or forge lines.
std::string EscapeNonPrintable(std::string_view text);

}  // namespace brelmoth::rt
