// Secure random bytes, SHA-256, CRC-32 (IEEE) and Base64.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/rt/error.h"

namespace brelmoth::rt {

// Bytes from the secure random source (the kernel's, getrandom(2)). Its failure is returned
// ("secure random source failed"), for the caller to give up what needed the bytes.
Result<std::string> RandomBytes(size_t n);
// n random bytes as 2n lower-case hexadecimal characters.
Result<std::string> RandomHex(size_t n);

std::string HexEncode(std::string_view bytes);

namespace internal {
// Test support (failing_random_test_util.h): while set, RandomBytes fails as a broken source
// would.
extern std::atomic<bool> random_source_fails;
}  // namespace internal

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view bytes);
  // The 32-byte digest; the object must not be updated afterwards.
  std::array<uint8_t, 32> Finish();
  // Finish() as 64 lower-case hexadecimal characters.
  std::string FinishHex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string Sha256Hex(std::string_view bytes);

// CRC-32 (IEEE), continued from `crc` (0 to start).
uint32_t Crc32(uint32_t crc, std::string_view bytes);

// Standard alphabet with padding.
std::string Base64Encode(std::string_view bytes);
Result<std::string> Base64Decode(std::string_view text);
// URL-safe alphabet without padding.
std::string Base64URLEncode(std::string_view bytes);
Result<std::string> Base64URLDecode(std::string_view text);

}  // namespace brelmoth::rt
