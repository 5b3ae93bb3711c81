// The text operations around model calls: skill commands, skill detection,
// the final-reply clean-up and the shell block reader.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "ai/client.h"
#include "core/text.h"

namespace ai {

namespace {

// Comparing sizes first turns away words of different length before either one is lowered.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && core::to_lower_ascii(a) == core::to_lower_ascii(b);
}

// Used to derive the spellings of a skill name: "web-search" without '-' is "websearch".
std::string without(std::string_view text, char removed) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != removed) out += c;
  }
  return out;
}

// `what` must not be empty: find would then match at the same place for ever. The search resumes
// at the cut, so text that joins up into a match starting before the cut stays: removing "ab" from
// "aabb" leaves "ab".
void erase_all(std::string& text, std::string_view what) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
    text.erase(at, what.size());
  }
}

// Pieces of text split at every character for which `is_cut` holds.
template <class Cut>
std::vector<std::string_view> split_at(std::string_view text, Cut is_cut) {
  // The pieces are views into `text`, which must outlive them.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto [c, n] = core::utf8_decode(text, i);
    if (is_cut(c)) {
      pieces.push_back(text.substr(start, i - start));
      start = i + n;
    }
    i += n;
  }
  // The last piece is added even when empty, so n cuts give n + 1 pieces: "a,,b" cut at commas
  // gives "a", "" and "b". Callers drop the short ones themselves.
  pieces.push_back(text.substr(start));
  return pieces;
}

// Keywords are the lowered pieces of at least two characters, so the empty piece between a comma
// and the space after it drops out. They are copied into strings because the pieces point into the
// local `lower`.
std::vector<std::string> description_keywords(std::string_view description) {
  std::string lower = core::to_lower_unicode(description);
  auto pieces = split_at(lower, [](char32_t c) {
    return core::is_white_space(c) || c == U',' || c == U'.' || c == U'，' || c == U'。' || c == U'、';
  });
  std::vector<std::string> keywords;
  for (auto piece : pieces) {
    if (core::utf8_length(piece) >= 2) keywords.emplace_back(piece);
  }
  return keywords;
}

// One shared name part is enough: "web-search" counts as used when "web_fetch" was called, through
// "web". `lower_tools` must already be lowered, since only the part is lowered here. The length
// test counts bytes, so "js" is ignored while a single three-byte Chinese character qualifies.
bool used_by_tools(const SkillInfo& skill, const std::vector<std::string>& lower_tools) {
  auto parts = split_at(skill.name, [](char32_t c) { return c == U'-' || c == U'_'; });
  for (const auto& tool : lower_tools) {
    for (auto part : parts) {
      if (part.size() > 2 && tool.find(core::to_lower_unicode(part)) != std::string::npos) return true;
    }
  }
  return false;
}

}  // namespace

const SkillInfo* AiClient::check_skill_command(std::string_view user_message) const {
  std::string_view text = core::trim_white_space(user_message);
  if (text.empty() || text.front() != '/') return nullptr;
  // White space after the slash is skipped, so "/ name" works like "/name". Only the first word is
  // compared; what follows it does not affect the match.
  std::string_view rest = core::trim_white_space(text.substr(1));
  std::size_t end = 0;
  while (end < rest.size()) {
    auto [c, n] = core::utf8_decode(rest, end);
    if (core::is_white_space(c)) break;
    end += n;
  }
  std::string_view word = rest.substr(0, end);
  if (word.empty()) return nullptr;
  for (const auto& skill : skills) {
    // Each variant drops one kind of separator. "/websearch" finds "web-search", but "my_web-tool"
    // answers to "my_webtool" and "myweb-tool", not to "mywebtool". The first match in the order
    // of `skills` wins.
    if (equals_ignoring_ascii_case(word, skill.name) ||
        equals_ignoring_ascii_case(word, without(skill.name, '-')) ||
        equals_ignoring_ascii_case(word, without(skill.name, '_'))) {
      // The pointer leads into `skills` and holds only while that container is unchanged.
      return &skill;
    }
  }
  return nullptr;
}

// Appends to `used` the name of each skill that the message or the called tools point to. The
// tests run from strongest to weakest: skill name in the message or name part in a tool name, then
// two description keywords in the message, then one longer keyword in a tool name.
void AiClient::detect_implicit_skill_usage(std::string_view user_message,
                                           const std::vector<std::string>& tool_names,
                                           std::vector<std::string>& used) const {
  if (skills.empty()) return;
  std::string message = core::to_lower_unicode(user_message);
  std::vector<std::string> lower_tools;
  std::string joined;
  for (const auto& tool : tool_names) {
    lower_tools.push_back(core::to_lower_unicode(tool));
    if (!joined.empty()) joined += ' ';
    joined += tool;
  }
  joined = core::to_lower_unicode(joined);

  for (const auto& skill : skills) {
    // Names already in `used` are skipped, so calling this again with the same list adds no
    // duplicates.
    if (std::find(used.begin(), used.end(), skill.name) != used.end()) continue;
    bool found = message.find(core::to_lower_unicode(skill.name)) != std::string::npos ||
                 used_by_tools(skill, lower_tools);
    if (!found) {
      auto keywords = description_keywords(skill.description);
      if (keywords.size() >= 2) {
        std::size_t hits = 0;
        for (const auto& k : keywords) hits += message.find(k) != std::string::npos;
        found = hits >= 2;
      }
      if (!found && !tool_names.empty()) {
        for (const auto& k : keywords) {
          // Keywords contain no white space, so none can match across the blank between two tool
          // names. The size is in bytes: "pdf" is too short, while two Chinese characters, six
          // bytes, pass.
          if (k.size() > 3 && joined.find(k) != std::string::npos) {
            found = true;
            break;
          }
        }
      }
    }
    if (found) used.push_back(skill.name);
  }
}

std::string AiClient::clean_response(std::string_view reply) const {
  constexpr std::string_view kOpen = "<thinking>", kClose = "</thinking>";
  std::string text(reply);
  for (;;) {
    std::size_t open = text.find(kOpen);
    if (open == std::string::npos) break;
    // The search starts behind the opening tag, so a stray closing tag before it is not paired
    // with it. An opening tag that is never closed ends the loop and stays in the text with all
    // that follows.
    std::size_t close = text.find(kClose, open + kOpen.size());
    if (close == std::string::npos) break;
    text.erase(open, close + kClose.size() - open);
  }
  erase_all(text, "[继续执行]");
  erase_all(text, "[任务完成]");
  // Trimming comes last because the removals can leave white space at either end.
  return std::string(core::trim_white_space(text));
}

std::optional<std::string> AiClient::extract_shell_command(std::string_view reply) const {
  auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // The order of the openers decides, not their place in the reply: a closed, non-empty "```shell"
  // block wins over an earlier "```bash" block. Only one occurrence per opener is tried; if it is
  // unclosed or blank, the next opener gets its turn.
  for (std::string_view opener : {"```shell", "```bash", "```sh"}) {
    std::size_t open = reply.find(opener);
    // "```sh" followed by a letter opens some other block ("```shell").
    while (opener == "```sh" && open != std::string_view::npos && open + opener.size() < reply.size() &&
           is_letter(reply[open + opener.size()])) {
      open = reply.find(opener, open + 1);
    }
    if (open == std::string_view::npos) continue;
    std::size_t body = open + opener.size();
    std::size_t close = reply.find("```", body);
    if (close == std::string_view::npos) continue;
    std::string_view command = core::trim_white_space(reply.substr(body, close - body));
    if (!command.empty()) return std::string(command);
  }
  return std::nullopt;
}

}  // namespace ai
