#include "internal/mask/prefilter.h"

#include <algorithm>
#include <string_view>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace brelmoth::mask::detail {

namespace {

// With more distinct beginnings than this the tables let nearly every place through.
constexpr size_t kMaxBeginnings = Prefilter::kGroups * 8;

#if defined(__x86_64__)

bool haveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}

#define BRELMOTH_AVX2 __attribute__((target("avx2"), always_inline)) inline

// One nibble table, in both 128-bit lanes (the byte shuffle looks up within a lane).
BRELMOTH_AVX2 __m256i loadTable(const uint8_t (&table)[16]) {
  return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(table)));
}

// Per byte of the 32 at `at`: the groups whose beginning may have that low half of a byte.
// Without kMaskLow the byte itself is the index, which finds no group for bytes from 0x80 on:
// right only where no group lets such a byte through (NibbleTables::ascii), and one
// instruction less in the scan's innermost work.
template <bool kMaskLow>
BRELMOTH_AVX2 __m256i groupsByLow(__m256i in, __m256i table) {
  return _mm256_shuffle_epi8(table, kMaskLow ? _mm256_and_si256(in, _mm256_set1_epi8(0x0f)) : in);
}
BRELMOTH_AVX2 __m256i groupsByHigh(__m256i in, __m256i table) {
  return _mm256_shuffle_epi8(table,
                             _mm256_and_si256(_mm256_srli_epi16(in, 4), _mm256_set1_epi8(0x0f)));
}
BRELMOTH_AVX2 __m256i load32(const uint8_t* at) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

// The first place from `k` that passes both the tables and the pair test, or the first place
// it did not look at (a whole block of 32 needs kPrefix - 1 bytes after it).
template <bool kMaskLow>
__attribute__((target("avx2"))) size_t nextByTables(const Prefilter::NibbleTables& t,
                                                    const uint8_t* pair_begins, const uint8_t* p,
                                                    size_t k, size_t n) {
  constexpr size_t kPrefix = Prefilter::kPrefix;
  __m256i low[kPrefix];
  for (size_t b = 0; b < kPrefix; ++b) low[b] = loadTable(t.low[b]);
  const __m256i high = loadTable(t.high);
  const auto hitsAt = [&](size_t at) __attribute__((target("avx2"), always_inline)) {
    const __m256i first = load32(p + at);
    __m256i hits =
        _mm256_and_si256(groupsByLow<kMaskLow>(first, low[0]), groupsByHigh(first, high));
    for (size_t b = 1; b < kPrefix; ++b) {
      hits = _mm256_and_si256(hits, groupsByLow<kMaskLow>(load32(p + at + b), low[b]));
    }
    return hits;
  };
  // The places of one block that pass the pair test too.
  const auto confirm = [&](size_t at, __m256i hits) __attribute__((target("avx2"))) {
    auto places = ~static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(hits, _mm256_setzero_si256())));
    for (; places != 0; places &= places - 1) {
      const size_t place = at + static_cast<size_t>(__builtin_ctz(places));
      if (pair_begins[Prefilter::PairAt(p + place)] != 0) return place;
    }
    return n;
  };
  // Two blocks per round, one branch for both: nearly always neither has a place.
  for (; k + 64 + kPrefix - 1 <= n; k += 64) {
    const __m256i hits0 = hitsAt(k), hits1 = hitsAt(k + 32);
    const __m256i either = _mm256_or_si256(hits0, hits1);
    if (_mm256_testz_si256(either, either)) continue;
    if (size_t place = confirm(k, hits0); place != n) return place;
    if (size_t place = confirm(k + 32, hits1); place != n) return place;
  }
  return k;
}

#undef BRELMOTH_AVX2

#endif

}  // namespace

Prefilter::Prefilter() : Prefilter(std::span<const std::string>()) {}

Prefilter::Prefilter(std::span<const std::string> values, bool vectorised) {
  pair_begins_.assign(65536, 0);
  const auto setPair = [&](uint8_t first, uint8_t second) {
    const uint8_t bytes[2] = {first, second};
    pair_begins_[PairAt(bytes)] = 1;
  };
  std::vector<std::string_view> beginnings;
  for (const std::string& value : values) {
    const auto first = static_cast<uint8_t>(value[0]);
    if (value.size() == 1) {
      for (uint32_t second = 0; second < 256; ++second) setPair(first, second);
    } else {
      setPair(first, static_cast<uint8_t>(value[1]));
    }
    beginnings.push_back(std::string_view(value).substr(0, kPrefix));
  }

#if defined(__x86_64__)
  // Sorted, neighbouring beginnings share their first bytes, so groups of neighbours keep the
  // tables' sets small.
  std::sort(beginnings.begin(), beginnings.end());
  beginnings.erase(std::unique(beginnings.begin(), beginnings.end()), beginnings.end());
  vectorised_ = vectorised && haveAvx2() && beginnings.size() <= kMaxBeginnings;
  if (!vectorised_) return;
  const size_t per_group = (beginnings.size() + kGroups - 1) / kGroups;
  for (size_t i = 0; i < beginnings.size(); ++i) {
    const auto group = static_cast<uint8_t>(1u << (i / per_group));
    const std::string_view beginning = beginnings[i];
    tables_.high[static_cast<uint8_t>(beginning[0]) >> 4] |= group;
    for (size_t byte = 0; byte < kPrefix; ++byte) {
      if (byte >= beginning.size()) {
        for (uint8_t& entry : tables_.low[byte]) entry |= group;
        tables_.ascii = false;
      } else {
        const auto c = static_cast<uint8_t>(beginning[byte]);
        tables_.low[byte][c & 0x0f] |= group;
        if (c >= 0x80) tables_.ascii = false;
      }
    }
  }
#else
  (void)vectorised;
#endif
}

size_t Prefilter::Next(const uint8_t* p, size_t from, size_t n) const {
#if defined(__x86_64__)
  // The place itself first: after a hit the scan asks again right there.
  if (vectorised_ && from + 1 < n && pair_begins_[PairAt(p + from)] == 0) {
    from = tables_.ascii ? nextByTables<false>(tables_, pair_begins_.data(), p, from + 1, n)
                         : nextByTables<true>(tables_, pair_begins_.data(), p, from + 1, n);
  }
#endif
  return nextByPairs(p, from, n);
}

size_t Prefilter::nextByPairs(const uint8_t* p, size_t k, size_t n) const {
  const uint8_t* begins = pair_begins_.data();
  for (; k + 8 < n; k += 8) {
    // Eight tests, one branch: almost always all false.
    uint8_t any = 0;
    for (size_t j = 0; j < 8; ++j) any |= begins[PairAt(p + k + j)];
    if (any != 0) break;
  }
  while (k + 1 < n && begins[PairAt(p + k)] == 0) ++k;
  return k;
}

}  // namespace brelmoth::mask::detail
