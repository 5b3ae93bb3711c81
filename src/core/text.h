#pragma once
// Text helpers shared by every module: UTF-8 counting and cutting, trimming,
// and the one masking rule for secret keys shown to the page.
// All functions are pure and thread-safe.
#include <cstddef>
#include <string>
#include <string_view>

namespace core {

// Number of Unicode code points (invalid bytes count one each).
std::size_t utf8_length(std::string_view s);

// The longest prefix of s of at most max_bytes bytes that ends on a
// character boundary.
std::string_view utf8_truncate_bytes(std::string_view s, std::size_t max_bytes);

// The first n code points of s.
std::string_view utf8_prefix(std::string_view s, std::size_t n);
// The last n code points of s.
std::string_view utf8_suffix(std::string_view s, std::size_t n);

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string utf8_sanitize(std::string_view s);

std::string_view trim(std::string_view s);
std::string to_lower_ascii(std::string_view s);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);

// The masked form of a secret key for the page: first 7 characters, "..."
// and last 4 when at least 8 characters stay hidden (19 or more characters),
// "..." alone for a shorter non-empty key, empty for an empty key.
std::string mask_key(std::string_view key);

// A key that comes back from the page containing "..." is a masked key and
// must never be stored.
bool is_masked_key(std::string_view key);

}  // namespace core
