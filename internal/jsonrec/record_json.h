// The JSON side of records (record.h): Write, Read, and the leaf codecs they use.
//
// Include only from codec .cpp files: it pulls in nlohmann-json. Keys are written in table
// order; an absent slot writes no key, a null slot writes null; a Member is written as itself
// (an unset optional as null) unless its table row omits it when it holds nothing; a Rest row
// writes the unknown keys it holds, never one that a named row names. Reading ignores keys the
// table does not name (peers add fields), or keeps them in its Rest row, and reports the first
// type mismatch with the path of the offending value ("container.Config.Env[2]: expected a
// string").
//
// Members read null, at any depth, as absent: the member keeps its value and a null list item
// becomes a default item. Their type errors keep the words the coordinator client has always
// reported ("steps[0].script[1]: expected a text", "a list", "an integer of 64 bits", "an RFC
// 3339 time"); a path that starts at the document root has no leading name ("id").
//
// To add a leaf type, declare `encode(const T&)` and `decode(const json&, T&, std::string_view)`
// overloads in this namespace before use.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/jsonrec/record.h"
#include "internal/rt/error.h"
#include "internal/rt/rfc3339.h"

namespace brelmoth::jsonrec {

using ordered_json = nlohmann::ordered_json;
using json = nlohmann::json;

template <Record R>
ordered_json Write(const R& r);
template <Record R, class Keep>
ordered_json WriteSome(const R& r, Keep keep);
template <Record R, class J>
rt::Error Read(const J& in, R& r, std::string_view at);

inline rt::Error typeError(std::string_view at, std::string_view want) {
  return rt::Errorf("{}: expected {}", at, want);
}

// The path of `key` inside the value at `at` ("" being the document itself).
inline std::string join(std::string_view at, std::string_view key) {
  return at.empty() ? std::string(key) : fmt::format("{}.{}", at, key);
}

// --- leaf codecs --------------------------------------------------------------------------

inline ordered_json encode(const std::string& v) { return v; }
inline ordered_json encode(bool v) { return v; }
inline ordered_json encode(int64_t v) { return v; }
inline ordered_json encode(int32_t v) { return v; }
inline ordered_json encode(uint64_t v) { return v; }
inline ordered_json encode(double v) { return v; }
// Any JSON value kept as it is (parts of a document the runner passes through untouched).
inline ordered_json encode(const ordered_json& v) { return v; }
inline ordered_json encode(std::chrono::system_clock::time_point v) { return rt::FormatRFC3339(v); }
inline ordered_json encode(const rt::ZonedTime& v) { return rt::FormatRFC3339(v); }

template <class J>
rt::Error decode(const J& in, std::string& out, std::string_view at) {
  if (!in.is_string()) return typeError(at, "a string");
  out = in.template get<std::string>();
  return {};
}
template <class J>
rt::Error decode(const J& in, bool& out, std::string_view at) {
  if (!in.is_boolean()) return typeError(at, "a boolean");
  out = in.template get<bool>();
  return {};
}
template <class J, std::integral I>
requires(!std::same_as<I, bool>) rt::Error decode(const J& in, I& out, std::string_view at) {
  if (in.is_number_unsigned()) {
    auto v = in.template get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<I>::max())) {
      return typeError(at, "an integer in range");
    }
    out = static_cast<I>(v);
    return {};
  }
  if (!in.is_number_integer()) return typeError(at, "an integer");
  auto v = in.template get<int64_t>();
  if (v < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
      (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<I>::max()))) {
    return typeError(at, "an integer in range");
  }
  out = static_cast<I>(v);
  return {};
}
template <class J>
rt::Error decode(const J& in, double& out, std::string_view at) {
  if (!in.is_number()) return typeError(at, "a number");
  out = in.template get<double>();
  return {};
}
template <class J>
rt::Error decode(const J& in, ordered_json& out, std::string_view) {
  out = in;
  return {};
}

