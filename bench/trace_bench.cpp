// Job-log upload throughput: a 100 MiB log sent in 1 MiB chunks through the coordinator client
// to the fake coordinator on 127.0.0.1, which takes every chunk that continues its log.
//
// The fake coordinator keeps a copy of every request body it receives, and the benchmark drops
// them between iterations. With glibc's default thresholds that 100 MiB goes back to the system
// at every drop and is faulted in again at the next iteration, which on a virtual machine costs
// more than the upload itself; main() therefore keeps freed memory in the process. Run with
// --default_allocator to measure without that.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <filesystem>
#include <memory>
#include <string>

#include "internal/api/client.h"
#include "internal/rt/tempfile.h"
#include "internal/testing/fake_coordinator.h"
#include "internal/trace/buffer.h"
#include "internal/trace/uploader.h"
#include "internal/trace/uploader_test_util.h"

namespace {

using namespace brelmoth;

constexpr int64_t kLogBytes = 100 * 1048576;
constexpr int64_t kChunkBytes = 1048576;
constexpr char kTracePath[] = "/v1/code/runner/jobs/1/trace";

void BM_UploadLog(benchmark::State& state) {
  auto dir = rt::MkdirTemp(std::filesystem::temp_directory_path().string(), "trace-bench-*");
  if (!dir) return state.SkipWithError(dir.error().Message().c_str());
  auto buffer = trace::NewBuffer(*dir, 0);
  if (!buffer) return state.SkipWithError(buffer.error().Message().c_str());
  std::string line;
  for (int i = 0; line.size() < 65536; ++i)
    line += "log line " + std::to_string(i) + " of the job\n";
  for (int64_t n = 0; n < kLogBytes;) {
    const auto part =
        std::string_view(line).substr(0, std::min<int64_t>(line.size(), kLogBytes - n));
    if (rt::Error err = (*buffer)->Write(part)) return state.SkipWithError(err.Message().c_str());
    n += static_cast<int64_t>(part.size());
  }

  testing::FakeCoordinator fake;
  trace::testing::LogServer server(/*keep_bytes=*/false);
  fake.SetHandler("PATCH", kTracePath,
                  [&server](const testing::RecordedRequest& req) { return server.Handle(req); });
  auto api = api::Client::New({.URL = fake.URL(), .Token = "bcrt_" + std::string(43, 'R')});
  if (!api) return state.SkipWithError(api.error().Message().c_str());
  auto client = std::make_shared<trace::JobClient>(**api, 1, "bcjt_" + std::string(43, 'J'));

  for (auto _ : state) {
    state.PauseTiming();
    server.Truncate(0);
    fake.ClearRequests();
    trace::Uploader up({.Client = client, .Buffer = buffer->get(), .MaxChunkBytes = kChunkBytes});
    state.ResumeTiming();
    if (rt::Error err = up.Flush(rt::Scope())) return state.SkipWithError(err.Message().c_str());
    if (up.Sent() != kLogBytes) return state.SkipWithError("log not uploaded whole");
  }
  state.SetBytesProcessed(state.iterations() * kLogBytes);
  (void)(*buffer)->Close();
  std::filesystem::remove_all(*dir);
}
BENCHMARK(BM_UploadLog)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  bool default_allocator = false;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--default_allocator") {
      default_allocator = true;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  if (!default_allocator) {
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
