// Masking writer throughput on 64 KiB writes of log-like text, against a plain copy of the same
// bytes into the same destination; and the writer's own cost, into a destination that only looks
// at the bytes.
//
// The copying destination owns an aligned buffer and puts each write at the source's offset
// within a cache line. On some processors glibc's memcpy of 64 KiB runs more than ten times
// slower when the destination lies 16 or 48 bytes past the source modulo a page (rep movsb), so
// without that the figures would depend on where the allocator happened to put the buffers, and
// not on masking.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "internal/mask/mask.h"

namespace {

using brelmoth::mask::NewWriter;

constexpr size_t kWriteSize = 64 * 1024;

constexpr size_t kPage = 4096;

// Page-aligned memory of a fixed size.
class AlignedBuffer {
 public:
  explicit AlignedBuffer(size_t size)
      : data_(static_cast<char*>(std::aligned_alloc(kPage, (size + kPage - 1) / kPage * kPage))),
        size_(size) {
    if (data_ == nullptr) std::abort();
  }
  char* data() const { return data_.get(); }
  size_t size() const { return size_; }

 private:
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  std::unique_ptr<char, Free> data_;
  size_t size_;
};

// Keeps the last write, like a buffer that is reused, at the source's offset within a cache
// line (see above).
class CopySink : public brelmoth::rt::Writer {
 public:
  brelmoth::rt::Error Write(std::string_view bytes) override {
    const size_t offset = reinterpret_cast<uintptr_t>(bytes.data()) % 64;
    if (offset + bytes.size() > buffer_.size()) std::abort();
    std::memcpy(buffer_.data() + offset, bytes.data(), bytes.size());
    benchmark::DoNotOptimize(buffer_.data());
    return {};
  }

 private:
  AlignedBuffer buffer_{4 * kWriteSize};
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

// Log-like text: printable lines, with one secret occurrence per write when there are any; in a
// page-aligned buffer.
AlignedBuffer logText(std::mt19937& rng, const std::vector<std::string>& values) {
  std::string text = randomText(
      rng, kWriteSize,
      "abcdefghijklmnopqrstuvwxyz     ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.,:;-_/=()[]\n");
  if (!values.empty()) text.replace(kWriteSize / 2, values[0].size(), values[0]);
  AlignedBuffer buffer(text.size());
  std::memcpy(buffer.data(), text.data(), text.size());
  return buffer;
}

void BM_PlainCopy(benchmark::State& state) {
  std::mt19937 rng(1);
  const AlignedBuffer buffer = logText(rng, {});
  const std::string_view text(buffer.data(), buffer.size());
  CopySink sink;
  for (auto _ : state) benchmark::DoNotOptimize(sink.Write(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kWriteSize));
}
BENCHMARK(BM_PlainCopy);

// 64 KiB writes through a masking writer into `sink`, with state.range(0) secrets.
void maskInto(benchmark::State& state, brelmoth::rt::Writer& sink) {
  std::mt19937 rng(1);
  const auto values = secrets(rng, static_cast<int>(state.range(0)));
  const AlignedBuffer buffer = logText(rng, values);
  const std::string_view text(buffer.data(), buffer.size());
  auto writer = NewWriter(sink, values);
  for (auto _ : state) benchmark::DoNotOptimize(writer->Write(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kWriteSize));
}

void BM_MaskingWriter(benchmark::State& state) {
  CopySink sink;
  maskInto(state, sink);
}
// One secret is the usual job: its token.
BENCHMARK(BM_MaskingWriter)->Arg(0)->Arg(1)->Arg(20);

void BM_MaskingWriterOwn(benchmark::State& state) {
  LookSink sink;
  maskInto(state, sink);
}
BENCHMARK(BM_MaskingWriterOwn)->Arg(20);

}  // namespace

BENCHMARK_MAIN();
