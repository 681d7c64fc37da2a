// An Aho-Corasick automaton over the masked byte strings, so one pass over the job output finds
// every value at once however many there are. Internal to the mask module.
//
// A state is the longest suffix of the bytes seen so far that is a prefix of some value. The
// shallow states (where nearly all scanning happens) have a full 256-entry transition row; the
// deeper ones keep only their own edges and fall back along failure links, so memory stays
// proportional to the total length of the values.
//
// Immutable after construction; safe to share between threads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/mask/prefilter.h"

namespace brelmoth::mask::detail {

class Matcher {
 public:
  using State = uint32_t;
  static constexpr State kStart = 0;

  // An automaton that finds nothing.
  Matcher();
  // `values` must not contain empty strings.
  explicit Matcher(std::span<const std::string> values);

  State Step(State state, uint8_t byte) const {
    if (state < dense_rows_) return dense_[size_t{state} * 256 + byte];
    return sparseStep(state, byte);
  }

  // The length of the longest value ending at the last byte that led to `state`, or 0.
  uint32_t MatchLength(State state) const { return match_length_[state]; }

  // The length of the longest suffix, of at most `limit` bytes, of the bytes that led to `state`
  // that is a proper prefix of some value (could still grow into one), or 0.
  uint32_t OpenPrefixLength(State state, size_t limit) const;

  // Feeds `bytes` from `state` and returns the new state. For every byte that ends a value,
  // calls on_match(offset just past that byte, length of the longest value ending there).
  //
  // Most output is nowhere near a value, so whenever the state is at most one byte deep the
  // scan skips ahead to the next place where a value may begin (Prefilter) instead of stepping
  // the automaton (a chain of dependent loads).
  template <typename OnMatch>
  State Scan(State state, std::string_view bytes, OnMatch&& on_match) const {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
      state = Step(state, p[i]);
      if (match_length_[state] != 0) on_match(i + 1, match_length_[state]);
      ++i;
      if (depth_[state] > 1) continue;
      // No value can begin before i - 1: find the first pair from there that can begin one.
      const size_t k = prefilter_.Next(p, i - 1, n);
      if (k == i - 1) continue;  // the current state already covers byte i - 1
      // Whatever state the skipped bytes led to behaves as the start state from k on, since
      // no value begins within them. The last byte may begin a value even without a pair.
      state = kStart;
      i = k;
    }
    return state;
  }

 private:
  State sparseStep(State state, uint8_t byte) const;

  // States are numbered in breadth-first order, so every failure link points to a lower
  // number and the first dense_rows_ states are the shallowest.
  uint32_t dense_rows_ = 0;
  std::vector<State> dense_;            // dense_rows_ rows of 256 next states
  std::vector<uint32_t> edge_begin_;    // per state, its first edge; one extra at the end
  std::vector<uint8_t> edge_byte_;      // edges sorted by byte within each state
  std::vector<State> edge_target_;      //
  std::vector<State> fail_;             // longest proper suffix that is also a state
  std::vector<uint32_t> depth_;         // length of the prefix a state stands for
  std::vector<uint32_t> match_length_;  // longest value that is a suffix of it, or 0
  std::vector<uint32_t> open_length_;   // longest suffix of it with edges below, or 0
  Prefilter prefilter_;
};

}  // namespace brelmoth::mask::detail
