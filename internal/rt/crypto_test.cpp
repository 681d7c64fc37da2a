/*
 * Checks the hashing, CRC, Base64 and random functions. Fixed vectors pin the exact output, zlib
 * serves as the reference for long CRC inputs, and Base64 is also tested by round trips and by
 * malformed text. The last test makes the random source fail to check that the error reaches the
 * caller.
 */
#include "internal/rt/crypto.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

#include "internal/rt/failing_random_test_util.h"

namespace brelmoth::rt {
namespace {

TEST(CryptoTest, Sha256KnownVectors) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    // Only the first 20 characters go into the failure message, as one input is a million bytes
    // long.
    EXPECT_EQ(Sha256Hex(c.input), c.digest) << c.input.substr(0, 20);
    // Fed in uneven pieces, the digest is the same.
    Sha256 h;
    // Seven does not divide SHA-256's 64-byte block, so pieces straddle block boundaries in the
    // longer input; substr shortens the last piece.
    for (size_t i = 0; i < c.input.size(); i += 7) h.Update(std::string_view(c.input).substr(i, 7));
    EXPECT_EQ(h.FinishHex(), c.digest);
  }
}

TEST(CryptoTest, Crc32KnownVectors) {
  EXPECT_EQ(Crc32(0, ""), 0u);
  EXPECT_EQ(Crc32(0, "a"), 0xe8b7be43u);
  EXPECT_EQ(Crc32(0, "123456789"), 0xcbf43926u);
  EXPECT_EQ(Crc32(0, "The quick brown fox jumps over the lazy dog"), 0x414fa339u);
  EXPECT_EQ(Crc32(Crc32(0, "1234"), "56789"), 0xcbf43926u) << "continued";
}

// Long inputs take a faster path than zlib's where the processor allows: it must agree with
// zlib at every length (whole 16-byte blocks and a rest), alignment and starting value.
TEST(CryptoTest, Crc32AgreesWithZlib) {
  // A fixed seed gives the same bytes and starting values on every run, so a failure can be
  // repeated.
  std::mt19937 rng(5);
  // Must hold the furthest window: offset 16 plus length 65537 is 65553 bytes.
  std::string bytes(70000, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  const auto zlib = [](uint32_t crc, std::string_view s) {
    return static_cast<uint32_t>(
        crc32(crc, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
  };
  for (size_t offset : {0, 1, 7, 16}) {
    // Lengths sit around the switch at 64 bytes and the 16-byte blocks: 63 goes to zlib alone, 79
    // folds 64 and leaves 15, and 80 folds one block more.
    for (size_t n : {0, 15, 63, 64, 65, 79, 80, 127, 128, 129, 200, 1000, 4096, 65537}) {
      const std::string_view s = std::string_view(bytes).substr(offset, n);
      const uint32_t start = static_cast<uint32_t>(rng());
      EXPECT_EQ(Crc32(start, s), zlib(start, s)) << "offset " << offset << " length " << n;
    }
  }
}

TEST(CryptoTest, Base64BothAlphabetsRoundTrip) {
  struct Case {
    std::string bytes;
    const char* standard;
    const char* url;
  };
  // The bytes fb ff bf split into the values 62, 63, 62, 63, the two places where the alphabets
  // differ. The last row gives its length explicitly because its first byte is null.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {std::string("\0\x01\xfe", 3), "AAH+", "AAH-"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes), c.standard);
    EXPECT_EQ(Base64URLEncode(c.bytes), c.url);
    // A failed decode turns into "<error>", so it shows up as a mismatch instead of an access to a
    // missing value.
    EXPECT_EQ(Base64Decode(c.standard).value_or("<error>"), c.bytes);
    EXPECT_EQ(Base64URLDecode(c.url).value_or("<error>"), c.bytes);
  }
  // Covers each byte value once; 256 is 85 groups of three plus one byte, so the padded ending is
  // used too.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(*Base64Decode(Base64Encode(all)), all);
  EXPECT_EQ(*Base64URLDecode(Base64URLEncode(all)), all);
}

TEST(CryptoTest, Base64Rejects) {
  // "Zh==" has a valid length and alphabet, but h is 33 (100001), whose low four bits are left
  // over and not zero. "Z===" loses only two padding characters, and the remaining "=" is a bad
  // character.
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zm9v!", "Zm-_", "Zh==", "Zm9=Zm9v", "A"}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
  // Here "=" is simply outside the alphabet, and "Z" is refused because a single character holds
  // only six bits.
  for (const char* bad : {"Zg==", "Zm+/", "Z", "Zh", "Zm9v YQ"}) {
    EXPECT_FALSE(Base64URLDecode(bad)) << bad;
  }
}

TEST(CryptoTest, RandomBytesDiffer) {
  EXPECT_EQ(RandomBytes(0), "");
  // Sixteen bytes make 32 characters; two equal draws of 128 random bits are too unlikely to
  // matter.
  std::string a = RandomHex(16).value(), b = RandomHex(16).value();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(CryptoTest, AFailingRandomSourceIsReturned) {
  testing::FailingRandomSource failing;
  // RandomHex hands on the error from RandomBytes unchanged, so both must report the same message.
  for (auto got : {RandomBytes(8), RandomHex(8)}) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "secure random source failed");
  }
}

}  // namespace
}  // namespace brelmoth::rt