template <Record R>
ordered_json encode(const R& r) {
  return Write(r);
}
template <class J, Record R>
rt::Error decode(const J& in, R& out, std::string_view at) {
  return Read(in, out, at);
}

template <class T>
ordered_json encode(const std::vector<T>& v) {
  auto out = ordered_json::array();
  for (const auto& e : v) out.push_back(encode(e));
  return out;
}
template <class J, class T>
rt::Error decode(const J& in, std::vector<T>& out, std::string_view at) {
  if (!in.is_array()) return typeError(at, "an array");
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    T e{};
    if (auto err = decode(in[i], e, fmt::format("{}[{}]", at, i))) return err;
    out.push_back(std::move(e));
  }
  return {};
}

template <class T>
ordered_json encode(const OrderedMap<T>& m) {
  auto out = ordered_json::object();
  for (const auto& [k, v] : m) out[k] = encode(v);
  return out;
}
template <class J, class T>
rt::Error decode(const J& in, OrderedMap<T>& out, std::string_view at) {
  if (!in.is_object()) return typeError(at, "an object");
  out.clear();
  for (auto it = in.begin(); it != in.end(); ++it) {
    T v{};
    if (auto err = decode(it.value(), v, fmt::format("{}.{}", at, it.key()))) return err;
    out.emplace_back(it.key(), std::move(v));
  }
  return {};
}

template <class T>
ordered_json encode(const std::optional<T>& v) {
  return v ? encode(*v) : ordered_json(nullptr);
}

// --- members: null is absent -----------------------------------------------------------------

template <class J>
rt::Error decodeMember(const J& in, std::string& out, std::string_view at) {
  if (!in.is_string()) return typeError(at, "a text");
  out = in.template get<std::string>();
  return {};
}
template <class J>
rt::Error decodeMember(const J& in, bool& out, std::string_view at) {
  if (!in.is_boolean()) return typeError(at, "a boolean");
  out = in.template get<bool>();
  return {};
}
template <class J>
rt::Error decodeMember(const J& in, int64_t& out, std::string_view at) {
  if (in.is_number_unsigned() &&
      in.template get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return typeError(at, "an integer of 64 bits");
  }
  if (!in.is_number_integer()) return typeError(at, "an integer");
  out = in.template get<int64_t>();
  return {};
}
template <class J>
rt::Error decodeMember(const J& in, int32_t& out, std::string_view at) {
  int64_t wide = 0;
  if (auto err = decodeMember(in, wide, at)) return err;
  if (wide < std::numeric_limits<int32_t>::min() || wide > std::numeric_limits<int32_t>::max()) {
    return typeError(at, "an integer of 32 bits");
  }
  out = static_cast<int32_t>(wide);
  return {};
}
template <class J>
rt::Error decodeMember(const J& in, rt::ZonedTime& out, std::string_view at) {
  if (!in.is_string()) return typeError(at, "an RFC 3339 time");
  auto t = rt::ParseRFC3339(in.template get<std::string>());
  if (!t) return typeError(at, "an RFC 3339 time");
  out = *t;
  return {};
}
template <class J>
rt::Error decodeMember(const J& in, std::chrono::system_clock::time_point& out,
                       std::string_view at) {
  rt::ZonedTime t;
  if (auto err = decodeMember(in, t, at)) return err;
  out = std::chrono::time_point_cast<std::chrono::system_clock::duration>(t.time);
  return {};
}
template <class J, Record R>
rt::Error decodeMember(const J& in, R& out, std::string_view at) {
  return Read(in, out, at);
}
template <class J, class T>
rt::Error decodeMember(const J& in, std::vector<T>& out, std::string_view at) {
  if (!in.is_array()) return typeError(at, "a list");
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    T e{};
    if (!in[i].is_null()) {
      if (auto err = decodeMember(in[i], e, fmt::format("{}[{}]", at, i))) return err;
    }
    out.push_back(std::move(e));
  }
  return {};
}

