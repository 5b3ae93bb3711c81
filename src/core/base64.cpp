/*
 * Turns bytes into Base64 text and back with lookup tables built at compile time. Encoding takes
 * three bytes at a time through a table of symbol pairs and finishes one or two leftover bytes
 * from the plain alphabet. Decoding checks the whole text first, symbols, then length, padding and
 * spare bits, and only then builds the output, so its last loop has no error cases.
 */
#include "core/base64.h"

#include <array>
#include <cstdint>

namespace core {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// -1 marks a byte that is no symbol; "=" is one of these, so the decoder's scan stops at the
// padding.
constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

// The two symbols of every 12-bit value, side by side.
constexpr std::array<char, 8192> make_pairs() {
  std::array<char, 8192> t{};
  for (int v = 0; v < 4096; ++v) {
    t[v * 2] = kAlphabet[v >> 6];
    t[v * 2 + 1] = kAlphabet[v & 63];
  }
  return t;
}
constexpr auto kPairs = make_pairs();

std::string symbol_error(const char* what, unsigned char c, std::size_t offset) {
  return std::string(what) + " " + std::to_string(c) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  const std::size_t n = bytes.size();
  std::string out((n + 2) / 3 * 4, '\0');
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  char* o = out.data();
  std::size_t i = 0;
  // Two symbols per 12 bits from one table: images of many megabytes go
  // through here on their way into data URLs.
  for (; i + 3 <= n; i += 3, o += 4) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    // "Man" is 0x4D616E: the upper half 0x4D6 gives "TW", the lower half 0x16E gives "Fu".
    const char* hi = &kPairs[(v >> 12) * 2];
    const char* lo = &kPairs[(v & 0xFFF) * 2];
    o[0] = hi[0];
    o[1] = hi[1];
    o[2] = lo[0];
    o[3] = lo[1];
  }
  const std::size_t rest = n - i;
  if (rest == 1) {
    const uint32_t v = uint32_t{p[i]} << 16;
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = '=';
    o[3] = '=';
  } else if (rest == 2) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = '=';
  }
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t data_len = 0;
  while (data_len < n && kTable[p[data_len]] >= 0) ++data_len;
  if (data_len < n && p[data_len] != '=') return fail(symbol_error("Invalid symbol", p[data_len], data_len));
  for (std::size_t i = data_len; i < n; ++i) {
    if (p[i] != '=') return fail(symbol_error("Invalid symbol", p[i], i));
  }
  const std::size_t pad = n - data_len;
  const std::size_t tail = data_len % 4;
  // One leftover symbol carries six bits, too few for a byte, so no padding can complete it.
  if (tail == 1) return fail("Invalid input length");
  if ((tail == 0 && pad != 0) || (tail == 2 && pad != 2) || (tail == 3 && pad != 1)) {
    return fail("Invalid padding");
  }
  // The bits of the last symbol beyond the data must be zero.
  if (tail == 2 && (kTable[p[data_len - 1]] & 0x0f) != 0) {
    // Two symbols carry 12 bits for one byte, leaving four spare: "TQ==" passes since Q is 16,
    // "TR==" fails since R is 17.
    return fail(symbol_error("Invalid last symbol", p[data_len - 1], data_len - 1));
  }
  if (tail == 3 && (kTable[p[data_len - 1]] & 0x03) != 0) {
    return fail(symbol_error("Invalid last symbol", p[data_len - 1], data_len - 1));
  }
  std::string out;
  out.reserve(data_len / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    // Bits shifted out at the top were already written, as at most 12 are ever pending. Over a
    // group of four symbols, bits goes 6, 12, 10, 8 at this step and ends at 0.
    acc = (acc << 6) | static_cast<uint32_t>(kTable[p[i]]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

}  // namespace core
