#pragma once
// Text helpers shared by every module: UTF-8 counting and cutting, trimming,
// the one masking rule for secret keys shown to the page, and the one cut
// for outside text quoted in an error.
// All functions are pure and thread-safe.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Replaces each invalid UTF-8 sequence with U+FFFD: a character cut short
// is one replacement, any other bad byte one each.
std::string utf8_sanitize(std::string_view s);

// How much of what a peer sent an error text quotes.
inline constexpr std::size_t kQuotedBytes = 2000;
// Outside text (a server's line, an error body, a parser's message) as an
// error quotes it: unchanged up to max_bytes, else its first max_bytes cut
// back to a whole character and "…(N bytes)" with the full size, so that one
// large answer cannot grow logs, pages or the next model request.
std::string quote_outside(std::string_view text, std::size_t max_bytes = kQuotedBytes);

std::string_view trim(std::string_view s);
std::string to_lower_ascii(std::string_view s);

// True for the Unicode White_Space characters (tab to carriage return,
// blank, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000).
bool is_white_space(char32_t c);
// s without Unicode white space at either end.
std::string_view trim_white_space(std::string_view s);
// An optional "+" or "-", then decimal digits only (no blanks), within the
// range of int64_t; none otherwise.
std::optional<int64_t> parse_strict_int64(std::string_view s);
// Unicode lower case, character by character (simple case mapping); invalid
// bytes are kept as they are.
std::string to_lower_unicode(std::string_view s);

// Decodes the character starting at s[i]: its code point and its length in
// bytes. An invalid byte decodes as itself (U+0080..U+00FF) with length 1.
std::pair<char32_t, std::size_t> utf8_decode(std::string_view s, std::size_t i);
void utf8_append(std::string& out, char32_t c);
bool starts_with(std::string_view s, std::string_view prefix);
// The parts with the separator between each two.
std::string join(const std::vector<std::string>& parts, std::string_view separator);
bool ends_with(std::string_view s, std::string_view suffix);

// The value with exactly `decimals` digits after a point, as "%.*f" writes
// it in the C locale: the desktop's locale (a comma in German) never applies.
std::string fixed_decimals(double value, int decimals);

// A size as limits name it: "2 MiB", "64 KiB", or "1000 bytes" when it is
// no whole number of either.
std::string byte_size_text(uint64_t bytes);

// Every UTF-8 byte but A-Z a-z 0-9 - _ . ~ as %XX (upper-case hex).
std::string percent_encode(std::string_view text);

// The masked form of a secret key for the page: first 7 characters, "..."
// and last 4 when at least 8 characters stay hidden (19 or more characters),
// "..." alone for a shorter non-empty key, empty for an empty key.
std::string mask_key(std::string_view key);

// A key that comes back from the page containing "..." is a masked key and
// must never be stored.
bool is_masked_key(std::string_view key);

// The secret a settings form means by `sent`: the stored value ("" when
// nothing is stored) when the page sent back the masked form, else `sent`.
std::string keep_stored_secret(std::string_view sent, const std::optional<std::string>& stored);

}  // namespace core
