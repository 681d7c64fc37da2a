// Strict parsers of the Docker section's size and CPU texts (module-internal).
//
// Both read plain decimal numbers only ("2", "1.5", ".5"): no sign, exponent, hexadecimal,
// "nan" or "inf" forms, and values are computed exactly, never through floating point.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace brelmoth::config {

// "512m", "1.5 GB", "2g", "100b", "7": bytes, the letters k to p multiplying by powers of 1024,
// cut to whole bytes. nullopt for a malformed text or one beyond 64 bits.
std::optional<int64_t> parseSize(std::string_view text);

// "0.57" -> 570000000: the number times 10^9, cut to an integer. nullopt when malformed or
// beyond 64 bits; the range rule is the caller's.
std::optional<int64_t> parseNanoCPUs(std::string_view text);

}  // namespace brelmoth::config
