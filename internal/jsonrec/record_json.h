// The JSON side of records (record.h): Write, Read, and the leaf codecs they use.
//
// Include only from codec .cpp files: it pulls in nlohmann-json. Keys are written in table
// order; an absent slot writes no key, a null slot writes null. Reading ignores keys the table
// does not name (peers add fields) and reports the first type mismatch with the path of the
// offending value ("container.Config.Env[2]: expected a string").
//
// To add a leaf type, declare `encode(const T&)` and `decode(const json&, T&, std::string_view)`
// overloads in this namespace before use.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/jsonrec/record.h"
#include "internal/rt/error.h"

namespace brelmoth::jsonrec {

using ordered_json = nlohmann::ordered_json;
using json = nlohmann::json;

template <Record R>
ordered_json Write(const R& r);
template <Record R, class J>
rt::Error Read(const J& in, R& r, std::string_view at);

inline rt::Error typeError(std::string_view at, std::string_view want) {
  return rt::Errorf("{}: expected {}", at, want);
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
  return decode(*it, s.value, fmt::format("{}.{}", at, f.key));
}

template <Record R>
ordered_json Write(const R& r) {
  auto out = ordered_json::object();
  std::apply([&](const auto&... f) { (writeField(out, r, f), ...); }, R::Fields());
  return out;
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
