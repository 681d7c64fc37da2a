// Archiving and extracting a tree of 10,000 files (about 200 MB, half of it compressible) with
// the zip collector and ReadZip into a DirSink, against the system's zip and unzip.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "internal/archive/dir_sink.h"
#include "internal/archive/dispatch.h"
#include "internal/archive/walk_dir.h"
#include "internal/archive/zip_collector.h"
#include "internal/archive/zip_reader.h"
#include "internal/rt/tempfile.h"

namespace brelmoth::archive {
namespace {

namespace fs = std::filesystem;

// Measures how fast a generated file tree can be packed and unpacked, in process and by external
// commands. The first benchmark to ask for the tree builds it, and one archive of it, before its
// own timing loop starts; later ones share both. The two extraction benchmarks read that same
// archive, so they differ only in the extractor. Old output is removed with the timer paused, and
// throughput is reported from the uncompressed size.
constexpr int kFiles = 10000;
constexpr size_t kTotalBytes = 200u << 20;

// The tree, made once per process and removed at exit.
struct Tree {
  std::string base;  // holds "src", the archives and the extraction folders
  std::string src;
  std::string zip;  // made by the zip collector

  Tree() {
    base = *rt::MkdirTemp(fs::temp_directory_path().string(), "archive-bench-*");
    src = base + "/src";
    std::mt19937_64 rng(42);
    const size_t perFile = kTotalBytes / kFiles;
    std::string words = "the quick brown fox jumps over the lazy dog while the runner builds ";
    for (int i = 0; i < kFiles; ++i) {
      // 50 and 7 share no factor, so the pairs run through 350 leaf directories of 28 or 29 files
      // each.
      std::string dir = src + "/d" + std::to_string(i % 50) + "/s" + std::to_string(i % 7);
      fs::create_directories(dir);
      std::string content(perFile, '\0');
      if (i % 2 == 0) {
        // Random bytes, which deflate cannot shrink, eight at a time; of 20,971 bytes per file the
        // last 3 stay zero.
        for (size_t j = 0; j + 8 <= content.size(); j += 8) {
          uint64_t v = rng();
          std::memcpy(content.data() + j, &v, 8);
        }
      } else {
        // Stepping by 7 through the 68 characters repeats every 68 bytes, which compresses well; i
        // shifts the start from file to file.
        for (size_t j = 0; j < content.size(); ++j) content[j] = words[(j * 7 + i) % words.size()];
      }
      std::ofstream(dir + "/f" + std::to_string(i) + ".dat", std::ios::binary) << content;
    }
    zip = makeZip();
  }
  ~Tree() { fs::remove_all(base); }

  // Writes into base, outside src, so a later walk does not pick up earlier archives. The caller
  // deletes the file or leaves it to ~Tree.
  std::string makeZip() const {
    auto [sel, warnings] = NewSelector({"."}, {}, false, src, nullptr);
    auto zc = NewZipCollector(base, std::move(sel), 0);
    // Holds a plain pointer to the collector, so zc has to outlive the walk.
    Dispatch d{.Collectors = {zc->get()}};
    rt::Error err = WalkDir(
        src, [&](std::string_view n) { return d.MayDescend(n); },
        [&](const Entry& e, const OpenFunc& o) { return d.Visit(e, o); });
    if (err) std::abort();
    auto out = (*zc)->Finish();
    if (!out) std::abort();
    return out->Path;
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

void BM_ZipCollector(benchmark::State& state) {
  Tree& t = tree();
  for (auto _ : state) {
    std::string path = t.makeZip();
    state.PauseTiming();
    fs::remove(path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kTotalBytes);
}

void BM_ZipCommand(benchmark::State& state) {
  Tree& t = tree();
  const std::string out = t.base + "/cmd.zip";
  const std::string cmd = "cd '" + t.src + "' && zip -r -q '" + out + "' .";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("zip failed");
    state.PauseTiming();
    // zip updates an archive that already exists, so a leftover file would make the next iteration
    // measure something else.
    fs::remove(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kTotalBytes);
}

void BM_ExtractReadZip(benchmark::State& state) {
  Tree& t = tree();
  const std::string dest = t.base + "/extract";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dest);
    fs::create_directories(dest);
    state.ResumeTiming();
    const rt::Scope scope;
    DirSink sink(dest, nullptr, scope);
    rt::Error err = ReadZip(scope, t.zip, nullptr,
                            [&](const Entry& e, const OpenFunc& o) { return sink.Put(e, o); });
    if (err) state.SkipWithError(err.Message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * kTotalBytes);
}

void BM_UnzipCommand(benchmark::State& state) {
  Tree& t = tree();
  const std::string dest = t.base + "/unzip";
  const std::string cmd = "unzip -q -o '" + t.zip + "' -d '" + dest + "'";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dest);
    state.ResumeTiming();
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("unzip failed");
  }
  state.SetBytesProcessed(state.iterations() * kTotalBytes);
}

// Wall time, because the CPU time of the zip and unzip child processes is not charged to this
// process.
BENCHMARK(BM_ZipCollector)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ZipCommand)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ExtractReadZip)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_UnzipCommand)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace brelmoth::archive

BENCHMARK_MAIN();
