// Masking writer throughput on 64 KiB writes of log-like text, against a plain copy of the same
// bytes into the same destination; and the writer's own cost, into a destination that only looks
// at the bytes. The two can differ by far more than the copy's share: on some processors glibc's
// memcpy of 64 KiB runs more than ten times slower when the destination lies just past the
// source modulo a page (rep movsb), so the copying figures depend on where buffers happen to
// be allocated. GLIBC_TUNABLES=glibc.cpu.x86_rep_movsb_threshold=100000000 shows them without.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "internal/mask/mask.h"

namespace {

using brelmoth::mask::NewWriter;

constexpr size_t kWriteSize = 64 * 1024;

// Keeps the last write, like a buffer that is reused.
class CopySink : public brelmoth::rt::Writer {
 public:
  brelmoth::rt::Error Write(std::string_view bytes) override {
    data_.assign(bytes);
    benchmark::DoNotOptimize(data_.data());
    return {};
  }

 private:
  std::string data_;
};

// Takes the bytes without copying them.
class LookSink : public brelmoth::rt::Writer {
 public:
  brelmoth::rt::Error Write(std::string_view bytes) override {
    benchmark::DoNotOptimize(bytes.data());
    benchmark::DoNotOptimize(bytes.size());
    return {};
  }
};

std::string randomText(std::mt19937& rng, size_t size, std::string_view alphabet) {
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::string s(size, ' ');
  for (char& c : s) c = alphabet[pick(rng)];
  return s;
}

// 60-byte secrets with characters that have escaped forms, so each brings three values.
std::vector<std::string> secrets(std::mt19937& rng, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(
        randomText(rng, 60, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 /@:+"));
  }
  return out;
}

// Log-like text: printable lines, with one secret occurrence per write when there are any.
std::string logText(std::mt19937& rng, const std::vector<std::string>& values) {
  std::string text = randomText(
      rng, kWriteSize,
      "abcdefghijklmnopqrstuvwxyz     ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.,:;-_/=()[]\n");
  if (!values.empty()) text.replace(kWriteSize / 2, values[0].size(), values[0]);
  return text;
}

void BM_PlainCopy(benchmark::State& state) {
  std::mt19937 rng(1);
  const std::string text = logText(rng, {});
  CopySink sink;
  for (auto _ : state) benchmark::DoNotOptimize(sink.Write(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kWriteSize));
}
BENCHMARK(BM_PlainCopy);

// 64 KiB writes through a masking writer into `sink`, with state.range(0) secrets.
void maskInto(benchmark::State& state, brelmoth::rt::Writer& sink) {
  std::mt19937 rng(1);
  const auto values = secrets(rng, static_cast<int>(state.range(0)));
  const std::string text = logText(rng, values);
  auto writer = NewWriter(sink, values);
  for (auto _ : state) benchmark::DoNotOptimize(writer->Write(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kWriteSize));
}

void BM_MaskingWriter(benchmark::State& state) {
  CopySink sink;
  maskInto(state, sink);
}
BENCHMARK(BM_MaskingWriter)->Arg(0)->Arg(20);

void BM_MaskingWriterOwn(benchmark::State& state) {
  LookSink sink;
  maskInto(state, sink);
}
BENCHMARK(BM_MaskingWriterOwn)->Arg(20);

}  // namespace

BENCHMARK_MAIN();
