// Bounds the allocator's arenas, so that a process that starts threads for its jobs keeps a flat
// resident size.
//
// glibc's malloc gives each new thread an arena of its own, up to eight per core, and an arena
// keeps most of what its threads freed for the next thread that takes it. A runner starts a few
// short-lived threads per job; at 8 concurrent jobs its threads spread over dozens of arenas,
// each holding its share of freed memory, and the resident size kept rising over thousands of
// jobs while the live heap stayed small. Two arenas hold it flat at the same jobs per second:
// the threads share them, each thread with its own small cache of freed blocks in front.
//
// Call BoundMallocArenas once, first thing in main, before any thread starts (a thread keeps
// the arena it got at its first allocation). Not thread-safe. It changes only this process's
// allocator, for the rest of its life, and not the environment: the programs a job runs keep
// glibc's defaults.
#pragma once

namespace brelmoth::rt {

inline constexpr int kMallocArenas = 2;

// Limits glibc's malloc to kMallocArenas arenas, unless the environment already chooses the
// bound (MALLOC_ARENA_MAX, or glibc.malloc.arena_max in GLIBC_TUNABLES, which glibc reads
// itself): the user's setting stands. An allocator that replaces glibc's (a sanitizer's) has
// arenas of its own and ignores or refuses the setting.
void BoundMallocArenas();

}  // namespace brelmoth::rt
