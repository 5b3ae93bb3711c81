/*
 * Finds the charset label in a Content-Type value and converts bytes from that encoding to UTF-8.
 * A label is trimmed, lowered and looked up in a table that gives the name to open iconv with.
 * Without a usable encoding the bytes go through utf8_sanitize instead. Nothing is shared between
 * calls: each opens and closes its own iconv descriptor.
 */
#include "core/charset.h"

#include <iconv.h>

#include <cerrno>
#include <utility>

#include "core/text.h"

namespace core {

namespace {

// Label (lower case) to the iconv name of its encoding. Labels follow the
// web's encoding names, where latin1 and ascii mean windows-1252 and the
// GB2312 family means GBK.
const char* iconv_name(std::string_view label) {
  // Compared exactly and in order, so the label must arrive in lower case and without surrounding
  // spaces.
  static const std::pair<std::string_view, const char*> kLabels[] = {
      {"utf-8", "UTF-8"}, {"utf8", "UTF-8"}, {"unicode-1-1-utf-8", "UTF-8"},
      {"gbk", "GBK"}, {"gb2312", "GBK"}, {"chinese", "GBK"}, {"csgb2312", "GBK"}, {"x-gbk", "GBK"},
      {"gb_2312", "GBK"}, {"gb_2312-80", "GBK"}, {"iso-ir-58", "GBK"}, {"csiso58gb231280", "GBK"},
      {"gb18030", "GB18030"},
      {"big5", "BIG5-HKSCS"}, {"big5-hkscs", "BIG5-HKSCS"}, {"cn-big5", "BIG5-HKSCS"}, {"csbig5", "BIG5-HKSCS"},
      {"x-x-big5", "BIG5-HKSCS"},
      {"shift_jis", "CP932"}, {"shift-jis", "CP932"}, {"sjis", "CP932"}, {"ms_kanji", "CP932"},
      {"x-sjis", "CP932"}, {"windows-31j", "CP932"}, {"csshiftjis", "CP932"}, {"ms932", "CP932"},
      {"euc-jp", "EUC-JP"}, {"x-euc-jp", "EUC-JP"}, {"cseucpkdfmtjapanese", "EUC-JP"},
      {"iso-2022-jp", "ISO-2022-JP"}, {"csiso2022jp", "ISO-2022-JP"},
      {"euc-kr", "CP949"}, {"ks_c_5601-1987", "CP949"}, {"korean", "CP949"}, {"windows-949", "CP949"},
      {"cseuckr", "CP949"}, {"ks_c_5601-1989", "CP949"}, {"ksc5601", "CP949"}, {"ksc_5601", "CP949"},
      {"iso-8859-1", "CP1252"}, {"latin1", "CP1252"}, {"l1", "CP1252"}, {"ascii", "CP1252"},
      {"us-ascii", "CP1252"}, {"windows-1252", "CP1252"}, {"cp1252", "CP1252"}, {"iso8859-1", "CP1252"},
      {"cp819", "CP1252"}, {"ibm819", "CP1252"}, {"x-cp1252", "CP1252"}, {"iso_8859-1", "CP1252"},
      {"windows-1250", "CP1250"}, {"windows-1251", "CP1251"}, {"windows-1253", "CP1253"},
      {"windows-1254", "CP1254"}, {"windows-1255", "CP1255"}, {"windows-1256", "CP1256"},
      {"windows-1257", "CP1257"}, {"windows-1258", "CP1258"},
      {"iso-8859-2", "ISO-8859-2"}, {"iso-8859-3", "ISO-8859-3"}, {"iso-8859-4", "ISO-8859-4"},
      {"iso-8859-5", "ISO-8859-5"}, {"iso-8859-6", "ISO-8859-6"}, {"iso-8859-7", "ISO-8859-7"},
      {"iso-8859-8", "ISO-8859-8"}, {"iso-8859-10", "ISO-8859-10"}, {"iso-8859-13", "ISO-8859-13"},
      {"iso-8859-14", "ISO-8859-14"}, {"iso-8859-15", "ISO-8859-15"}, {"iso-8859-16", "ISO-8859-16"},
      {"koi8-r", "KOI8-R"}, {"koi8", "KOI8-R"}, {"koi8-u", "KOI8-U"},
      {"utf-16le", "UTF-16LE"}, {"utf-16", "UTF-16LE"}, {"utf-16be", "UTF-16BE"},
  };
  for (const auto& [name, encoding] : kLabels) {
    if (name == label) return encoding;
  }
  return nullptr;
}

}  // namespace

// Searches a lowered copy but cuts the value from the original, which keeps its case. For
// "text/plain; charset=GBK" the name is found at 12, the equals sign at 19, and the value spans 20
// to 23.
std::optional<std::string> charset_of_content_type(std::string_view content_type) {
  std::string lower = to_lower_ascii(content_type);
  std::size_t at = 0;
  while ((at = lower.find("charset", at)) != std::string::npos) {
    std::size_t i = at + 7;
    // A separator must stand before the name, so "xcharset=" does not count, nor does a value that
    // begins with "charset".
    bool parameter = at > 0 && (lower[at - 1] == ';' || lower[at - 1] == ' ' || lower[at - 1] == '\t');
    while (i < lower.size() && lower[i] == ' ') ++i;
    if (!parameter || i >= lower.size() || lower[i] != '=') {
      // i is at least 7 past the match, so the search moves forward and ends.
      at = i;
      continue;
    }
    ++i;
    while (i < lower.size() && lower[i] == ' ') ++i;
    std::size_t start = i;
    if (i < lower.size() && (lower[i] == '"' || lower[i] == '\'')) {
      char quote = lower[i];
      // A quoted value may hold spaces and semicolons; without a closing quote it runs to the end
      // of the text.
      start = ++i;
      while (i < lower.size() && lower[i] != quote) ++i;
    } else {
      while (i < lower.size() && lower[i] != ';' && lower[i] != ' ' && lower[i] != '\t') ++i;
    }
    std::string value(content_type.substr(start, i - start));
    // An empty value ends the search, even if another charset parameter follows.
    if (value.empty()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::string decode_charset(std::string_view bytes, const std::optional<std::string>& label) {
  const char* encoding = label ? iconv_name(to_lower_ascii(trim(*label))) : nullptr;
  // UTF-8 input needs no conversion, only repair, and an unknown label is treated the same way.
  if (!encoding || std::string_view(encoding) == "UTF-8") return utf8_sanitize(bytes);
  iconv_t cd = iconv_open("UTF-8", encoding);
  // The table may name an encoding that the system's iconv does not offer.
  if (cd == reinterpret_cast<iconv_t>(-1)) return utf8_sanitize(bytes);
  std::string out;
  out.reserve(bytes.size() * 2);
  char buffer[4096];
  // iconv's signature wants a non-const pointer; it advances the pointer and does not write to the
  // input.
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* dst = buffer;
    std::size_t dst_left = sizeof buffer;
    std::size_t r = iconv(cd, &in, &in_left, &dst, &dst_left);
    // Appended before the result is checked, because iconv may have converted part of the input
    // before it stopped with an error.
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    // Any result but -1 means that the whole input was converted.
    if (r != static_cast<std::size_t>(-1)) break;
    // Only the buffer was full; in and in_left already point past what was converted, so the next
    // pass carries on from there.
    if (errno == E2BIG) continue;
    // An invalid or cut-off sequence: one replacement character, then on.
    out += "\xEF\xBF\xBD";
    // Skipping one byte guarantees progress and lets decoding pick up at the next one. A lone lead
    // byte 0x81 at the end of GBK text gives one U+FFFD and leaves in_left at 0.
    ++in;
    --in_left;
    // Returns the descriptor to its initial shift state, so the bytes after the bad one are read
    // as at the start of a text.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  // Flush the shift state of stateful encodings.
  char* dst = buffer;
  std::size_t dst_left = sizeof buffer;
  iconv(cd, nullptr, nullptr, &dst, &dst_left);
  out.append(buffer, static_cast<std::size_t>(dst - buffer));
  iconv_close(cd);
  return out;
}

}  // namespace core
