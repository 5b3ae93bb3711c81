/*
 * Turns Markdown into plain text by running regular-expression passes over one string, each pass
 * working on what the one before left. strip_markdown_for_chat sets the order of the passes.
 * Tables need more than a pattern: replace_each finds runs of pipe lines and gives them to
 * convert_table, which splits them into cells, measures these and writes padded rows. The views
 * handed between these helpers point into the text being converted, so that text must stay
 * unchanged until the table pass is done.
 */
#include "ai/markdown.h"

#include <re2/re2.h>

#include <algorithm>
#include <vector>

#include "core/text.h"

namespace ai {

namespace {

// RE2's \s and \w know ASCII only; replies are often Chinese, so the classes
// are spelt out. White space is the Unicode White_Space set (line feed
// included); a word character is a letter, mark, decimal or letter number,
// connector punctuation, a joiner, or one of the enclosed letters that
// count as alphabetic.
#define WS_CHARS "\\x{9}-\\x{D}\\x{85}\\p{Z}"
#define WORD_CLASS \
  "[\\p{L}\\p{M}\\p{Nd}\\p{Nl}\\p{Pc}\\x{200C}\\x{200D}\\x{24B6}-\\x{24E9}\\x{1F130}-\\x{1F149}" \
  "\\x{1F150}-\\x{1F169}\\x{1F170}-\\x{1F189}]"

struct Patterns {
  RE2 fence{"```" WORD_CLASS "*\\n((?s:.)*?)```"};
  RE2 table{"(?m)((?:^\\|.+\\|$\\n?)+)"};
  RE2 heading{"(?m)^#{1,4}[" WS_CHARS "]+(.+)$"};
  RE2 bold{"\\*\\*([^*]+)\\*\\*"};
  RE2 emphasis{"\\*([^*]+)\\*"};
  RE2 inline_code{"`([^`]+)`"};
  RE2 bullet{"(?m)^- (.+)$"};
  RE2 blank_lines{"\\n{3,}"};
  RE2 separator_row{"\\|[" WS_CHARS "\\-:|]+\\|"};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto [c, n] = core::utf8_decode(text, i);
    // A code point above 255 counts as two columns, so "价格a" is 2 + 2 + 1 = 5 wide.
    width += c > 255 ? 2 : 1;
    i += n;
  }
  return width;
}

std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    std::size_t end = text.find(at, start);
    if (end == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::vector<std::string_view> cells(std::string_view line) {
  auto pieces = split(line, '|');
  std::vector<std::string_view> out;
  // The outer pipes leave an empty piece at each end, which the loop bounds skip: "|a|b|" splits
  // into "", "a", "b", "" and gives a and b.
  for (std::size_t k = 1; k + 1 < pieces.size(); ++k) out.push_back(core::trim_white_space(pieces[k]));
  return out;
}

std::string convert_table(std::string_view run) {
  std::string_view body = run;
  while (!body.empty()) {
    // Only the line feed of the last line can trail: every line ends in "|".
    char last = body.back();
    if (last != '\n' && last != '\r' && last != ' ' && last != '\t') break;
    body.remove_suffix(1);
  }
  std::string out;
  auto lines = split(body, '\n');
  // Without a separator such as "|---|:-:|" as its second line the run is no table and stays as
  // written.
  if (lines.size() < 2 || !RE2::FullMatch(lines[1], patterns().separator_row)) {
    out.assign(body);
  } else {
    std::vector<std::vector<std::string_view>> rows;
    rows.push_back(cells(lines[0]));
    for (std::size_t k = 2; k < lines.size(); ++k) rows.push_back(cells(lines[k]));
    const std::size_t columns = rows[0].size();
    std::vector<std::size_t> widths(columns, 0);
    for (const auto& row : rows) {
      for (std::size_t c = 0; c < std::min(columns, row.size()); ++c) {
        widths[c] = std::max(widths[c], display_width(row[c]));
      }
    }
    auto write_row = [&](const std::vector<std::string_view>& row) {
      for (std::size_t c = 0; c < row.size(); ++c) {
        if (c > 0) out += "  ";
        out += row[c];
        if (c < columns) out.append(widths[c] - display_width(row[c]), ' ');
      }
    };
    write_row(rows[0]);
    out += '\n';
    for (std::size_t c = 0; c < columns; ++c) {
      // Two strokes stand under the two-space gap, so widths 4 and 3 give a rule of 4 + 2 + 3 = 9
      // strokes.
      if (c > 0) out += "──";
      for (std::size_t k = 0; k < widths[c]; ++k) out += "─";
    }
    for (std::size_t r = 1; r < rows.size(); ++r) {
      out += '\n';
      write_row(rows[r]);
    }
  }
  // The trimming above took the run's last line feed; without it the next line of text would join
  // the table.
  if (run.ends_with('\n')) out += '\n';
  return out;
}

// Every match of group 1 of re replaced by convert(group 1).
template <class F>
std::string replace_each(const std::string& text, const RE2& re, F convert) {
  std::string out;
  re2::StringPiece input(text);
  re2::StringPiece group[2];
  std::size_t pos = 0;
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, group, 2)) {
    std::size_t begin = static_cast<std::size_t>(group[0].data() - text.data());
    std::size_t end = begin + group[0].size();
    out.append(text, pos, begin - pos);
    out += convert(std::string_view(group[1].data(), group[1].size()));
    // An empty match would be found again at the same place, so one byte is copied and stepped
    // over. pos may then end one past the text, which the loop test and the last append allow for.
    if (end == begin) {
      if (end < text.size()) out += text[end];
      ++end;
    }
    pos = end;
  }
  if (pos < text.size()) out.append(text, pos, std::string::npos);
  return out;
}

}  // namespace

std::string strip_markdown_for_chat(std::string_view input) {
  const Patterns& p = patterns();
  std::string text(input);
  RE2::GlobalReplace(&text, p.fence, "\\1");
  text = replace_each(text, p.table, convert_table);
  RE2::GlobalReplace(&text, p.heading, "【\\1】");
  // Bold goes before emphasis: on "**a**" the single-star pattern would take only the inner pair
  // and leave "*a*".
  RE2::GlobalReplace(&text, p.bold, "\\1");
  RE2::GlobalReplace(&text, p.emphasis, "\\1");
  RE2::GlobalReplace(&text, p.inline_code, "\\1");
  RE2::GlobalReplace(&text, p.bullet, "• \\1");
  // Has to follow the fence pass, which can lengthen a run: the line feed before the closing marks
  // stays and joins the two after them, making three.
  RE2::GlobalReplace(&text, p.blank_lines, "\n\n");
  return std::string(core::trim_white_space(text));
}

}  // namespace ai

#undef WS_CHARS
#undef WORD_CLASS
