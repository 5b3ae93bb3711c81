/*
 * Computes a 64-bit SipHash with its hexadecimal form, and SHA-256 through OpenSSL. siphash13
 * mixes the input eight bytes at a time into four state words by sip_round, then adds a closing
 * word and runs three more rounds; short_hash prints the result.
 */
#include "core/hash.h"

#include <cstdio>

#include <openssl/evp.h>

namespace core {
namespace {

// b must lie in 1 to 63, since a shift by 64 is undefined; sip_round passes 13 to 32.
inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

}  // namespace

uint64_t siphash13(std::string_view bytes) {
  // Both key words are 0, so the key xors of the initial state vanish.
  uint64_t v0 = 0x736f6d6570736575ULL;
  uint64_t v1 = 0x646f72616e646f6dULL;
  uint64_t v2 = 0x6c7967656e657261ULL;
  uint64_t v3 = 0x7465646279746573ULL;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  // Puts the lowest byte first on any machine: the bytes 01 02 give 0x0201.
  auto word = [&](std::size_t at, std::size_t len) {
    uint64_t m = 0;
    for (std::size_t k = 0; k < len; ++k) m |= static_cast<uint64_t>(p[at + k]) << (8 * k);
    return m;
  };
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t m = word(i, 8);
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  // At most 7 bytes are left, so the top byte is free for the length modulo 256: "abc" gives
  // 0x0300000000636261.
  const uint64_t last = word(i, n - i) | (static_cast<uint64_t>(n & 0xff) << 56);
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  for (int r = 0; r < 3; ++r) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

std::string short_hash(std::string_view bytes) {
  // 64 bits need up to 16 digits, plus the terminator.
  char out[17];
  std::snprintf(out, sizeof out, "%llx", static_cast<unsigned long long>(siphash13(bytes)));
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  for (unsigned int i = 0; i < size; ++i) {
    // High half first: the byte 0xa5 gives "a5".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace core
