// The short hash and strict Base64.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "core/base64.h"
#include "core/hash.h"

namespace {

// Byte i takes bits 8i to 8i+7, so 3 becomes 03 and seven zero bytes whatever the byte order of
// the host.
std::string le64(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

TEST(ShortHash, KnownValues) {
  // Stored images hash their byte count and save time, both little-endian.
  EXPECT_EQ(core::short_hash(le64(3) + le64(1'700'000'000'000)).substr(0, 8), "1facd15b");
  EXPECT_EQ(core::short_hash(le64(1000) + le64(1'700'000'000'000)).substr(0, 8), "207ccb52");
  // Inputs of every tail length around a block boundary hash apart.
  std::set<uint64_t> seen;
  std::string s;
  // The string grows after each hash, so lengths 0 to 17 are taken, both sides of 8 and 16, and 18
  // different values must come out.
  for (int n = 0; n <= 17; ++n, s += 'a') seen.insert(core::siphash13(s));
  EXPECT_EQ(seen.size(), 18u);
  // No leading zeros: the hex form is the plain number.
  for (const auto* text : {"", "x", "hello world"}) {
    // Reading the hex back must give the full 64-bit number, and a first digit other than 0 rules
    // out padding.
    EXPECT_EQ(std::stoull(core::short_hash(text), nullptr, 16), core::siphash13(text));
    EXPECT_NE(core::short_hash(text).front(), '0');
  }
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(core::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(core::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A million bytes is exactly 15625 blocks of 64, so the padding needs a block of its own.
  EXPECT_EQ(core::sha256_hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Covers remainders of 0, 1 and 2 bytes, plus the symbols + and /. The binary inputs carry an
// explicit length because a plain literal would end at the zero byte.
TEST(Base64, RoundTripsEveryTailLength) {
  const struct {
    std::string plain, text;
  } cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {std::string("\xff\xfe\x00", 3), "//4A"}, {std::string("\xfb\xff", 2), "+/8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::base64_encode(c.plain), c.text);
    auto back = core::base64_decode(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error();
    EXPECT_EQ(*back, c.plain);
  }
}

// Symbols are reported by decimal character code and offsets count from 0. In "Zh==" the h stands
// for 33, binary 100001, whose low four bits belong to no byte and must be zero, so 104 at offset
// 1 is refused.
TEST(Base64, StrictDecodingRefusals) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"Zm9v\nYg==", "Invalid symbol 10, offset 4."},
      {"Zm9v Yg==", "Invalid symbol 32, offset 4."},
      {"Zm9vYg", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zm9vY", "Invalid input length"},
      {"Zm9v====", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zg==Zg==", "Invalid symbol 90, offset 4."},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm-v", "Invalid symbol 45, offset 2."},
  };
  for (const auto& c : cases) {
    auto r = core::base64_decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

}  // namespace
