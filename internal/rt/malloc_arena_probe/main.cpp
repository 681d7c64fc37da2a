// malloc_arena_probe: counts the malloc arenas that threads make in a fresh process, for the
// tests of BoundMallocArenas. It is built without sanitizers, so that it allocates through
// glibc's malloc in every build.
//
//   malloc_arena_probe [bound]
//
// With "bound" it calls BoundMallocArenas first. Then kThreads threads each allocate and free
// while all of them are alive, and it prints the number of arenas malloc_info lists. It exits
// with kNotGlibc, printing why, when malloc is not glibc's (a preloaded allocator).
#include <dlfcn.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>

#include <barrier>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/rt/malloc_arenas.h"

namespace {

constexpr int kThreads = 16;
constexpr int kNotGlibc = 77;

// Whether calls to malloc reach the C library's own.
bool mallocIsGlibcs() {
  void* libc = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  if (libc == nullptr) return false;
  const bool same = ::dlsym(RTLD_DEFAULT, "malloc") == ::dlsym(libc, "malloc");
  ::dlclose(libc);
  return same;
}

// Each thread takes its arena at its first allocation, while every thread before it still holds
// its own: no arena is free to reuse, so each thread gets a new one up to the limit.
void allocateOnThreads() {
  std::barrier all_allocated(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&all_allocated] {
      std::vector<std::string> blocks;
      for (int j = 0; j < 64; ++j) blocks.emplace_back(1024, 'x');
      all_allocated.arrive_and_wait();
    });
  }
  for (std::thread& t : threads) t.join();
}

int countArenas() {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = ::open_memstream(&text, &size);
  if (out == nullptr || ::malloc_info(0, out) != 0) return -1;
  ::fclose(out);
  constexpr std::string_view kArena = "<heap nr=";
  const std::string_view info(text, size);
  int arenas = 0;
  for (size_t at = info.find(kArena); at != std::string_view::npos;
       at = info.find(kArena, at + kArena.size())) {
    ++arenas;
  }
  ::free(text);
  return arenas;
}

}  // namespace

int main(int argc, char** argv) {
  if (!mallocIsGlibcs()) {
    ::printf("malloc is not glibc's\n");
    return kNotGlibc;
  }
  if (argc > 1 && std::string_view(argv[1]) == "bound") brelmoth::rt::BoundMallocArenas();
  allocateOnThreads();
  ::printf("%d\n", countArenas());
  return 0;
}
