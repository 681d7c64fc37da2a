// BoundMallocArenas, checked on glibc's arenas in a fresh child process (malloc_arena_probe):
// this test program's own threads have taken arenas already, and under the sanitizers it does
// not allocate through glibc's malloc at all.
#include "internal/rt/malloc_arenas.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <string>

namespace brelmoth::rt {
namespace {

struct ProbeRun {
  int exit_code = -1;
  std::string out;
};

// Runs the probe with the allocator settings of this environment removed and `env` added.
ProbeRun runProbe(const std::string& env, bool bound) {
  const std::string command = "env -u MALLOC_ARENA_MAX -u GLIBC_TUNABLES " + env + " '" +
                              MALLOC_ARENA_PROBE + "'" + (bound ? " bound" : "");
  ProbeRun run;
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return run;
  char buf[256];
  for (size_t n; (n = ::fread(buf, 1, sizeof buf, out)) > 0;) run.out.append(buf, n);
  const int status = ::pclose(out);
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

constexpr int kProbeNotGlibc = 77;

TEST(MallocArenasTest, BoundLimitsTheArenasOfNewThreadsUnlessTheEnvironmentSetsIt) {
  const int kUnbounded = -1;  // every thread gets an arena: more than kMallocArenas
  struct Case {
    const char* name;
    std::string env;
    bool bound;
    int arenas;
  };
  const Case cases[] = {
      {"no bound", "", false, kUnbounded},
      {"bound", "", true, kMallocArenas},
      {"bound, other tunables", "GLIBC_TUNABLES=glibc.malloc.tcache_count=0", true, kMallocArenas},
      {"user's MALLOC_ARENA_MAX", "MALLOC_ARENA_MAX=5", true, 5},
      {"user's tunable", "GLIBC_TUNABLES=glibc.malloc.tcache_count=0:glibc.malloc.arena_max=5",
       true, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProbeRun run = runProbe(c.env, c.bound);
    if (run.exit_code == kProbeNotGlibc) GTEST_SKIP() << "the probe says: " << run.out;
    ASSERT_EQ(run.exit_code, 0) << run.out;
    const int arenas = std::stoi(run.out);
    if (c.arenas == kUnbounded) {
      EXPECT_GT(arenas, kMallocArenas);
    } else {
      EXPECT_EQ(arenas, c.arenas);
    }
  }
}

}  // namespace
}  // namespace brelmoth::rt
