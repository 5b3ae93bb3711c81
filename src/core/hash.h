#pragma once
// The program's short hash: 64-bit SipHash-1-3 with both keys 0, written in
// lower-case hexadecimal without leading zeros. The WeChat de-duplication
// keys texts by it and stored images take its first 8 characters; both go
// through these functions so the two can never drift apart.
// Pure functions, thread-safe.
#include <cstdint>
#include <string>
#include <string_view>

namespace core {

uint64_t siphash13(std::string_view bytes);

// siphash13(bytes) as lower-case hexadecimal without leading zeros.
std::string short_hash(std::string_view bytes);

// The SHA-256 digest of bytes as 64 lower-case hexadecimal digits, for
// checking downloads against their publishers' checksums.
std::string sha256_hex(std::string_view bytes);

}  // namespace core
