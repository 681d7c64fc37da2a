#include "internal/mask/matcher.h"

#include <algorithm>
#include <utility>

namespace brelmoth::mask::detail {

namespace {

// Full rows for states of depth 0 to 2, at most this many (256 KiB): scanning ordinary output
// rarely goes deeper, and below that the few edges of a state are searched directly.
constexpr uint32_t kMaxDenseDepth = 2;
constexpr uint32_t kMaxDenseRows = 256;

// The trie before it is renumbered breadth-first.
struct TrieNode {
  std::vector<std::pair<uint8_t, uint32_t>> children;
  uint32_t value_length = 0;  // set when a value ends here
  uint32_t depth = 0;
};

}  // namespace

Matcher::Matcher() : Matcher(std::span<const std::string>()) {}

Matcher::Matcher(std::span<const std::string> values) : prefilter_(values) {
  std::vector<TrieNode> trie(1);
  for (const std::string& value : values) {
    uint32_t node = 0;
    for (const char c : value) {
      const auto byte = static_cast<uint8_t>(c);
      auto& children = trie[node].children;
      auto it = std::find_if(children.begin(), children.end(),
                             [&](const auto& child) { return child.first == byte; });
      if (it != children.end()) {
        node = it->second;
        continue;
      }
      const auto next = static_cast<uint32_t>(trie.size());
      const uint32_t depth = trie[node].depth + 1;
      trie[node].children.emplace_back(byte, next);
      trie.push_back({.depth = depth});
      node = next;
    }
    trie[node].value_length = static_cast<uint32_t>(value.size());
  }

  // Renumber breadth-first, children in byte order, laying out the edges as we go.
  const size_t count = trie.size();
  std::vector<uint32_t> order = {0};  // new number -> trie index
  order.reserve(count);
  edge_begin_.reserve(count + 1);
  for (size_t i = 0; i < order.size(); ++i) {
    auto& children = trie[order[i]].children;
    std::sort(children.begin(), children.end());
    edge_begin_.push_back(static_cast<uint32_t>(edge_byte_.size()));
    for (const auto& [byte, child] : children) {
      edge_byte_.push_back(byte);
      edge_target_.push_back(static_cast<State>(order.size()));
      order.push_back(child);
    }
  }
  edge_begin_.push_back(static_cast<uint32_t>(edge_byte_.size()));

  depth_.resize(count);
  std::vector<uint32_t> value_length(count);
  for (size_t s = 0; s < count; ++s) {
    depth_[s] = trie[order[s]].depth;
    value_length[s] = trie[order[s]].value_length;
    if (depth_[s] <= kMaxDenseDepth && s < kMaxDenseRows) dense_rows_ = s + 1;
  }
  trie.clear();

  fail_.assign(count, kStart);
  match_length_.assign(count, 0);
  open_length_.assign(count, 0);
  dense_.resize(size_t{dense_rows_} * 256);
  // Breadth-first order means a state's failure target, and everything it depends on, is
  // complete before the state itself is reached.
  for (State s = 0; s < count; ++s) {
    if (s < dense_rows_) {
      State* row = &dense_[size_t{s} * 256];
      if (s == kStart) {
        std::fill(row, row + 256, kStart);
      } else {
        const State* fallback = &dense_[size_t{fail_[s]} * 256];
        std::copy(fallback, fallback + 256, row);
      }
      for (uint32_t e = edge_begin_[s]; e < edge_begin_[s + 1]; ++e)
        row[edge_byte_[e]] = edge_target_[e];
    }
    for (uint32_t e = edge_begin_[s]; e < edge_begin_[s + 1]; ++e) {
      const State child = edge_target_[e];
      const State fail = s == kStart ? kStart : Step(fail_[s], edge_byte_[e]);
      fail_[child] = fail;
      match_length_[child] = std::max(value_length[child], match_length_[fail]);
      const bool has_edges = edge_begin_[child] != edge_begin_[child + 1];
      open_length_[child] = has_edges ? depth_[child] : open_length_[fail];
    }
  }
}

Matcher::State Matcher::sparseStep(State state, uint8_t byte) const {
  while (state >= dense_rows_) {
    const auto first = edge_byte_.begin() + edge_begin_[state];
    const auto last = edge_byte_.begin() + edge_begin_[state + 1];
    const auto it = std::lower_bound(first, last, byte);
    if (it != last && *it == byte) return edge_target_[it - edge_byte_.begin()];
    state = fail_[state];
  }
  return dense_[size_t{state} * 256 + byte];
}

uint32_t Matcher::OpenPrefixLength(State state, size_t limit) const {
  // Failure links list every suffix that is a state, longest first; skip those too long.
  while (depth_[state] > limit) state = fail_[state];
  return open_length_[state];
}

}  // namespace brelmoth::mask::detail
