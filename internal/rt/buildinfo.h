// Values fixed when the program is built: version, source revision and toolchain.
#pragma once

#include <string_view>

namespace brelmoth::rt {

std::string_view BuildVersion();    // "0.1.0"
std::string_view BuildRevision();   // 40 hexadecimal digits; zeros outside a git checkout
std::string_view BuildToolchain();  // "g++ 12.2.0"

}  // namespace brelmoth::rt
