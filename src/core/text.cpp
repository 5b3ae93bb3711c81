/*
 * Works on UTF-8 text one character at a time, and adds small formatters and the masking of secret
 * keys. Counting, cutting, decoding and case mapping share one validity check, sequence_length, so
 * they agree on where a character ends; a byte that starts no valid sequence is a step of one.
 * Sanitizing uses the same check but may replace several bytes of a broken character at once. The
 * cutting and trimming functions return views into the caller's text, which must outlive them.
 * Masking and recognizing a masked key depend on the same "..." marker.
 */
#include "core/text.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace core {

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid.
std::size_t sequence_length(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n;
  uint32_t cp;
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) {
    n = 2;
    cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3;
    cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  // Must come before the loop, which reads up to s[i + n - 1] without further checks.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (c & 0x3F);
  }
  // Rejects a value written longer than needed, surrogates and anything above U+10FFFF. C1 81, for
  // example, yields 0x41, which fits in one byte, so it is invalid.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

// Bytes at s[i] that one U+FFFD replaces when no valid sequence starts
// there: the longest start of a well-formed sequence, else the one byte.
// A character cut short thus becomes one replacement, not one per byte.
std::size_t invalid_run(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  // C0, C1 and F5 to FF begin no well-formed sequence, so they fall through to the single-byte
  // case.
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) low = 0xA0;   // no overlong forms
    if (b == 0xED) high = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 1;
  }
  std::size_t k = 1;
  if (i + k < s.size()) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if (c >= low && c <= high) ++k;
  }
  // The loop below stops at n - 1 because a run of all n bytes would have been valid and never
  // come here. For F0 9F 98 followed by "A", k goes from 2 to 3, and the three bytes become one
  // replacement.
  if (k == 1) return 1;
  while (k < n - 1 && i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80) ++k;
  return k;
}

// Never 0, so that loops advancing by it also get past invalid bytes and end.
std::size_t step(std::string_view s, std::size_t i) {
  std::size_t n = sequence_length(s, i);
  return n == 0 ? 1 : n;
}

}  // namespace

std::size_t utf8_length(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); i += step(s, i)) ++count;
  return count;
}

// Keeps the last boundary that still fits: "a€b" with max_bytes 3 gives "a", since the euro sign
// would end at byte 4.
std::string_view utf8_truncate_bytes(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = step(s, i);
    if (i + n > max_bytes) break;
    i += n;
    end = i;
  }
  return s.substr(0, end);
}

std::string_view utf8_prefix(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) i += step(s, i);
  return s.substr(0, i);
}

// Counts from the front, because the step over invalid bytes is defined only in that direction.
// The early return also keeps total - n from wrapping below zero.
std::string_view utf8_suffix(std::string_view s, std::size_t n) {
  std::size_t total = utf8_length(s);
  if (n >= total) return s;
  return s.substr(utf8_prefix(s, total - n).size());
}

