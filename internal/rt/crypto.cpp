#include "internal/rt/crypto.h"

#include <openssl/evp.h>
#include <sys/random.h>
#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>

namespace brelmoth::rt {

namespace internal {
std::atomic<bool> random_source_fails{false};
}  // namespace internal

// Straight from the kernel's generator: one system call, where a library's generator costs more
// than that per call in locking and bookkeeping, for the few bytes of a request ID or key.
Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (internal::random_source_fails.load(std::memory_order_relaxed)) {
    return Fail(Error("secure random source failed"));
  }
  for (size_t done = 0; done < n;) {
    const ssize_t got = ::getrandom(out.data() + done, n - done, 0);
    if (got > 0) {
      done += static_cast<size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      return Fail(Error("secure random source failed"));
    }
  }
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

Result<std::string> RandomHex(size_t n) {
  auto bytes = RandomBytes(n);
  if (!bytes) return bytes;
  return HexEncode(*bytes);
}

struct Sha256::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() = default;

void Sha256::Update(std::string_view bytes) {
  EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size());
}

std::array<uint8_t, 32> Sha256::Finish() {
  std::array<uint8_t, 32> digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, digest.data(), &len);
  return digest;
}

std::string Sha256::FinishHex() {
  auto digest = Finish();
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string Sha256Hex(std::string_view bytes) {
  Sha256 h;
  h.Update(bytes);
  return h.FinishHex();
}

namespace {

#if defined(__x86_64__)

#define BRELMOTH_CLMUL __attribute__((target("pclmul,sse4.1")))

bool haveClmul() {
  static const bool have = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return have;
}

BRELMOTH_CLMUL __m128i load16(const char* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// x, as a polynomial, times the two constants in k (x^(n+64) and x^n mod P for a fold over n
// bits), one for each half: what x contributes to the 128 bits n bits further on.
BRELMOTH_CLMUL __m128i fold16(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

// The CRC-32 register (bit-reflected, not inverted) after `n` more bytes, by carry-less
// multiplication: four 16-byte lanes folded 64 bytes at a time, then into one, then Barrett
// reduction to 32 bits. `n` is a multiple of 16, at least 64. zlib's table-driven loop takes
// about four times as long; every byte of the job log goes through here.
BRELMOTH_CLMUL uint32_t crc32Folded(uint32_t crc, const char* p, size_t n) {
  __m128i x0 = _mm_xor_si128(load16(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x1 = load16(p + 16), x2 = load16(p + 32), x3 = load16(p + 48);
  p += 64;
  n -= 64;
  const __m128i by512 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
  for (; n >= 64; n -= 64, p += 64) {
    x0 = _mm_xor_si128(fold16(x0, by512), load16(p));
    x1 = _mm_xor_si128(fold16(x1, by512), load16(p + 16));
    x2 = _mm_xor_si128(fold16(x2, by512), load16(p + 32));
    x3 = _mm_xor_si128(fold16(x3, by512), load16(p + 48));
  }
  const __m128i by128 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
  x0 = _mm_xor_si128(fold16(x0, by128), x1);
  x0 = _mm_xor_si128(fold16(x0, by128), x2);
  x0 = _mm_xor_si128(fold16(x0, by128), x3);
  for (; n >= 16; n -= 16, p += 16) x0 = _mm_xor_si128(fold16(x0, by128), load16(p));
  // 128 bits to 64, then 64 to 32 with 32 zero bits appended.
  // (Byte shifts as shuffles: _mm_srli_si128 needs a constant that unoptimised builds with
  // the sanitizers do not see.)
  const __m128i down8 = _mm_setr_epi8(8, 9, 10, 11, 12, 13, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i down4 = _mm_setr_epi8(4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, -1, -1, -1, -1);
  x0 = _mm_xor_si128(_mm_clmulepi64_si128(by128, x0, 0x01), _mm_shuffle_epi8(x0, down8));
  const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);
  const __m128i by64 = _mm_set_epi64x(0, 0x163cd6124);
  x0 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x0, low32), by64, 0x00),
                     _mm_shuffle_epi8(x0, down4));
  // Barrett reduction: the polynomial P and floor(x^64 / P).
  const __m128i p_mu = _mm_set_epi64x(0x1f7011641, 0x1db710641);
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x0, low32), p_mu, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), p_mu, 0x00);
  return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_shuffle_epi8(_mm_xor_si128(x0, t), down4)));
}

#undef BRELMOTH_CLMUL

#endif

}  // namespace

uint32_t Crc32(uint32_t crc, std::string_view bytes) {
#if defined(__x86_64__)
  if (bytes.size() >= 64 && haveClmul()) {
    const size_t folded = bytes.size() & ~size_t{15};
    crc = ~crc32Folded(~crc, bytes.data(), folded);
    bytes.remove_prefix(folded);
  }
#endif
  uLong value = crc;
  while (!bytes.empty()) {
    size_t n = std::min<size_t>(bytes.size(), std::numeric_limits<uInt>::max());
    value = crc32(value, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(n));
    bytes.remove_prefix(n);
  }
  return static_cast<uint32_t>(value);
}

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    out.push_back(alphabet[v & 63]);
  }
  size_t rest = in.size() - i;
  if (rest > 0) {
    uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    if (rest == 2) out.push_back(alphabet[v >> 6 & 63]);
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

Result<std::string> decode(std::string_view in, const char* alphabet, bool pad) {
  int8_t table[256];
  std::fill(std::begin(table), std::end(table), int8_t{-1});
  for (int k = 0; k < 64; ++k)
    table[static_cast<unsigned char>(alphabet[k])] = static_cast<int8_t>(k);
  size_t padding = 0;
  if (pad) {
    if (in.size() % 4 != 0) return Fail(Error("illegal base64 data: bad length"));
    while (padding < 2 && !in.empty() && in.back() == '=') {
      in.remove_suffix(1);
      ++padding;
    }
  }
  if (in.size() % 4 == 1) return Fail(Error("illegal base64 data: bad length"));
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    int8_t v = table[c];
    if (v < 0) return Fail(Error("illegal base64 data: bad character"));
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(acc >> bits & 0xFF));
    }
  }
  // Leftover bits must be zero for the text to be canonical.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return Fail(Error("illegal base64 data: bad trailing bits"));
  }
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) { return encode(bytes, kStd, true); }
Result<std::string> Base64Decode(std::string_view text) { return decode(text, kStd, true); }
std::string Base64URLEncode(std::string_view bytes) { return encode(bytes, kURL, false); }
Result<std::string> Base64URLDecode(std::string_view text) { return decode(text, kURL, false); }

}  // namespace brelmoth::rt
