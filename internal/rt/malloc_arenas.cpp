/*
 * Sets glibc's arena limit through mallopt unless one of two environment variables already does.
 */
#include "internal/rt/malloc_arenas.h"

#include <malloc.h>

#include <cstdlib>
#include <string_view>

namespace brelmoth::rt {
namespace {

// GLIBC_TUNABLES is a list of name=value items separated by colons.
bool tunablesSetArenaMax(std::string_view tunables) {
  constexpr std::string_view kArenaMax = "glibc.malloc.arena_max=";
  while (!tunables.empty()) {
    const size_t end = tunables.find(':');
    // The name must start the item: in "a=1:glibc.malloc.arena_max=5" the first item fails, "a=1:"
    // is dropped and the second matches.
    if (tunables.substr(0, end).starts_with(kArenaMax)) return true;
    if (end == std::string_view::npos) break;
    tunables.remove_prefix(end + 1);
  }
  return false;
}

bool environmentSetsArenaMax() {
  // A variable that is set but empty counts as set.
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return true;
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  return tunables != nullptr && tunablesSetArenaMax(tunables);
}

}  // namespace

void BoundMallocArenas() {
  if (!environmentSetsArenaMax()) (void)::mallopt(M_ARENA_MAX, kMallocArenas);
}

}  // namespace brelmoth::rt