template <class J, class T>
rt::Error decodeMember(const J& in, std::optional<T>& out, std::string_view at) {
  return decodeMember(in, out.emplace(), at);
}

// True when a member holds nothing: an empty text or list, an unset optional. Numbers, booleans,
// times and records always hold something.
template <class T>
bool holdsNothing(const T& v) {
  if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

// --- records -------------------------------------------------------------------------------

template <class R, class T>
void writeField(ordered_json& out, const R& r, const Field<R, T>& f) {
  const Slot<T>& s = r.*f.slot;
  if (s.has == Has::kNull) out[std::string(f.key)] = nullptr;
  if (s.has == Has::kValue) out[std::string(f.key)] = encode(s.value);
}

template <class J, class R, class T>
rt::Error readField(const J& in, R& r, const Field<R, T>& f, std::string_view at) {
  auto it = in.find(f.key);
  if (it == in.end()) return {};  // stays absent
  Slot<T>& s = r.*f.slot;
  if (it->is_null()) {
    s.has = Has::kNull;
    return {};
  }
  s.has = Has::kValue;
  return decode(*it, s.value, join(at, f.key));
}

template <class R, class T>
void writeField(ordered_json& out, const R& r, const Member<R, T>& m) {
  const T& v = r.*m.member;
  if (m.empty == Empty::kOmit && holdsNothing(v)) return;
  out[std::string(m.key)] = encode(v);
}

template <class J, class R, class T>
rt::Error readField(const J& in, R& r, const Member<R, T>& m, std::string_view at) {
  auto it = in.find(m.key);
  if (it == in.end() || it->is_null()) return {};  // keeps its value
  return decodeMember(*it, r.*m.member, join(at, m.key));
}

// Whether a row of R's table other than its Rest names `key`.
template <Record R>
bool namedByTable(std::string_view key) {
  auto names = [&](const auto& f) {
    if constexpr (requires { f.key; }) {
      return f.key == key;
    } else {
      return false;
    }
  };
  return std::apply([&](const auto&... f) { return (names(f) || ...); }, R::Fields());
}

template <class J, class R>
rt::Error readField(const J& in, R& r, const Rest<R>& f, std::string_view) {
  auto rest = ordered_json::object();
  for (auto it = in.begin(); it != in.end(); ++it) {
    if (!namedByTable<R>(it.key())) rest[it.key()] = it.value();
  }
  (r.*f.member).json = rest.empty() ? std::string() : rest.dump();
  return {};
}

// A row whose key `keep` accepts; the kept unknown keys each by their own key.
template <class R, class F, class Keep>
void writeKept(ordered_json& out, const R& r, const F& f, Keep& keep) {
  if (keep(std::string_view(f.key))) writeField(out, r, f);
}
template <class R, class Keep>
void writeKept(ordered_json& out, const R& r, const Rest<R>& f, Keep& keep) {
  const std::string& text = (r.*f.member).json;
  if (text.empty()) return;
  auto rest = ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!rest.is_object()) return;
  for (auto it = rest.begin(); it != rest.end(); ++it) {
    if (keep(std::string_view(it.key())) && !namedByTable<R>(it.key())) {
      out[it.key()] = it.value();
    }
  }
}

// Write for the fields whose key `keep` accepts.
template <Record R, class Keep>
ordered_json WriteSome(const R& r, Keep keep) {
  auto out = ordered_json::object();
  std::apply([&](const auto&... f) { (writeKept(out, r, f, keep), ...); }, R::Fields());
  return out;
}

template <Record R>
ordered_json Write(const R& r) {
  return WriteSome(r, [](std::string_view) { return true; });
}

template <Record R, class J>
rt::Error Read(const J& in, R& r, std::string_view at) {
  if (!in.is_object()) return typeError(at, "an object");
  rt::Error err;
  std::apply([&](const auto&... f) { ((err = err ? err : readField(in, r, f, at)), ...); },
             R::Fields());
  return err;
}

}  // namespace brelmoth::jsonrec
