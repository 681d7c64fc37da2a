// Records declared once.
//
// A record is a plain struct whose static Fields() returns a tuple of its members' keys in wire
// order. The one table drives both reading and writing (record_json.h), so a key cannot be typed
// in one direction and forgotten in the other. A table lists members of two kinds:
//
// - Field{key, &R::member} names a Slot<T>, which tells three states apart: the key left out,
//   the key present with null (a merge patch deletes with null), and a value. Readers of a
//   record test `has` (or use the helpers below) instead of guessing from an empty value.
// - Rest{&R::member} keeps the keys no other row names (Unknown, below).
// - Member{key, &R::member, empty} names a T held as it is, for documents where null and a
//   missing key mean the same: reading either leaves the member as it was (empty, zero or
//   std::nullopt by default). The table's `empty` column says what a member holding nothing
//   (an empty text or list, an unset optional) becomes when written.
//
// This header pulls in no JSON library, so any record header may include it.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace brelmoth::jsonrec {

enum class Has : uint8_t { kAbsent, kNull, kValue };  // key left out / null / a value

template <class T>
struct Slot {
  Has has = Has::kAbsent;
  T value{};

  Slot() = default;
  // A value sets the slot: `s = "text"` or `Slot<int64_t>{3}`.
  template <class U>
  requires std::convertible_to<U, T> &&(!std::same_as<std::remove_cvref_t<U>, Slot>)Slot(U&& v)
      : has(Has::kValue), value(std::forward<U>(v)) {}  // NOLINT(google-explicit-constructor)
  static Slot Null() {
    Slot s;
    s.has = Has::kNull;
    return s;
  }

  bool present() const { return has == Has::kValue; }
  // The value, or `fallback` when the key was absent or null.
  const T& or_else(const T& fallback) const { return present() ? value : fallback; }
  bool operator==(const Slot&) const = default;
};

template <class R, class T>
struct Field {
  std::string_view key;
  Slot<T> R::*slot;
};

// How a Member holding nothing (an empty text or list, an unset optional) is written.
enum class Empty : uint8_t {
  kWrite,  // as itself: "", [], and null for an unset optional
  kOmit,   // the key left out (numbers, booleans, times and records are always written)
};

template <class R, class T>
struct Member {
  std::string_view key;
  T R::*member;
  Empty empty = Empty::kWrite;
};

// Spelled out for compilers without deduction from aggregates (clang 16 builds the fuzzers).
template <class R, class T>
Field(std::string_view, Slot<T> R::*) -> Field<R, T>;
template <class R, class T>
Member(std::string_view, T R::*) -> Member<R, T>;
template <class R, class T>
Member(std::string_view, T R::*, Empty) -> Member<R, T>;

// The keys of an object that its record's table does not name, kept as the text of one JSON
// object (empty when there were none). A record that must pass on what it does not model (a pod
// that a patch may give any field) lists a Rest row last: reading collects the keys no other row
// names, writing puts them back into the same object after the named ones.
struct Unknown {
  std::string json;
  bool operator==(const Unknown&) const = default;
};

template <class R>
struct Rest {
  Unknown R::*member;
};
template <class R>
Rest(Unknown R::*) -> Rest<R>;

template <class R>
concept Record = requires {
  R::Fields();
};

// An object whose keys are data, not a schema (labels, annotations, environment maps), kept in
// the order read or inserted.
template <class T>
using OrderedMap = std::vector<std::pair<std::string, T>>;

}  // namespace brelmoth::jsonrec
