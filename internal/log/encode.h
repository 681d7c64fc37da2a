// Rendering of keys and values into the two line formats. Private to the logger.
#pragma once

#include <string>
#include <string_view>

#include "internal/log/log.h"

namespace brelmoth::log::internal {

// Appends `text` as a JSON string (with quotes). Control characters, quotes, backslashes,
// U+2028 and U+2029 are escaped; every byte that is not part of valid UTF-8 becomes \ufffd.
void AppendJSONString(std::string& out, std::string_view text);

// Appends `text` bare when it is a non-empty run of printable characters other than space,
// '"', '=' and '\\'; otherwise quoted with Go-style escapes.
void AppendTextString(std::string& out, std::string_view text);

// ,"key":value
void AppendJSONAttr(std::string& out, const Attr& attr);
// ␠key=value
void AppendTextAttr(std::string& out, const Attr& attr);

}  // namespace brelmoth::log::internal