std::string utf8_sanitize(std::string_view s) {
  std::string out;
  // Only a first guess: an invalid byte grows to the three bytes of U+FFFD.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = sequence_length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += invalid_run(s, i);
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Strips the six ASCII blanks only; trim_white_space handles the Unicode ones.
std::string_view trim(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: std::tolower is undefined for negative values other than
  // EOF, and bytes from 0x80 up may be negative as char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_white_space(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Reads s[i] unchecked, so i must be below s.size(). A caller can tell an invalid byte by a code
// point of 0x80 or more with length 1, which no valid sequence gives.
std::pair<char32_t, std::size_t> utf8_decode(std::string_view s, std::size_t i) {
  std::size_t n = sequence_length(s, i);
  auto b = static_cast<unsigned char>(s[i]);
  if (n == 0) return {b, 1};
  if (n == 1) return {b, 1};
  char32_t cp = n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, n};
}

// Picks the shortest form by range; U+20AC becomes E2 82 AC. The value is not checked, so callers
// pass a real code point.
void utf8_append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

namespace {
// A lone invalid byte such as 0x85 or 0xA0 decodes as itself, but it is no
// white space: U+0085 and U+00A0 take two bytes in UTF-8.
bool white_at(std::string_view s, std::size_t i, std::size_t& n) {
  auto [c, len] = utf8_decode(s, i);
  n = len;
  return !(c >= 0x80 && len == 1) && is_white_space(c);
}
}  // namespace

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0, n = 0;
  while (begin < s.size() && white_at(s, begin, n)) begin += n;
  // Scans forward to the end of the text and remembers where the last non-white character ended,
  // which avoids looking backwards for character starts. Text that is all white leaves end at
  // begin and gives an empty view.
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size(); i += n) {
    // white_at sets n even when it answers false; both this line and the loop's step rely on that.
    if (!white_at(s, i, n)) end = i + n;
  }
  return s.substr(begin, end - begin);
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Empty parts keep their separators: "a", "" and "b" joined with "," give "a,,b".
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::optional<int64_t> parse_strict_int64(std::string_view s) {
  std::size_t digits = (!s.empty() && (s.front() == '+' || s.front() == '-')) ? 1 : 0;
  // Catches both the empty text and a lone sign.
  if (digits == s.size()) return std::nullopt;
  // Runs before the "+" is removed, so "+-5" is refused here instead of being read as -5.
  for (std::size_t i = digits; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  // from_chars takes "-" but not "+".
  if (s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // With the digits already checked, what can still fail is the range: 9223372036854775808 gives
  // none.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string to_lower_unicode(std::string_view s) {
  // The case tables of the C.UTF-8 locale, without touching the process
  // locale; ASCII alone when that locale is missing.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = sequence_length(s, i);
    // ASCII is lowered directly, and an invalid byte (n is 0) is copied untouched.
    if (n <= 1) {
      char c = s[i];
      out += n == 1 ? static_cast<char>(std::tolower(static_cast<unsigned char>(c))) : c;
      ++i;
      continue;
    }
    auto [cp, len] = utf8_decode(s, i);
    char32_t lower = utf8 ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8)) : cp;
    // Encoded afresh because the lower-case form may take fewer or more bytes: the Kelvin sign
    // U+212A takes three, its lower case "k" one.
    utf8_append(out, lower);
    i += len;
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::string mask_key(std::string_view key) {
  if (key.empty()) return "";
  constexpr std::size_t kShownHead = 7, kShownTail = 4, kMinHidden = 8;
  // Counts characters, not bytes. At 19 characters 11 are shown and 8 hidden; at 18 only 7 would
  // stay hidden, so nothing is shown.
  if (utf8_length(key) < kShownHead + kShownTail + kMinHidden) return "...";
  return std::string(utf8_prefix(key, kShownHead)) + "..." + std::string(utf8_suffix(key, kShownTail));
}

// Takes the largest unit that divides the size exactly: 1572864 is no whole number of MiB and
// gives "1536 KiB", while 1500 gives "1500 bytes". The lower bounds keep 0 from matching GiB, as 0
// divides evenly by everything.
std::string byte_size_text(uint64_t bytes) {
  if (bytes >= (uint64_t{1} << 30) && bytes % (uint64_t{1} << 30) == 0) return std::to_string(bytes >> 30) + " GiB";
  if (bytes >= (uint64_t{1} << 20) && bytes % (uint64_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

std::string quote_outside(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // The note comes on top of max_bytes, so the result can be longer than that limit.
  return std::string(utf8_truncate_bytes(text, max_bytes)) + "…(" + std::to_string(text.size()) + " bytes)";
}

// Must match the marker mask_key writes; if one changes without the other, a masked key would be
// stored as the real one.
bool is_masked_key(std::string_view key) { return key.find("...") != std::string_view::npos; }

// An empty `sent` is not masked, so it comes back empty and does not bring back the stored value.
std::string keep_stored_secret(std::string_view sent, const std::optional<std::string>& stored) {
  if (is_masked_key(sent)) return stored.value_or(std::string());
  return std::string(sent);
}

std::string fixed_decimals(double value, int decimals) {
  // Room for the widest double written out in full, its sign and point.
  std::string out(312 + static_cast<std::size_t>(std::max(decimals, 0)), '\0');
  auto [end, ec] = std::to_chars(out.data(), out.data() + out.size(), value, std::chars_format::fixed, decimals);
  // to_chars writes no terminator, so the unused rest of the buffer is cut off here. A failed
  // conversion gives an empty string.
  out.resize(ec == std::errc() ? static_cast<std::size_t>(end - out.data()) : 0);
  return out;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Taken as unsigned char so that c >> 4 stays within 0 to 15 as an index into kHex; "é" (C3 A9)
  // becomes "%C3%A9".
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || c == '.' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace core
