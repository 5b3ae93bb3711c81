#include "search/html.h"

#include <re2/re2.h>

#include <array>
#include <utility>

#include "core/text.h"
#include "search/patterns.h"

namespace search {

namespace {

// Every literal in these patterns is ASCII, so reading the text as bytes
// finds the same spans as reading it as UTF-8, and invalid bytes cannot
// stop a match.
RE2::Options byte_options() {
  RE2::Options o = pattern_options();
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

// An element to drop: its opening pattern, then the shortest span up to
// its closing pattern. Searched in two steps because one pattern with ".*?"
// in the middle makes every match look back over the text before it.
struct Element {
  RE2 open;
  RE2 close;
};

struct Patterns {
  Element script{{"(?i)<script[^>]*>", byte_options()}, {"(?i)</script>", byte_options()}};
  Element style{{"(?i)<style[^>]*>", byte_options()}, {"(?i)</style>", byte_options()}};
  Element comment{{"<!--", byte_options()}, {"-->", byte_options()}};
  RE2 block{"(?i)<(?:br|p|div|li|h[1-6]|tr|section|article)[^>]*>", byte_options()};
  RE2 tag{"<[^>]+>", byte_options()};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Every non-overlapping opening...closing span removed, leftmost first.
// An opening without a closing after it stays, and so does every later one.
void remove_elements(std::string& text, const Element& element) {
  std::string out;
  bool changed = false;
  std::size_t last = 0;
  re2::StringPiece whole(text);
  while (last < text.size()) {
    re2::StringPiece open, close;
    if (!element.open.Match(whole, last, text.size(), RE2::UNANCHORED, &open, 1)) break;
    std::size_t body = static_cast<std::size_t>(open.data() - text.data()) + open.size();
    if (!element.close.Match(whole, body, text.size(), RE2::UNANCHORED, &close, 1)) break;
    if (!changed) out.reserve(text.size());
    changed = true;
    out.append(text, last, static_cast<std::size_t>(open.data() - text.data()) - last);
    last = static_cast<std::size_t>(close.data() - text.data()) + close.size();
  }
  if (!changed) return;
  out.append(text, last, std::string::npos);
  text = std::move(out);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = text.find(from);
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t last = 0;
  for (; at != std::string::npos; at = text.find(from, last)) {
    out.append(text, last, at - last);
    out.append(to);
    last = at + from.size();
  }
  out.append(text, last, std::string::npos);
  text = std::move(out);
}

template <std::size_t N>
void decode_table(std::string& text, const std::array<std::pair<std::string_view, std::string_view>, N>& table) {
  if (text.find('&') == std::string::npos) return;
  for (const auto& [from, to] : table) replace_all(text, from, to);
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kEntities = {{
    {"&amp;", "&"},
    {"&lt;", "<"},
    {"&gt;", ">"},
    {"&quot;", "\""},
    {"&#39;", "'"},
    {"&apos;", "'"},
    {"&#x27;", "'"},
    {"&#x2F;", "/"},
    {"&nbsp;", " "},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kTextEntities = {{
    {"&amp;", "&"},
    {"&lt;", "<"},
    {"&gt;", ">"},
    {"&quot;", "\""},
    {"&#39;", "'"},
    {"&nbsp;", " "},
}};

}  // namespace

std::string decode_html_entities(std::string_view text) {
  std::string out(text);
  decode_table(out, kEntities);
  return out;
}

std::string strip_html_tags(std::string_view text) {
  std::string out(text);
  RE2::GlobalReplace(&out, patterns().tag, "");
  return out;
}

std::string html_to_text(std::string_view html) {
  const Patterns& p = patterns();
  std::string text(html);
  remove_elements(text, p.script);
  remove_elements(text, p.style);
  remove_elements(text, p.comment);
  RE2::GlobalReplace(&text, p.block, "\n");
  RE2::GlobalReplace(&text, p.tag, "");
  decode_table(text, kTextEntities);

  std::string out;
  out.reserve(text.size());
  std::string_view rest(text);
  while (true) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = core::trim_white_space(line);
    if (!line.empty()) {
      if (!out.empty()) out += '\n';
      out.append(line);
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace search
