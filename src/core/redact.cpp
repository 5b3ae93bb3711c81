/*
 * Takes secrets out of text by building a new string. redact_sshpass_password knows no password:
 * it walks the words of a command line and cuts out the one that follows the option. The other two
 * know the values and search for them, mask_values feeding the output of one mask_secret pass into
 * the next.
 */
#include "core/redact.h"

#include <nlohmann/json.hpp>

#include "core/json.h"

namespace core {

namespace {
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the word starting at i: a quoted part runs to its closing quote.
std::size_t word_end(std::string_view s, std::size_t i) {
  // Quotes may sit inside a word: -p'a b'c is one word. A quote left open runs to the end of the
  // line, so too much is hidden rather than too little.
  while (i < s.size() && !is_blank(s[i])) {
    if (s[i] == '\'' || s[i] == '"') {
      std::size_t close = s.find(s[i], i + 1);
      i = close == std::string_view::npos ? s.size() : close + 1;
    } else {
      ++i;
    }
  }
  return i;
}
}  // namespace

std::string redact_sshpass_password(std::string_view line) {
  std::string out;
  std::size_t copied = 0;
  constexpr std::string_view kWord = "sshpass";
  for (std::size_t at = line.find(kWord); at != std::string_view::npos; at = line.find(kWord, at + 1)) {
    std::size_t i = at + kWord.size();
    // A match inside a value already cut out is passed over: its own value would start before
    // copied, and value - copied would wrap around.
    if (at < copied || i >= line.size() || !is_blank(line[i])) continue;
    // Options up to the first word that is not one.
    while (true) {
      while (i < line.size() && is_blank(line[i])) ++i;
      if (i >= line.size() || line[i] != '-') break;
      std::size_t end = word_end(line, i);
      std::string_view option = line.substr(i, end - i);
      if (option.starts_with("-p")) {
        // For "sshpass -p abc ssh h" the option spans 8 to 10 and the value 11 to 14, giving
        // "sshpass -p ... ssh h". For "-pabc" the value starts right after the two option
        // characters.
        std::size_t value = i + 2, value_end = end;
        if (option == "-p") {
          value = end;
          while (value < line.size() && is_blank(line[value])) ++value;
          value_end = word_end(line, value);
        }
        if (value_end > value) {
          out.append(line.substr(copied, value - copied));
          out += "...";
          copied = value_end;
        }
        break;
      }
      // Options that take a value of their own.
      if (option == "-f" || option == "-d" || option == "-P") {
        while (end < line.size() && is_blank(line[end])) ++end;
        // Without this step the option's value would look like the first plain word and end the
        // scan before a later -p.
        end = word_end(line, end);
      }
      i = end;
    }
  }
  out.append(line.substr(copied));
  return out;
}

std::string mask_secret(std::string_view text, std::string_view secret) {
  // An empty secret is found at every position without moving from, so the loop below would not
  // end.
  if (secret.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(secret, from)) != std::string_view::npos; from = at + secret.size()) {
    out.append(text.substr(from, at - from));
    out.append("******");
  }
  out.append(text.substr(from));
  return out;
}

std::string mask_values(std::string_view text, std::span<const std::string> values) {
  std::string out(text);
  for (const std::string& value : values) {
    if (value.empty()) continue;
    out = mask_secret(out, value);
    const std::string quoted = dump_compact(Json(value));
    // The surrounding quotes are dropped, leaving the escaped form: a"b is also searched as a\"b.
    out = mask_secret(out, std::string_view(quoted).substr(1, quoted.size() - 2));
  }
  return out;
}

}  // namespace core
