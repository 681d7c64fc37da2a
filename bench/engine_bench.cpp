// Round trips to the Docker Engine of the test bed: ping, container create and remove, and a
// 100 MiB archive copied into and out of a stopped container (each way apart), by the Engine client
// against the docker command line doing the same in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/engine/engine.h"
#include "internal/rt/tempfile.h"

// Compares the in-process Engine client with the docker command on the same operations. A shared
// Bed, built on first use, holds the client, a container that is created but never started, and a
// payload file on disk. Setup failures are kept as text in the Bed, and each benchmark asks
// ready() first, which turns such a text into a skipped run. That call also brings the setup
// forward, out of the timed loops. The client's copies stream a tar generated in memory, while the
// command line's copy into the container reads the payload file.
extern char** environ;

namespace brelmoth::engine {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kImage = "brelmoth-test/job:latest";  // scripts/testbed.sh
constexpr std::string_view kLabel = "com.brelmoth.bench";
// 104,857,600 bytes. Keep it a multiple of 1 MiB: the loops that produce it write whole blocks,
// and a remainder would make the content longer than the tar header says.
constexpr size_t kArchiveBytes = 100u << 20;

// Runs the docker command with its output sent to /dev/null; true when it exited 0.
bool docker(std::vector<std::string> args) {
  args.insert(args.begin(), "docker");
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must not change from here until the spawn.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // Looks docker up in PATH and returns an error number, not -1, on failure.
  int rc = posix_spawnp(&pid, "docker", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  // The order matters: pid is only waited for when the spawn worked, and status is only read after
  // the wait. Death by a signal counts as failure.
  return rc == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// One ustar header for a regular file.
std::string tarHeader(std::string_view name, size_t size) {
  // Fields that are not set below stay zero. The name is copied without a length check and must
  // fit the 100-byte name field.
  std::string h(512, '\0');
  std::memcpy(h.data(), name.data(), name.size());
  std::snprintf(h.data() + 100, 8, "%07o", 0644);
  std::snprintf(h.data() + 108, 8, "%07o", 0);
  std::snprintf(h.data() + 116, 8, "%07o", 0);
  // Eleven octal digits and a NUL fill the 12 bytes; 104,857,600 becomes "00620000000".
  std::snprintf(h.data() + 124, 12, "%011zo", size);
  std::snprintf(h.data() + 136, 12, "%011o", 0);
  h[156] = '0';
  // The literal is split because "\000" would be read as a single octal escape, losing the two
  // version digits.
  std::memcpy(h.data() + 257,
              "ustar\0"
              "00",
              8);
  // The checksum is taken with its own field full of spaces, so this and the sum must follow all
  // other fields.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  // Six digits and a NUL take seven bytes; the eighth keeps its space, as the format expects.
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  return h;
}

// The shared state of the run: a client, a stopped container and the 100 MiB file for the CLI.
struct Bed {
  std::unique_ptr<Engine> engine;
  std::string container;
  std::string dir;
  std::string file;  // dir + "/payload.bin"
  // Empty means that the setup succeeded; otherwise engine may be null and container empty.
  std::string error;

  Bed() {
    auto client = NewClient({});
    if (!client) {
      error = client.error().Message();
      return;
    }
    engine = std::move(*client);
    ContainerConfig config;
    config.Image = std::string(kImage);
    config.Cmd = std::vector<std::string>{"true"};
    config.Labels = Labels{{std::string(kLabel), "1"}};
    // Only created, not started, which is enough for copying files in and out.
    auto created = engine->CreateContainer(rt::Scope(), config, {}, {}, std::nullopt, "");
    if (!created) {
      error = "no Engine or no test image (make testbed): " + created.error().Message();
      return;
    }
    container = created->Id.value;
    dir = *rt::MkdirTemp(fs::temp_directory_path().string(), "engine-bench-*");
    file = dir + "/payload.bin";
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, 'p');
    for (size_t i = 0; i < kArchiveBytes; i += block.size()) out << block;
  }
  ~Bed() {
    // The constructor may have stopped early, so only what it got as far as making is removed.
    if (engine && !container.empty()) {
      (void)engine->RemoveContainer(rt::Scope(), container, {.Force = true, .RemoveVolumes = true});
    }
    if (!dir.empty()) fs::remove_all(dir);
  }
};

Bed& bed() {
  static Bed b;
  return b;
}

// Must be called before bed().engine is used, since that pointer is null when no client could be
// made.
bool ready(benchmark::State& state) {
  if (!bed().error.empty()) state.SkipWithError(bed().error.c_str());
  return bed().error.empty();
}

void BM_ClientPing(benchmark::State& state) {
  if (!ready(state)) return;
  for (auto _ : state) {
    if (!bed().engine->Ping(rt::Scope())) state.SkipWithError("ping failed");
  }
}

void BM_CliPing(benchmark::State& state) {
  if (!ready(state)) return;
  for (auto _ : state) {
    // Asking for the server's version forces a round trip to the Engine; the figure also includes
    // starting the docker process.
    if (!docker({"version", "--format", "{{.Server.APIVersion}}"})) state.SkipWithError("failed");
  }
}

void BM_ClientCreateRemove(benchmark::State& state) {
  if (!ready(state)) return;
  ContainerConfig config;
  config.Image = std::string(kImage);
  config.Cmd = std::vector<std::string>{"true"};
  config.Labels = Labels{{std::string(kLabel), "1"}};
  for (auto _ : state) {
    auto created = bed().engine->CreateContainer(rt::Scope(), config, {}, {}, std::nullopt, "");
    // RemoveContainer returns an error that is true on failure. The || keeps created->Id from
    // being read when the create failed.
    if (!created ||
        bed().engine->RemoveContainer(rt::Scope(), created->Id.value, {.Force = true})) {
      state.SkipWithError("create or remove failed");
    }
  }
}

void BM_CliCreateRemove(benchmark::State& state) {
  if (!ready(state)) return;
  // A name known in advance saves reading the id from the command's output. Each iteration reuses
  // it, so the removal has to succeed before the next create can.
  std::string name = "brelmoth-bench-" + std::to_string(::getpid());
  for (auto _ : state) {
    if (!docker({"create", "--name", name, "--label", std::string(kLabel) + "=1",
                 std::string(kImage), "true"}) ||
        !docker({"rm", "-f", name})) {
      state.SkipWithError("docker create or rm failed");
    }
  }
}

rt::Error produceArchive(rt::Writer& out) {
  std::string block(1 << 20, 'p');
  if (rt::Error err = out.Write(tarHeader("payload.bin", kArchiveBytes))) return err;
  // The content is a multiple of 512 bytes, so no padding is needed before the closing blocks.
  for (size_t i = 0; i < kArchiveBytes; i += block.size()) {
    if (rt::Error err = out.Write(block)) return err;
  }
  return out.Write(std::string(1024, '\0'));  // the end-of-archive blocks
}

void BM_ClientArchiveIn(benchmark::State& state) {
  if (!ready(state)) return;
  for (auto _ : state) {
    if (bed().engine->CopyToContainer(rt::Scope(), bed().container, "/tmp", {}, produceArchive)) {
      state.SkipWithError("copy failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kArchiveBytes));
}

void BM_ClientArchiveOut(benchmark::State& state) {
  if (!ready(state)) return;
  // Puts the file in place before the timing starts, so this benchmark does not depend on another
  // having run.
  if (bed().engine->CopyToContainer(rt::Scope(), bed().container, "/tmp", {}, produceArchive)) {
    state.SkipWithError("copy failed");
    return;
  }
  std::vector<char> buf(256 * 1024);
  for (auto _ : state) {
    auto tar = bed().engine->CopyFromContainer(rt::Scope(), bed().container, "/tmp/payload.bin");
    size_t total = 0;
    // Ends at the end of the stream, on a read error, or at once if the request itself failed.
    while (tar) {
      auto got = (*tar)->Read(buf.data(), buf.size());
      if (!got || *got == 0) break;
      total += *got;
    }
    // Catches all of those failures: a complete tar holds the payload plus its header, so the
    // total cannot be below the payload size.
    if (total < kArchiveBytes) {
      state.SkipWithError("short archive");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kArchiveBytes));
}

void BM_CliArchiveIn(benchmark::State& state) {
  if (!ready(state)) return;
  for (auto _ : state) {
    if (!docker({"cp", bed().file, bed().container + ":/tmp/payload.bin"})) {
      state.SkipWithError("docker cp failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kArchiveBytes));
}

void BM_CliArchiveOut(benchmark::State& state) {
  if (!ready(state)) return;
  for (auto _ : state) {
    // Reads the file that an earlier copy left in the container, so one of the other archive
    // benchmarks must have run before. The "-" sends the tar to standard output, which docker()
    // discards.
    if (!docker({"cp", bed().container + ":/tmp/payload.bin", "-"})) {
      state.SkipWithError("docker cp failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kArchiveBytes));
}

// Registration order is run order, which puts the copies in ahead of the copies out.
BENCHMARK(BM_ClientPing)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CliPing)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ClientCreateRemove)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CliCreateRemove)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ClientArchiveIn)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CliArchiveIn)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ClientArchiveOut)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CliArchiveOut)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace brelmoth::engine

BENCHMARK_MAIN();
