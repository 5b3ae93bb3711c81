#pragma once
// Standard Base64 (RFC 4648 alphabet with "+" and "/", "=" padding).
// Pure functions, thread-safe.
#include <string>
#include <string_view>

#include "core/result.h"

namespace core {

// The last group is completed with "=".
std::string base64_encode(std::string_view bytes);

// Strict decoding: the closing "=" are required, blanks and line breaks are
// refused, and the bits that the last symbol carries beyond the data must be
// zero, so every byte string has exactly one accepted text. The error names
// the reason: "Invalid symbol 10, offset 4.", "Invalid last symbol 66, offset
// 3.", "Invalid padding" or "Invalid input length".
Result<std::string> base64_decode(std::string_view text);

}  // namespace core
