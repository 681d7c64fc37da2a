// Finding where in a text a masked value could begin, so that the automaton only runs near
// those places. Internal to the mask module.
//
// A place qualifies when its two bytes are the first two of some value, or its byte is a whole
// one-byte value (and, where tested, its next bytes agree too). Most job output has no such
// place for long stretches. Where the processor has AVX2, 64 places are tested at once on the
// first four bytes of the values (halves of bytes looked up in 16-entry tables, one bit per
// group of values), and only the few that pass are tested exactly. Elsewhere, or with too many
// distinct beginnings for those tables to tell anything apart, the places are tested one pair
// at a time.
//
// Immutable after construction; safe to share between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace brelmoth::mask::detail {

class Prefilter {
 public:
  // Finds nothing.
  Prefilter();
  // `values` must not contain empty strings. Without `vectorised`, only the pair test is used.
  explicit Prefilter(std::span<const std::string> values, bool vectorised = true);

  // A place k from `from` on such that no value begins before it: no value's first bytes (as
  // many as there are before n) match there. Either p[k], p[k + 1] begin a value (or p[k] is
  // one), or k is n - 1. Requires from < n.
  size_t Next(const uint8_t* p, size_t from, size_t n) const;

  // Whether Next tests many places at once.
  bool Vectorised() const { return vectorised_; }

  // The two bytes at `at` as one table index, in the machine's byte order.
  static uint16_t PairAt(const uint8_t* at) {
    uint16_t pair;
    std::memcpy(&pair, at, 2);
    return pair;
  }

  // Beginnings of this many bytes are tested at once.
  static constexpr size_t kPrefix = 4;
  // Groups of beginnings: one bit each in the nibble tables.
  static constexpr size_t kGroups = 8;

  // For each of the 16 values of a half byte, the groups with a beginning that may have it:
  // the low half of each of its bytes, and the high half of its first (enough to tell text from
  // digits and punctuation; the others would cost more than they filter out). A shorter
  // beginning lets any byte through where it has none.
  struct NibbleTables {
    alignas(16) uint8_t low[kPrefix][16];
    alignas(16) uint8_t high[16];
    // Every beginning has kPrefix bytes, all below 0x80: no group takes a byte from 0x80 on.
    bool ascii = true;
  };

 private:
  size_t nextByPairs(const uint8_t* p, size_t k, size_t n) const;

  // Indexed by PairAt: 1 when a value begins with those two bytes, or is their first byte.
  std::vector<uint8_t> pair_begins_;
  bool vectorised_ = false;
  NibbleTables tables_{};
};

}  // namespace brelmoth::mask::detail
