/*
 * Returns build strings as views of literals, valid for the whole run, with zero defaults for the
 * two macros left undefined.
 */
#include "internal/rt/buildinfo.h"

#ifndef BRELMOTH_VERSION
#define BRELMOTH_VERSION "0.0.0"
#endif
#ifndef BRELMOTH_REVISION
#define BRELMOTH_REVISION "0000000000000000000000000000000000000000"
#endif

namespace brelmoth::rt {

std::string_view BuildVersion() { return BRELMOTH_VERSION; }
std::string_view BuildRevision() { return BRELMOTH_REVISION; }
std::string_view BuildToolchain() { return "g++ " __VERSION__; }

}  // namespace brelmoth::rt
