/*
 * Pins down text helpers with inputs and expected outputs: number formatting, secret masking,
 * UTF-8 cutting and repair, bounded quoting, trimming, lower case and strict integer parsing. Some
 * helpers count bytes and others characters, and the cases tell them apart. The locale test alone
 * changes process-wide state, and resets it before its last check.
 */
#include "core/text.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>

#include "core/process.h"
#include "support/temp_home.h"

namespace {

// Numbers in prompts and diagnostics keep a point under a desktop locale
// that writes a comma: the locale is made for the test, as a user's would be.
TEST(FixedDecimals, APointWhateverTheLocale) {
  const auto dir = testing_support::make_temp_dir("sorvane-locale");
  // localedef compiles the locale into the temporary directory, so the test does not depend on
  // which locales the machine has installed; LOCPATH then points setlocale there.
  auto made = core::process::run({{"localedef", "-i", "de_DE", "-f", "UTF-8", (dir / "de_DE.utf8").string()},
                                  core::process::current_environment(), std::nullopt},
                                 {.deadline = std::chrono::seconds(60), .stderr_cap = 4096});
  ASSERT_TRUE(made) << made.error();
  ASSERT_TRUE(made->status.success()) << made->status.text() << made->err.bytes;
  ::setenv("LOCPATH", dir.c_str(), 1);
  ASSERT_NE(::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr);
  char comma[16];
  // Plain snprintf follows the locale, so this records proof that the comma was in force; it is
  // compared only after the locale has been reset.
  std::snprintf(comma, sizeof comma, "%.1f", 5.0);
  const struct {
    double value;
    int decimals;
    const char* text;
  } cases[] = {
      {5.0, 1, "5.0"},    {7.25, 1, "7.2"},     {0.123456, 4, "0.1235"}, {-2.5, 2, "-2.50"},
      {99.6, 0, "100"},   {1e20, 1, "100000000000000000000.0"},         {0.0, 3, "0.000"},
  };
  // 7.25 is exact in binary, so the tie goes to the even digit and gives 7.2. 1e20 with one
  // decimal takes 23 characters, more than a buffer the size of comma would hold.
  for (const auto& c : cases) EXPECT_EQ(core::fixed_decimals(c.value, c.decimals), c.text) << c.value;
  ::setlocale(LC_NUMERIC, "C");
  ::unsetenv("LOCPATH");
  std::filesystem::remove_all(dir);
  EXPECT_STREQ(comma, "5,0") << "the locale was in force";
}

TEST(MaskKey, HidesAtLeastEightCharacters) {
  struct Case {
    std::string key, masked;
  };
  // The long form shows 7 + 4 = 11 characters and needs at least 8 hidden, so it starts at 19
  // characters; the Chinese key has 20 and hides 9.
  const Case cases[] = {
      {"", ""},
      {"a", "..."},
      {"sk-12345678", "..."},          // 11 characters: the 7 + 4 form would show it whole
      {"sk-123456789012345", "..."},   // 18: only 7 hidden
      {"sk-1234567890123456", "sk-1234...3456"},  // 19: exactly 8 hidden
      {"sk-abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLM", "sk-abcd...JKLM"},
      {"密钥一二三四五六七八九十甲乙丙丁戊己庚辛", "密钥一二三四五...戊己庚辛"},  // counted in characters
  };
  for (const auto& c : cases) EXPECT_EQ(core::mask_key(c.key), c.masked) << c.key;
}

TEST(MaskKey, MaskedFormIsRecognised) {
  EXPECT_TRUE(core::is_masked_key(core::mask_key("sk-1234567890123456789")));
  EXPECT_TRUE(core::is_masked_key("..."));
  EXPECT_FALSE(core::is_masked_key("sk-plain-key"));
}

TEST(MaskKey, AMaskedValueFromThePageMeansTheStoredOne) {
  const std::string stored = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string sent;
    std::optional<std::string> stored;
    std::string kept;
  };
  // A value in masked form stands for the stored secret, or for an empty one if none is stored;
  // other text replaces it as sent. So saving a page unchanged does not overwrite the key with its
  // mask.
  const Case cases[] = {
      {core::mask_key(stored), stored, stored},
      {core::mask_key(stored), std::nullopt, ""},
      {"...", std::string(), ""},
      {"new-secret", stored, "new-secret"},
      {"", stored, ""},  // an emptied field clears the secret
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(core::keep_stored_secret(c.sent, c.stored), c.kept) << c.sent;
}

TEST(Utf8, CutsOnCharacterBoundaries) {
  const std::string s = "ab中文";  // 2 + 3 + 3 bytes
  // 中 fills bytes 2 to 4, so a limit of 4 would split it and the cut falls back to 2; a limit of 5
  // takes it whole.
  EXPECT_EQ(core::utf8_truncate_bytes(s, 4), "ab");
  EXPECT_EQ(core::utf8_truncate_bytes(s, 5), "ab中");
  EXPECT_EQ(core::utf8_truncate_bytes(s, 100), s);
  EXPECT_EQ(core::utf8_length(s), 4u);
  EXPECT_EQ(core::utf8_prefix(s, 3), "ab中");
  EXPECT_EQ(core::utf8_suffix(s, 1), "文");
  // The literal is split because a hex escape would otherwise take the b as one more digit.
  EXPECT_EQ(core::utf8_sanitize("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(Utf8, OneReplacementPerBadSequence) {
  // Bytes that begin a valid character share one replacement, as E4 BD does. When the second byte
  // can never follow the first, as 80 after E0, each byte gets its own, hence three marks for
  // three bytes.
  const struct {
    std::string in, out;
  } cases[] = {
      {"\xE4\xBD" "a", "\uFFFDa"},                 // a character cut short
      {"\xF0\x9F\x98", "\uFFFD"},                  // cut short at the end
      {"\xE4\xBD\xE4\xBD\xA0", "\uFFFD你"},       // a new start ends the bad one
      {"\xC0\xAF", "\uFFFD\uFFFD"},                // overlong: no valid start
      {"\xE0\x80\x80", "\uFFFD\uFFFD\uFFFD"},
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},    // a surrogate
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xF5\x80", "\uFFFD\uFFFD"},
      {"\x80\xBF", "\uFFFD\uFFFD"},                // lone continuation bytes
      {"\xF4\x8F\xBF\xBF", "\U0010FFFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::utf8_sanitize(c.in), c.out) << c.in.size();
}

TEST(QuoteOutside, KeepsTwoThousandBytesOfWholeCharacters) {
  const std::string ascii(2000, 'a');
  const std::string han = std::string(1999, 'a') + "中";  // the character starts at byte 1999
  struct Case {
    std::string what, text, quoted;
  };
  // The size in brackets is that of the whole text: 1999 + 3 = 2002 bytes for the split character,
  // which is dropped entirely, leaving 1999 bytes before the mark.
  const Case cases[] = {
      {"short", "a \"line\"", "a \"line\""},
      {"empty", "", ""},
      {"exactly 2000 bytes", ascii, ascii},
      {"2001 ASCII bytes", ascii + "b", ascii + "…(2001 bytes)"},
      {"a character across byte 2000", han, std::string(1999, 'a') + "…(2002 bytes)"},
      {"ten megabytes", std::string(10 << 20, 'x'), std::string(2000, 'x') + "…(10485760 bytes)"},
      // Bytes that are no UTF-8 are counted one each and left to the writer.
      {"bytes that are no text", std::string(1999, 'a') + "\xFF\xFE", std::string(1999, 'a') + "\xFF…(2001 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::quote_outside(c.text), c.quoted) << c.what;
  EXPECT_EQ(core::quote_outside("abcdef", 4), "abcd…(6 bytes)") << "the size is a parameter";
}

TEST(ByteSizeText, LimitsReadAsTheirUnit) {
  EXPECT_EQ(core::byte_size_text(2u << 20), "2 MiB");
  EXPECT_EQ(core::byte_size_text(uint64_t{1} << 30), "1 GiB");
  EXPECT_EQ(core::byte_size_text(64u << 10), "64 KiB");
  EXPECT_EQ(core::byte_size_text(1000), "1000 bytes");
  // The unit is the largest that divides the size evenly: 1,049,600 bytes is no whole number of
  // MiB but is 1025 KiB.
  EXPECT_EQ(core::byte_size_text((1u << 20) + 1024), "1025 KiB");
}

}  // namespace

namespace {

TEST(UnicodeText, WhiteSpaceLowerCaseAndDecoding) {
  EXPECT_EQ(core::trim_white_space("\u3000\u00A0 a b\t\u2028\n"), "a b");
  EXPECT_EQ(core::trim_white_space("\u200Bx\u200B"), "\u200Bx\u200B");  // zero width space is no white space
  EXPECT_EQ(core::trim_white_space("\u3000"), "");
  // Lone bytes 0x85 and 0xA0 are broken text, not U+0085 and U+00A0.
  EXPECT_EQ(core::trim_white_space("\xA0x\x85"), "\xA0x\x85");
  EXPECT_EQ(core::trim_white_space(" \xE4\xB8 "), "\xE4\xB8");
  for (char32_t c : {U'\t', U'\r', U' ', U'\u0085', U'\u1680', U'\u200A', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(core::is_white_space(c)) << static_cast<uint32_t>(c);
  }
  for (char32_t c : {U'a', U'\u200B', U'\u180E', U'\uFEFF'}) EXPECT_FALSE(core::is_white_space(c));

  EXPECT_EQ(core::to_lower_unicode("Open the BROWSER"), "open the browser");
  // Each character is mapped without regard to its neighbours: the last sigma becomes σ, not the
  // word-final ς.
  EXPECT_EQ(core::to_lower_unicode("ÄÖÜ ΣΑΣ Жж ＡＢ 中文"), "äöü σασ жж ａｂ 中文");
  EXPECT_EQ(core::to_lower_unicode("A\xFF" "B"), "a\xFF" "b");  // invalid byte kept

  auto [cp, n] = core::utf8_decode("中", 0);
  EXPECT_EQ(cp, U'中');
  EXPECT_EQ(n, 3u);
  std::string out;
  for (char32_t c : {U'a', U'é', U'中', U'😀'}) core::utf8_append(out, c);
  EXPECT_EQ(out, "aé中😀");
}

}  // namespace

namespace {

TEST(StrictInteger, SignAndDigitsOnlyWithinSixtyFourBits) {
  // INT64_MIN has no positive counterpart, so a parser that reads the digits first and negates
  // afterwards would fail on it; the same digits without the sign are one above INT64_MAX and give
  // none.
  const struct {
    const char* text;
    std::optional<int64_t> value;
  } cases[] = {
      {"7", 7},
      {"+7", 7},
      {"-7", -7},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {" 7", std::nullopt},
      {"7 ", std::nullopt},
      {"+-7", std::nullopt},
      {"--7", std::nullopt},
      {"7a", std::nullopt},
      {"0x7", std::nullopt},
      {"\xEF\xBC\x97", std::nullopt},  // a full-width digit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::parse_strict_int64(c.text), c.value) << '"' << c.text << '"';
  }
}

}  // namespace
