#include "internal/mask/prefilter.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace brelmoth::mask::detail {
namespace {

// The first place from `from` where a value begins (the bytes up to the end of the text match
// it), else n - 1: the scan may not skip it.
size_t firstBeginning(std::string_view text, size_t from, const std::vector<std::string>& values) {
  for (size_t k = from; k + 1 < text.size(); ++k) {
    for (const std::string& v : values) {
      if (std::string_view(v).starts_with(text.substr(k, v.size()))) return k;
    }
  }
  return text.size() - 1;
}

// Whether the two bytes at `k` begin a value (or the byte is one): the least a place must have.
bool pairBegins(std::string_view text, size_t k, const std::vector<std::string>& values) {
  for (const std::string& v : values) {
    if (text[k] == v[0] && (v.size() == 1 || text[k + 1] == v[1])) return true;
  }
  return false;
}

TEST(PrefilterTest, FindsEveryPlaceAValueMayBegin) {
  std::mt19937 rng(7);
  const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  // Small alphabets make near-beginnings common. Bytes from 0x80 on check the byte halves:
  // in values, and in text only, both with values short enough to let any byte through and with
  // values that all have four plain bytes to begin with.
  const struct {
    std::string values_alphabet, text_alphabet;
    int min_length;
  } kinds[] = {
      {"abcdef", "abcdef", 1},
      {std::string("xyz\x80\xff", 5), std::string("xyz\x80\xff", 5), 1},
      {"abq", std::string("abq\xe1\x81\xf1", 6), 1},
      {"abq", std::string("abq\xe1\x81\xf1", 6), 4},
  };
  for (int round = 0; round < 800; ++round) {
    const auto& kind = kinds[round % 4];
    const auto text = [&](const std::string& alphabet, int len) {
      std::string s;
      for (int i = 0; i < len; ++i) s += alphabet[pick(0, static_cast<int>(alphabet.size()) - 1)];
      return s;
    };
    std::vector<std::string> values;
    for (int i = pick(1, round % 3 == 0 ? 80 : 6); i > 0; --i) {
      values.push_back(text(kind.values_alphabet, pick(kind.min_length, 6)));
    }
    const std::string haystack = text(kind.text_alphabet, pick(1, 400));
    const auto* p = reinterpret_cast<const uint8_t*>(haystack.data());
    for (bool vectorised : {true, false}) {
      const Prefilter filter(values, vectorised);
      if (!vectorised) {
        EXPECT_FALSE(filter.Vectorised());
      }
      for (size_t from = 0; from < haystack.size(); from += 1 + pick(0, 40)) {
        const size_t next = filter.Next(p, from, haystack.size());
        const size_t last = haystack.size() - 1;
        SCOPED_TRACE(::testing::Message()
                     << "from " << from << " in " << ::testing::PrintToString(haystack)
                     << " values " << ::testing::PrintToString(values)
                     << (vectorised ? " (blocks)" : " (pairs)"));
        ASSERT_GE(next, from);
        ASSERT_LE(next, firstBeginning(haystack, from, values));
        if (next != last) {
          ASSERT_TRUE(pairBegins(haystack, next, values)) << next;
        }
      }
    }
  }
}

TEST(PrefilterTest, TestsBlocksWhereTheProcessorCan) {
  const Prefilter few(std::vector<std::string>{"secret", "token"});
  EXPECT_EQ(few.Vectorised(), __builtin_cpu_supports("avx2") != 0);
  // Too many distinct beginnings for the tables to tell anything apart.
  std::vector<std::string> many;
  for (int i = 0; i < 100; ++i) many.push_back({char('a' + i % 26), char('a' + i / 26), 'x', 'y'});
  EXPECT_FALSE(Prefilter(many).Vectorised());
}

}  // namespace
}  // namespace brelmoth::mask::detail
