// Kubernetes resource quantities ("500m", "2Gi", "1.5", "1e3"): parsing, comparison, addition
// and the canonical text the API server would write back.
//
// A Quantity is a plain value: an exact count of billionths (10^-9) of the unit plus the format
// it was written in, which decides its canonical text. As on the API server, values finer than
// 10^-9 are rounded up to it, and magnitudes are capped at 2^63-1 units.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/rt/error.h"

namespace brelmoth::quantity {

class Quantity {
 public:
  enum class Format { kDecimalSI, kBinarySI, kDecimalExponent };

  // Zero, decimal format.
  Quantity() = default;

  // Errors: "quantity is empty", "quantity has an invalid number", "quantity has an unknown
  // suffix".
  static rt::Result<Quantity> Parse(std::string_view text);

  // Whole units, or thousandths of a unit, as the API server gives them: rounded up.
  static Quantity FromUnits(int64_t units, Format format = Format::kDecimalSI);
  static Quantity FromMilli(int64_t milli);

  // -1, 0 or 1.
  int Compare(const Quantity& other) const;
  friend bool operator==(const Quantity& a, const Quantity& b) { return a.Compare(b) == 0; }
  friend auto operator<=>(const Quantity& a, const Quantity& b) { return a.Compare(b) <=> 0; }

  // The sum, in this value's format, capped like a parsed value.
  Quantity Add(const Quantity& other) const;

  bool IsZero() const { return nano_ == 0; }
  Format format() const { return format_; }

  // Whole units and thousandths of a unit, rounded away from zero, saturating at the int64
  // range.
  int64_t Value() const;
  int64_t MilliValue() const;

  // The canonical text: "500m", "2Gi", "1536Mi", "1k", "1e3", "0".
  std::string String() const;

 private:
  Quantity(__int128 nano, Format format) : nano_(nano), format_(format) {}
  static __int128 cap(__int128 nano);

  __int128 nano_ = 0;
  Format format_ = Format::kDecimalSI;
};

}  // namespace brelmoth::quantity
